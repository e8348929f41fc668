'use strict';
// The benchmark's page server: static files on 127.0.0.1 from a few roots, nothing else.
//
//   /site/...  the pages the benchmark prepared (pages.js)
//   /npm/...   this folder's node_modules (the packages the pages are built from)
//   /doc/...   /usr/share/doc (Debian's documentation packages; their symbolic links into
//              /usr/share/javascript are followed, as a web server for them would)
//   /late/...  any of the above, answered LATE_MS later (the late web font)
//
// A path is decoded, normalised and must stay inside its root; anything else is 404.

const fs = require('fs');
const http = require('http');
const path = require('path');

const LATE_MS = 1500;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.htm': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.md': 'text/markdown; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.map': 'application/json',
};

// The file a request path names under `roots` ({prefix: directory}), or null.
function resolve(roots, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  for (const [prefix, dir] of Object.entries(roots)) {
    if (!decoded.startsWith(prefix)) continue;
    const file = path.resolve(dir, '.' + path.posix.normalize('/' + decoded.slice(prefix.length)));
    if (file !== dir && !file.startsWith(dir + path.sep)) return null;
    return file;
  }
  return null;
}

function start({siteDir, modulesDir, docDir = '/usr/share/doc'}) {
  const roots = {'/site/': path.resolve(siteDir), '/npm/': path.resolve(modulesDir), '/doc/': path.resolve(docDir)};
  const pending = new Set();
  // Paths answered 404 since the last takeMissing(): a page that lacks one of its files.
  let missing = [];
  const server = http.createServer((req, res) => {
    const urlPath = req.url.split('?')[0];
    const late = urlPath.startsWith('/late/');
    const answer = () => {
      let file = resolve(roots, late ? urlPath.slice('/late'.length) : urlPath);
      if (file && urlPath.endsWith('/')) file = path.join(file, 'index.html');
      fs.readFile(file || '', (err, body) => {
        if (res.destroyed) return;
        if (!file || err) {
          missing.push(urlPath);
          res.writeHead(404, {'Content-Type': 'text/plain'});
          res.end('not found');
          return;
        }
        res.writeHead(200, {
          'Content-Type': TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream',
          'Content-Length': body.length,
          'Cache-Control': 'no-store',
        });
        res.end(req.method === 'HEAD' ? undefined : body);
      });
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, {'Content-Type': 'text/plain'});
      res.end('method not allowed');
    } else if (late) {
      const timer = setTimeout(() => {
        pending.delete(timer);
        answer();
      }, LATE_MS);
      pending.add(timer);
    } else {
      answer();
    }
  });
  server.keepAliveTimeout = 5000;
  return new Promise((resolvePromise, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolvePromise({
        base: `http://127.0.0.1:${server.address().port}`,
        takeMissing() {
          const taken = missing;
          missing = [];
          return taken;
        },
        close() {
          for (const t of pending) clearTimeout(t);
          server.closeAllConnections();
          return new Promise((r) => server.close(() => r()));
        },
      });
    });
  });
}

module.exports = {start, resolve, LATE_MS};
