'use strict';
// The two pages every peer captures, served by the driver itself on loopback.
//
// a, "static": 1260x920 of deterministic colour (bands, shapes and curves from a fixed pseudo-random
//    sequence), about 550 KB as PNG; captured at body once visible.
// b, "probed": its address contains "dashboard", so the service waits for the dashboards'
//    `rendered` flag and captures `.page-content`; the page draws its charts and sets the flag
//    300 ms after it starts. The peers wait for the same flag and shoot the same element.

const http = require('http');

const {WIDTH, HEIGHT} = require('./chromium');

const STATIC_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>static</title>
<style>html,body{margin:0;padding:0;overflow:hidden}body{width:${WIDTH}px;height:${HEIGHT}px}
canvas{display:block}</style></head>
<body><canvas id="c" width="${WIDTH}" height="${HEIGHT}"></canvas>
<script>
(function () {
  var s = 0x2545f491;
  function rnd() { s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0; return s / 4294967296; }
  var c = document.getElementById('c'), g = c.getContext('2d'), W = c.width, H = c.height;
  // Flat bands, discs, boxes and thin curves: about 550 KB as PNG.
  for (var b = 0; b < 46; b++) {
    g.fillStyle = 'hsl(' + (200 + b * 4) % 360 + ',60%,' + (30 + b) + '%)';
    g.fillRect(0, b * 20, W, 20);
  }
  for (var i = 0; i < 140; i++) {
    g.fillStyle = 'hsl(' + Math.floor(rnd() * 360) + ',80%,55%)';
    if (i % 2) { g.beginPath(); g.arc(rnd() * W, rnd() * H, 8 + rnd() * 50, 0, 2 * Math.PI); g.fill(); }
    else g.fillRect(Math.floor(rnd() * W), Math.floor(rnd() * H), 10 + Math.floor(rnd() * 90), 10 + Math.floor(rnd() * 90));
  }
  g.lineWidth = 2;
  for (var j = 0; j < 60; j++) {
    g.strokeStyle = 'hsl(' + Math.floor(rnd() * 360) + ',90%,45%)';
    g.beginPath(); g.moveTo(rnd() * W, rnd() * H);
    g.bezierCurveTo(rnd() * W, rnd() * H, rnd() * W, rnd() * H, rnd() * W, rnd() * H); g.stroke();
  }
  g.fillStyle = '#fff'; g.font = 'bold 48px sans-serif';
  g.fillText('glimpsor bench: static page', 40, 80);
})();
</script></body></html>
`;

const PROBED_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>dashboard</title>
<style>html,body{margin:0;padding:0;overflow:hidden;font-family:sans-serif;background:#eef1f5}
.page-content{width:${WIDTH}px;height:${HEIGHT}px;box-sizing:border-box;padding:20px;
display:grid;grid-template-columns:repeat(3,1fr);grid-template-rows:repeat(2,1fr);gap:20px}
.panel{background:#fff;border-radius:8px;box-shadow:0 1px 4px rgba(0,0,0,.2);padding:10px}
.panel h2{margin:0 0 6px;font-size:16px;color:#333}canvas{display:block}</style>
<script>window.Quorvant = {dashboards: {rendered: false}};</script></head>
<body><div class="page-content" id="content"></div>
<script>
(function () {
  var s = 0x9e3779b9;
  function rnd() { s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0; return s / 4294967296; }
  function chart(panel, kind, n) {
    var c = document.createElement('canvas'); c.width = 380; c.height = 370; panel.appendChild(c);
    var g = c.getContext('2d'), hue = Math.floor(rnd() * 360);
    g.strokeStyle = '#ddd';
    for (var y = 0; y <= 370; y += 37) { g.beginPath(); g.moveTo(0, y); g.lineTo(380, y); g.stroke(); }
    if (kind === 'bars') {
      for (var i = 0; i < n; i++) {
        var h = 20 + rnd() * 330;
        g.fillStyle = 'hsl(' + (hue + i * 7) % 360 + ',65%,55%)';
        g.fillRect(i * (380 / n) + 2, 370 - h, 380 / n - 4, h);
      }
    } else {
      for (var line = 0; line < 3; line++) {
        g.strokeStyle = 'hsl(' + (hue + line * 110) % 360 + ',70%,45%)'; g.lineWidth = 2; g.beginPath();
        var v = 185;
        for (var x = 0; x <= 380; x += 4) { v = Math.max(5, Math.min(365, v + (rnd() - 0.5) * 30)); g.lineTo(x, v); }
        g.stroke();
      }
    }
  }
  // The dashboard draws a moment after it starts, then says so.
  setTimeout(function () {
    var content = document.getElementById('content');
    for (var p = 0; p < 6; p++) {
      var panel = document.createElement('div'); panel.className = 'panel';
      var h = document.createElement('h2'); h.textContent = 'Metric ' + (p + 1); panel.appendChild(h);
      content.appendChild(panel);
      chart(panel, p % 2 ? 'lines' : 'bars', 12 + p * 6);
    }
    requestAnimationFrame(function () { window.Quorvant.dashboards.rendered = true; });
  }, 300);
})();
</script></body></html>
`;

function pageBody(name) {
  return name === 'static' ? STATIC_PAGE : PROBED_PAGE;
}

// Starts the page server on 127.0.0.1 (a free port); resolves to {server, targets}.
function startPageServer() {
  const bodies = {'/static.html': pageBody('static'), '/dashboard/probed.html': pageBody('probed')};
  const server = http.createServer((req, res) => {
    const body = bodies[req.url.split('?')[0]];
    if (body === undefined) {
      res.writeHead(404, {'Content-Type': 'text/plain'});
      res.end('not found');
      return;
    }
    // No caching, so a reused tab pays the same load as a fresh one.
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
    res.end(body);
  });
  server.keepAliveTimeout = 5000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      resolve({
        server,
        targets: [
          {name: 'a', label: 'static', url: `${base}/static.html`, selector: 'body', flag: null},
          // The service's probe for "dashboard" addresses (src/pool/pool.cpp, ChooseProbe), without
          // its trailing semicolon, which the libraries' expression wrappers do not accept.
          {
            name: 'b',
            label: 'probed',
            url: `${base}/dashboard/probed.html`,
            selector: '.page-content',
            flag: 'Quorvant.dashboards.rendered || false',
          },
        ],
      });
    });
  });
}

module.exports = {startPageServer};
