'use strict';
// The pages the benchmark captures, and the folder it prepares for them.
//
// Debian's documentation packages are served as installed (/doc/...). The JavaScript-rendered
// pages are written here, each built from an npm package the way its documentation shows, with
// every script, style sheet, font and picture taken from this folder's node_modules (/npm/...) or
// made here (/site/...). Nothing they load is off this machine: `remoteReferences` checks the
// documents the benchmark serves as pages, and the reference browser blocks (and counts) any
// request that leaves loopback.

const fs = require('fs');
const path = require('path');
const {PNG} = require('pngjs');

// name: what the table calls it; path: the address on the page server; kind: where it comes from.
const PAGES = [
  {name: 'py-os', kind: 'debian', path: '/doc/python3.11/html/library/os.html'},
  {name: 'py-stdtypes', kind: 'debian', path: '/doc/python3.11/html/library/stdtypes.html'},
  {name: 'py-functions', kind: 'debian', path: '/doc/python3.11/html/library/functions.html'},
  {name: 'py-glossary', kind: 'debian', path: '/doc/python3.11/html/glossary.html'},
  {name: 'py-tutorial', kind: 'debian', path: '/doc/python3.11/html/tutorial/introduction.html'},
  {name: 'py-index', kind: 'debian', path: '/doc/python3.11/html/index.html'},
  {name: 'apache-core', kind: 'debian', path: '/doc/apache2-doc/manual/en/mod/core.html'},
  {name: 'apache-rewrite', kind: 'debian', path: '/doc/apache2-doc/manual/en/mod/mod_rewrite.html'},
  {name: 'apache-quickref', kind: 'debian', path: '/doc/apache2-doc/manual/en/mod/quickreference.html'},
  {name: 'openapi', kind: 'npm', path: '/site/openapi/index.html'},
  {name: 'mermaid', kind: 'npm', path: '/site/mermaid.html'},
  {name: 'charts', kind: 'npm', path: '/site/charts.html'},
  {name: 'docsify', kind: 'npm', path: '/site/docsify/index.html'},
  {name: 'bootstrap', kind: 'npm', path: '/site/bootstrap.html'},
  {name: 'consent', kind: 'npm', path: '/site/consent.html'},
  {name: 'lazy-images', kind: 'npm', path: '/site/lazy.html'},
  {name: 'late-font', kind: 'npm', path: '/site/font.html'},
  {name: 'emoji', kind: 'npm', path: '/site/emoji.html'},
];

// Debian packages whose documentation the pages are.
const DEBIAN_PACKAGES = ['python3.11-doc', 'apache2-doc'];

// ---------------------------------------------------------------------------------------------
// Text the pages share

const WORDS = ('capture page layout render settle paint frame viewport scroll element document ' +
  'request response header picture pixel font glyph column table figure section chapter note ' +
  'worker browser queue limit height width colour image server client option value default').split(' ');

// Deterministic filler text: the same on every run.
function prose(origin, sentences) {
  let s = origin >>> 0 || 1;
  const rnd = () => {
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
  const out = [];
  for (let i = 0; i < sentences; i++) {
    const n = 8 + Math.floor(rnd() * 12);
    const w = [];
    for (let j = 0; j < n; j++) w.push(WORDS[Math.floor(rnd() * WORDS.length)]);
    w[0] = w[0][0].toUpperCase() + w[0].slice(1);
    out.push(w.join(' ') + '.');
  }
  return out.join(' ');
}

const page = (title, head, body) => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title}</title>
${head}
</head>
<body>
${body}
</body></html>
`;

// ---------------------------------------------------------------------------------------------
// The OpenAPI explorer: swagger-ui-dist's own index.html and initializer, fed a local document.

function openapiDocument() {
  const resources = ['pets', 'stores', 'orders', 'users', 'tags', 'inventory'];
  const doc = {
    openapi: '3.0.3',
    info: {title: 'Pet store on loopback', version: '1.0.0', description: prose(7, 6)},
    servers: [{url: '/api'}],
    tags: resources.map((r, i) => ({name: r, description: prose(11 + i, 1)})),
    paths: {},
    components: {schemas: {}},
  };
  resources.forEach((r, i) => {
    const schema = r[0].toUpperCase() + r.slice(1, -1);
    doc.components.schemas[schema] = {
      type: 'object',
      required: ['id', 'name'],
      properties: {
        id: {type: 'integer', format: 'int64'},
        name: {type: 'string'},
        status: {type: 'string', enum: ['available', 'pending', 'sold']},
        created: {type: 'string', format: 'date-time'},
        labels: {type: 'array', items: {type: 'string'}},
      },
    };
    const ref = {$ref: `#/components/schemas/${schema}`};
    const ok = (s) => ({description: 'OK', content: {'application/json': {schema: s}}});
    const idParam = [{name: 'id', in: 'path', required: true, schema: {type: 'integer'}}];
    doc.paths[`/${r}`] = {
      get: {tags: [r], summary: `List ${r}`, description: prose(20 + i, 2), responses: {200: ok({type: 'array', items: ref})}},
      post: {tags: [r], summary: `Create one of ${r}`, requestBody: {content: {'application/json': {schema: ref}}}, responses: {201: ok(ref)}},
    };
    doc.paths[`/${r}/{id}`] = {
      get: {tags: [r], summary: `Read one of ${r}`, parameters: idParam, responses: {200: ok(ref), 404: {description: 'Not found'}}},
      put: {tags: [r], summary: `Replace one of ${r}`, parameters: idParam, requestBody: {content: {'application/json': {schema: ref}}}, responses: {200: ok(ref)}},
      delete: {tags: [r], summary: `Delete one of ${r}`, parameters: idParam, responses: {204: {description: 'Deleted'}}},
    };
  });
  return doc;
}

function writeOpenapi(site, modules) {
  const dir = path.join(site, 'openapi');
  fs.mkdirSync(dir, {recursive: true});
  const dist = path.join(modules, 'swagger-ui-dist');
  // The package's index.html, its relative references pointed at the package's files.
  const index = fs.readFileSync(path.join(dist, 'index.html'), 'utf8')
    .replace(/(href|src)="\.?\/?(swagger-ui\.css|index\.css|favicon-32x32\.png|favicon-16x16\.png|swagger-ui-bundle\.js|swagger-ui-standalone-preset\.js)"/g,
      (_, attr, file) => `${attr}="/npm/swagger-ui-dist/${file}"`);
  fs.writeFileSync(path.join(dir, 'index.html'), index);
  // The package's initializer, its address replaced by the local document.
  const init = fs.readFileSync(path.join(dist, 'swagger-initializer.js'), 'utf8')
    .replace(/url: "[^"]*"/, 'url: "./openapi.json"');
  if (!init.includes('./openapi.json')) throw new Error('swagger-initializer.js: no url to replace');
  fs.writeFileSync(path.join(dir, 'swagger-initializer.js'), init);
  fs.writeFileSync(path.join(dir, 'openapi.json'), JSON.stringify(openapiDocument(), null, 2));
}

// ---------------------------------------------------------------------------------------------
// Diagrams

const DIAGRAMS = [
  `flowchart TD
    A[Request] --> B{Cached?}
    B -->|yes| C[Answer from cache]
    B -->|no| D[Queue a job]
    D --> E[Worker takes it]
    E --> F[Browser loads the page]
    F --> G{Settled?}
    G -->|no| F
    G -->|yes| H[Screenshot]
    H --> I[Encode]
    I --> C`,
  `sequenceDiagram
    participant Client
    participant Server
    participant Worker
    participant Browser
    Client->>Server: GET /?url=page
    Server->>Worker: job
    Worker->>Browser: navigate
    Browser-->>Worker: load event
    Worker->>Browser: capture
    Browser-->>Worker: pixels
    Worker-->>Server: picture
    Server-->>Client: 200 image/png`,
  `classDiagram
    class Pool {
      +submit(job)
      +workers int
    }
    class Worker {
      +run()
      -browser Browser
    }
    class Browser {
      +navigate(url)
      +capture() Picture
    }
    Pool "1" --> "*" Worker
    Worker --> Browser`,
  `stateDiagram-v2
    [*] --> Waiting
    Waiting --> Loading: taken
    Loading --> Settling: load
    Settling --> Drawing: quiet
    Drawing --> Done
    Loading --> Failed: time limit
    Done --> [*]
    Failed --> [*]`,
  `gantt
    title A capture
    dateFormat X
    axisFormat %L
    section Browser
    Launch      :a1, 0, 300
    Navigate    :a2, after a1, 400
    Settle      :a3, after a2, 500
    section Picture
    Screenshot  :b1, after a3, 200
    Encode      :b2, after b1, 150`,
  `pie title Where the time goes
    "launch" : 30
    "navigate" : 40
    "settle" : 15
    "screenshot" : 10
    "encode" : 5`,
];

function writeMermaid(site) {
  const body = DIAGRAMS.map((d, i) => `<h2>Diagram ${i + 1}</h2>\n<pre class="mermaid">\n${d}\n</pre>\n<p>${prose(40 + i, 3)}</p>`).join('\n');
  fs.writeFileSync(path.join(site, 'mermaid.html'), page('Diagrams',
    '<style>body{font-family:sans-serif;margin:24px auto;max-width:1000px}</style>',
    `<h1>Diagrams</h1>\n${body}
<script src="/npm/mermaid/dist/mermaid.min.js"></script>
<script>
  mermaid.initialize({ startOnLoad: false });
  mermaid.run();
</script>`));
}

// ---------------------------------------------------------------------------------------------
// Charts, with chart.js's default opening animation

function writeCharts(site) {
  const charts = [
    ['bar', 'Captures a day'],
    ['line', 'Latency'],
    ['doughnut', 'Formats'],
    ['radar', 'Pages'],
    ['polarArea', 'Modes'],
    ['bar', 'Errors'],
    ['line', 'Queue'],
    ['pie', 'Clients'],
  ];
  const boxes = charts.map(([, title], i) => `<div class="box"><h2>${title}</h2><canvas id="c${i}"></canvas></div>`).join('\n');
  fs.writeFileSync(path.join(site, 'charts.html'), page('Charts',
    `<style>body{font-family:sans-serif;margin:20px}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:24px}
.box{height:460px;border:1px solid #ddd;border-radius:6px;padding:12px;box-sizing:border-box}
.box canvas{max-height:400px}</style>`,
    `<h1>Charts</h1>
<div class="grid">
${boxes}
</div>
<script src="/npm/chart.js/dist/chart.umd.min.js"></script>
<script>
  const kinds = ${JSON.stringify(charts.map(([k]) => k))};
  const labels = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
  kinds.forEach((type, i) => {
    const ctx = document.getElementById('c' + i);
    new Chart(ctx, {
      type,
      data: {
        labels,
        datasets: [0, 1].map((d) => ({
          label: 'Series ' + (d + 1),
          data: labels.map((_, j) => 3 + ((j * 7 + i * 5 + d * 11) % 17)),
          borderWidth: 2,
        })),
      },
      options: { maintainAspectRatio: false, scales: type === 'bar' || type === 'line' ? { y: { beginAtZero: true } } : {} },
    });
  });
</script>`));
}

// ---------------------------------------------------------------------------------------------
// A single-page documentation site: docsify, its content the packages' own READMEs

// Markdown without anything that would load from elsewhere: pictures and HTML tags that name a
// remote address are dropped, remote links keep their text.
function localMarkdown(text) {
  return text
    .replace(/!\[[^\]]*\]\([^)]*\)/g, '')
    .replace(/<(img|picture|source|iframe|video|audio|script|link)\b[^>]*>/gi, '')
    .replace(/<\/(picture|iframe|video|audio|script)>/gi, '')
    .replace(/\[([^\]]*)\]\((?:https?:)?\/\/[^)]*\)/g, '$1')
    .replace(/^\[[^\]]+\]:\s*\S+.*$/gm, '');
}

function writeDocsify(site, modules) {
  const dir = path.join(site, 'docsify');
  fs.mkdirSync(dir, {recursive: true});
  const sources = ['chart.js', 'bootstrap', 'pngjs', 'marked', 'docsify', 'prismjs', 'swagger-ui-dist'];
  const parts = ['# Packages of this benchmark\n', prose(60, 4), '\n'];
  for (const name of sources) {
    const file = path.join(modules, name, 'README.md');
    if (!fs.existsSync(file)) continue;
    parts.push(`\n# ${name}\n\n`, localMarkdown(fs.readFileSync(file, 'utf8')).replace(/^(#+) /gm, '#$1 '));
  }
  fs.writeFileSync(path.join(dir, 'README.md'), parts.join(''));
  fs.writeFileSync(path.join(dir, 'index.html'), page('Document',
    '<link rel="stylesheet" href="/npm/docsify/dist/themes/core.min.css">',
    `<div id="app"></div>
<script>
  window.$docsify = {
    name: 'Benchmark packages',
    repo: '',
    loadSidebar: false,
    subMaxLevel: 2
  }
</script>
<script src="/npm/docsify/dist/docsify.min.js"></script>`));
}

// ---------------------------------------------------------------------------------------------
// Bootstrap: an album page whose modal fades in on load

function writeBootstrap(site) {
  const cards = Array.from({length: 12}, (_, i) => `<div class="col"><div class="card shadow-sm">
  <svg class="bd-placeholder-img card-img-top" width="100%" height="225" role="img"><rect width="100%" height="100%" fill="hsl(${(i * 37) % 360},55%,55%)"/><text x="50%" y="50%" fill="#fff" dy=".3em" text-anchor="middle">Thumbnail ${i + 1}</text></svg>
  <div class="card-body"><p class="card-text">${prose(80 + i, 2)}</p>
  <div class="d-flex justify-content-between align-items-center"><div class="btn-group">
  <button type="button" class="btn btn-sm btn-outline-secondary">View</button>
  <button type="button" class="btn btn-sm btn-outline-secondary">Edit</button></div>
  <small class="text-body-secondary">${i + 3} mins</small></div></div></div></div>`).join('\n');
  fs.writeFileSync(path.join(site, 'bootstrap.html'), page('Album',
    '<link href="/npm/bootstrap/dist/css/bootstrap.min.css" rel="stylesheet">',
    `<header data-bs-theme="dark"><div class="navbar navbar-dark bg-dark shadow-sm"><div class="container">
<a href="#" class="navbar-brand d-flex align-items-center"><strong>Album</strong></a></div></div></header>
<main>
<section class="py-5 text-center container"><div class="row py-lg-5"><div class="col-lg-6 col-md-8 mx-auto">
<h1 class="fw-light">Album example</h1><p class="lead text-body-secondary">${prose(90, 3)}</p>
<p><a href="#" class="btn btn-primary my-2">Main call to action</a> <a href="#" class="btn btn-secondary my-2">Secondary action</a></p>
</div></div></section>
<div class="album py-5 bg-body-tertiary"><div class="container">
<div class="row row-cols-1 row-cols-sm-2 row-cols-md-3 g-3">
${cards}
</div></div></div>
</main>
<footer class="text-body-secondary py-5"><div class="container"><p class="mb-1">${prose(99, 1)}</p></div></footer>
<div class="modal fade" id="welcome" tabindex="-1" aria-hidden="true"><div class="modal-dialog"><div class="modal-content">
<div class="modal-header"><h1 class="modal-title fs-5">Welcome</h1><button type="button" class="btn-close" data-bs-dismiss="modal" aria-label="Close"></button></div>
<div class="modal-body">${prose(101, 3)}</div>
<div class="modal-footer"><button type="button" class="btn btn-secondary" data-bs-dismiss="modal">Close</button><button type="button" class="btn btn-primary">Save changes</button></div>
</div></div></div>
<script src="/npm/bootstrap/dist/js/bootstrap.bundle.min.js"></script>
<script>
  new bootstrap.Modal(document.getElementById('welcome')).show();
</script>`));
}

// ---------------------------------------------------------------------------------------------
// A consent banner over an article

function article(origin, sections) {
  return Array.from({length: sections}, (_, i) => `<h2>Section ${i + 1}</h2>\n<p>${prose(origin + i * 3, 6)}</p>\n<p>${prose(origin + i * 3 + 1, 5)}</p>`).join('\n');
}

function writeConsent(site) {
  fs.writeFileSync(path.join(site, 'consent.html'), page('Article',
    `<link rel="stylesheet" href="/npm/vanilla-cookieconsent/dist/cookieconsent.css">
<style>body{font-family:serif;max-width:760px;margin:30px auto;line-height:1.6;font-size:18px}</style>`,
    `<h1>An article</h1>
${article(200, 12)}
<script src="/npm/vanilla-cookieconsent/dist/cookieconsent.umd.js"></script>
<script>
  CookieConsent.run({
    // Both browsers are driven (navigator.webdriver), which the plugin otherwise takes for a bot
    // and shows no banner to.
    hideFromBots: false,
    categories: {
      necessary: { enabled: true, readOnly: true },
      analytics: {}
    },
    language: {
      default: 'en',
      translations: {
        en: {
          consentModal: {
            title: 'We use cookies',
            description: 'Cookie modal description',
            acceptAllBtn: 'Accept all',
            acceptNecessaryBtn: 'Reject all',
            showPreferencesBtn: 'Manage Individual preferences'
          },
          preferencesModal: {
            title: 'Manage cookie preferences',
            acceptAllBtn: 'Accept all',
            acceptNecessaryBtn: 'Reject all',
            savePreferencesBtn: 'Accept current selection',
            closeIconLabel: 'Close modal',
            sections: [
              { title: 'Strictly Necessary cookies', description: 'These cookies are essential for the proper functioning of the website and cannot be disabled.', linkedCategory: 'necessary' },
              { title: 'Performance and Analytics', description: 'These cookies collect information about how you use our website.', linkedCategory: 'analytics' }
            ]
          }
        }
      }
    }
  });
</script>`));
}

// ---------------------------------------------------------------------------------------------
// Native lazy loading of local pictures

function picture(i, width, height) {
  const png = new PNG({width, height});
  const hue = (i * 47) % 360;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      // A diagonal gradient of one hue with a ring, different for each picture.
      const t = (x + y) / (width + height);
      const ring = Math.abs(Math.hypot(x - width / 2, y - height / 2) - height / 3) < 12;
      const [r, g, b] = hsl(hue, 0.6, ring ? 0.9 : 0.25 + 0.5 * t);
      const o = (y * width + x) * 4;
      png.data[o] = r; png.data[o + 1] = g; png.data[o + 2] = b; png.data[o + 3] = 255;
    }
  }
  return PNG.sync.write(png);
}

function hsl(h, s, l) {
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const hp = h / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  const [r, g, b] = hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
  const m = l - c / 2;
  return [r, g, b].map((v) => Math.round((v + m) * 255));
}

function writeLazy(site) {
  const dir = path.join(site, 'lazy');
  fs.mkdirSync(dir, {recursive: true});
  const figures = [];
  for (let i = 0; i < 24; i++) {
    fs.writeFileSync(path.join(dir, `p${i}.png`), picture(i, 560, 360));
    figures.push(`<figure><img src="lazy/p${i}.png" loading="lazy" width="560" height="360" alt="Picture ${i + 1}"><figcaption>Picture ${i + 1}: ${prose(300 + i, 1)}</figcaption></figure>`);
  }
  fs.writeFileSync(path.join(site, 'lazy.html'), page('Pictures',
    `<style>body{font-family:sans-serif;margin:20px auto;max-width:1200px}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:20px}figure{margin:0}img{display:block;background:#eee}</style>`,
    `<h1>Pictures</h1>\n<div class="grid">\n${figures.join('\n')}\n</div>`));
}

// ---------------------------------------------------------------------------------------------
// A web font the server answers 1.5 s late

function writeFont(site) {
  fs.writeFileSync(path.join(site, 'font.html'), page('Late font',
    `<style>
@font-face {
  font-family: 'Lobster';
  font-style: normal;
  font-display: swap;
  font-weight: 400;
  src: url(/late/npm/@fontsource/lobster/files/lobster-latin-400-normal.woff2) format('woff2');
}
body{font-family:'Lobster',serif;font-size:22px;max-width:1000px;margin:30px auto;line-height:1.5}
h1{font-size:56px}</style>`,
    `<h1>A late web font</h1>\n${article(400, 8)}`));
}

// ---------------------------------------------------------------------------------------------
// Emoji, fetched as data and rendered once it has arrived

function writeEmoji(site) {
  fs.writeFileSync(path.join(site, 'emoji.html'), page('Emoji',
    `<style>body{font-family:sans-serif;margin:20px}
.group{display:flex;flex-wrap:wrap;gap:4px}.group span{font-size:30px;width:40px;text-align:center}</style>`,
    `<h1>Emoji</h1>
<div id="list">Loading…</div>
<script>
  fetch('/npm/emojibase-data/en/compact.json')
    .then((r) => r.json())
    .then((all) => {
      const groups = new Map();
      for (const e of all) {
        if (e.group === undefined || e.group === 2) continue;
        if (!groups.has(e.group)) groups.set(e.group, []);
        groups.get(e.group).push(e);
      }
      const list = document.getElementById('list');
      list.textContent = '';
      for (const [g, items] of groups) {
        const h = document.createElement('h2');
        h.textContent = 'Group ' + g + ' (' + items.length + ')';
        const div = document.createElement('div');
        div.className = 'group';
        for (const e of items.slice(0, 240)) {
          const s = document.createElement('span');
          s.textContent = e.unicode;
          s.title = e.label;
          div.appendChild(s);
        }
        list.append(h, div);
      }
    });
</script>`));
}

// ---------------------------------------------------------------------------------------------

// Writes every prepared page into `site` (made anew).
function prepare(site, modules) {
  fs.rmSync(site, {recursive: true, force: true});
  fs.mkdirSync(site, {recursive: true});
  writeOpenapi(site, modules);
  writeMermaid(site);
  writeCharts(site);
  writeDocsify(site, modules);
  writeBootstrap(site);
  writeConsent(site);
  writeLazy(site);
  writeFont(site);
  writeEmoji(site);
}

// Addresses off this machine that a page document would load: src attributes, style sheets,
// icons and preloads, CSS url() and @import. Links a reader would follow are not loads.
function remoteReferences(text) {
  const remote = /^(?:https?:|wss?:)?\/\/(?!(?:127\.\d+\.\d+\.\d+|localhost|\[::1\])(?:[:/]|$))/i;
  const found = [];
  const patterns = [
    /\bsrc\s*=\s*["']?([^"'\s>]+)/gi,
    /<link\b[^>]*\brel\s*=\s*["']?(?:stylesheet|icon|shortcut icon|preload|modulepreload|manifest)["']?[^>]*>/gi,
    /url\(\s*["']?([^"')]+)/gi,
    /@import\s+["']([^"']+)/gi,
  ];
  for (const p of patterns) {
    for (const m of text.matchAll(p)) {
      const value = m[1] !== undefined ? m[1] : (/\bhref\s*=\s*["']?([^"'\s>]+)/i.exec(m[0]) || [])[1];
      if (value && remote.test(value)) found.push(value);
    }
  }
  return found;
}

module.exports = {PAGES, DEBIAN_PACKAGES, prepare, remoteReferences};
