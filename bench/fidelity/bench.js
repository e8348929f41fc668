'use strict';
// Fidelity benchmark: how much of a real page the service's pictures show. For each page (pages.js,
// served on loopback by server.js) it takes the reference, playwright-core's full-page screenshot
// after `networkidle` in a 1260 x 920 viewport, then the service's default capture and its
// `full_page=true` capture of the same address, and measures each against the reference
// (compare.js): sizes, the share of the reference's non-blank rows the picture lacks, the share of
// differing pixels, and the time each took. It writes the table (fidelity.txt, fidelity.json), the
// three pictures of each page side by side (<page>.png) and the pictures themselves (raw/).
//
// Usage: node bench.js [--binary PATH] [--out DIR] [--pages a,b,...] [--height-limit N]
//                      [--time-limit SECONDS]
// The goals it reports against: no lost rows below --height-limit (default 65000, the height a
// capture is to reach whole) for the default capture and for full_page, and differing pixels below
// 2 % for full_page, on every page. Pages not begun within --time-limit (default 900 s) are
// reported unmeasured; each capture is bounded on its own.

const fs = require('fs');
const path = require('path');

const playwright = require('playwright-core');
const {launchPlaywright} = require('../common/chromium');
const {httpGet, startService, withTimeout, pngSize} = require('../common/process');
const compare = require('./compare');
const pages = require('./pages');
const server = require('./server');

const WIDTH = 1260;
const HEIGHT = 920;
const CAPTURE_MS = 45000;         // the benchmark's bound on any one capture, reference or service
const REFERENCE_IDLE_MS = 30000;  // networkidle within this, or the reference is taken without it
const STILL_MS = 8000;          // how long the reference waits for the page to stop changing
const STILL_GAP_MS = 300;
const START_MS = 60000;
const STOP_MS = 15000;
const DIFF_GOAL = 0.02;
const SIDE_BY_SIDE_HEIGHT = 8000;  // the side-by-side picture is scaled down to about this height

function parseArgs(argv) {
  const here = __dirname;
  const opts = {
    binary: process.env.GLIMPSOR_BINARY || path.resolve(here, '../../build/cmd/glimpsor/glimpsor'),
    out: path.join(here, 'out'),
    pages: null,
    heightLimit: 65000,
    timeLimitS: 900,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--binary') opts.binary = path.resolve(value());
    else if (a === '--out') opts.out = path.resolve(value());
    else if (a === '--pages') opts.pages = value().split(',').filter(Boolean);
    else if (a === '--height-limit') opts.heightLimit = Number(value());
    else if (a === '--time-limit') opts.timeLimitS = Number(value());
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.heightLimit) || opts.heightLimit < 1) throw new Error('--height-limit must be a positive integer');
  if (!(opts.timeLimitS > 0)) throw new Error('--time-limit must be a positive number of seconds');
  const known = pages.PAGES.map((p) => p.name);
  for (const p of opts.pages || []) if (!known.includes(p)) throw new Error(`unknown page ${p} (one of ${known.join(', ')})`);
  return opts;
}

const isLoopback = (url) => {
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (!/^(https?|wss?):$/.test(u.protocol)) return true;  // data:, blob: and the like stay inside
  return /^127\.\d+\.\d+\.\d+$/.test(u.hostname) || u.hostname === 'localhost' || u.hostname === '[::1]';
};

// The reference picture of `url`: {png, ms, blocked, note}.
async function reference(browser, url) {
  const context = await browser.newContext({viewport: {width: WIDTH, height: HEIGHT}, deviceScaleFactor: 1});
  const blocked = [];
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (isLoopback(u)) return route.continue();
    blocked.push(u);
    return route.abort('blockedbyclient');
  });
  let note = '';
  const started = Date.now();
  try {
    const page = await context.newPage();
    try {
      await page.goto(url, {waitUntil: 'networkidle', timeout: REFERENCE_IDLE_MS});
    } catch (e) {
      if (!/Timeout/i.test(e.message)) throw e;
      note = 'reference: no networkidle';
    }
    // networkidle says nothing of what is still being drawn (a chart's opening animation goes on
    // after the last request): the reference is the first of two full-page screenshots in a row,
    // STILL_GAP_MS apart, that are the same, or the last one once STILL_MS have passed.
    await page.evaluate(() => document.fonts.ready.then(() => true));
    const stillBy = Date.now() + STILL_MS;
    let png = await page.screenshot({fullPage: true, timeout: CAPTURE_MS});
    for (;;) {
      if (Date.now() >= stillBy) {
        note = [note, `reference: still moving after ${STILL_MS} ms`].filter(Boolean).join('; ');
        break;
      }
      await new Promise((r) => setTimeout(r, STILL_GAP_MS));
      const next = await page.screenshot({fullPage: true, timeout: CAPTURE_MS});
      if (next.equals(png)) break;
      png = next;
    }
    return {png, ms: Date.now() - started, blocked, note};
  } finally {
    await context.close().catch(() => {});
  }
}

// One capture by the service: {png, ms, status, error, headers}.
async function serviceCapture(service, url, query) {
  const started = Date.now();
  try {
    const res = await httpGet(`${service.base}/?url=${encodeURIComponent(url)}${query}`, service.agent, CAPTURE_MS);
    const ms = Date.now() - started;
    if (res.status !== 200 || !pngSize(res.body)) {
      return {png: null, ms, status: res.status, error: res.body.toString('utf8', 0, Math.min(res.body.length, 160))};
    }
    return {png: res.body, ms, status: 200, error: '', headers: res.headers};
  } catch (e) {
    return {png: null, ms: Date.now() - started, status: 0, error: e.message};
  }
}

const EMPTY = {width: 0, height: 0, data: Buffer.alloc(0)};

async function measurePage(target, pageServer, browser, service, opts, log) {
  const url = pageServer.base + target.path;
  const row = {page: target.name, kind: target.kind, url: target.path, notes: []};
  const ref = await withTimeout(reference(browser, url), 3 * CAPTURE_MS + REFERENCE_IDLE_MS + STILL_MS, `${target.name}: reference`);
  if (ref.note) row.notes.push(ref.note);
  // A browser asks for /favicon.ico of every site; anything else missing is a fault of the page.
  const missing = pageServer.takeMissing().filter((p) => p !== '/favicon.ico');
  if (missing.length) row.notes.push(`reference: ${missing.length} files missing (first ${missing[0]})`);
  row.blocked = ref.blocked.length;
  const refImg = compare.decode(ref.png);
  row.reference = {width: refImg.width, height: refImg.height, ms: ref.ms};
  fs.writeFileSync(path.join(opts.out, 'raw', `${target.name}-reference.png`), ref.png);
  if (ref.blocked.length > 0) {
    // A page that reaches off this machine is never handed to the service.
    row.notes.push(`reaches off loopback (${ref.blocked.length} requests blocked, first ${ref.blocked[0]}); not captured`);
    return row;
  }
  const refRows = compare.nonBlankRows(refImg);
  row.reference.nonBlankRows = refRows.reduce((a, b) => a + b, 0);
  const shown = [];
  for (const [key, query] of [['default', ''], ['full_page', '&full_page=true']]) {
    const shot = await serviceCapture(service, url, query);
    const img = shot.png ? compare.decode(shot.png) : EMPTY;
    const m = compare.measure(refImg, refRows, img, opts.heightLimit);
    row[key] = {
      width: img.width,
      height: img.height,
      ms: shot.ms,
      status: shot.status,
      lostRows: m.lostRows,
      lostShare: m.lostShare,
      lostShareWithinLimit: m.lostShareWithinLimit,
      differingShare: m.differingShare,
    };
    if (shot.headers && shot.headers['x-capture-clipped']) row[key].clipped = shot.headers['x-capture-clipped'];
    if (shot.error) row.notes.push(`${key}: ${shot.status || 'no answer'} ${shot.error}`.trim());
    if (shot.png) fs.writeFileSync(path.join(opts.out, 'raw', `${target.name}-${key}.png`), shot.png);
    shown.push({img, lostAt: m.lostAt});
  }
  const tallest = Math.max(refImg.height, ...shown.map((s) => s.img.height));
  const step = Math.max(1, Math.ceil(tallest / SIDE_BY_SIDE_HEIGHT));
  fs.writeFileSync(path.join(opts.out, `${target.name}.png`), compare.sideBySide(refImg, refRows, shown, step));
  row.sideBySideScale = step;
  log(`${target.name}: reference ${refImg.width}x${refImg.height}, default ${row.default.width}x${row.default.height}, ` +
    `full_page ${row.full_page.width}x${row.full_page.height}`);
  return row;
}

// ---------------------------------------------------------------------------------------------
// Report

// A share: exactly 0 as "0", so that a handful of rows (which fail a goal) never shows as 0.0%.
const pct = (x) => (x === undefined ? '-' : x === 0 ? '0' : x < 0.001 ? '<0.1%' : `${(100 * x).toFixed(1)}%`);
const size = (s) => (s && s.width ? `${s.width}x${s.height}` : '-');
const secs = (s) => (s ? `${(s.ms / 1000).toFixed(1)}s` : '-');

function goals(rows, heightLimit) {
  const measured = rows.filter((r) => r.default && r.full_page);
  const failing = (pred) => measured.filter(pred).map((r) => r.page);
  const unmeasured = rows.filter((r) => !r.default || !r.full_page).map((r) => r.page);
  const g = [
    {goal: `default capture: no lost rows below ${heightLimit} px`, failing: failing((r) => r.default.lostShareWithinLimit > 0)},
    {goal: `full_page: no lost rows below ${heightLimit} px`, failing: failing((r) => r.full_page.lostShareWithinLimit > 0)},
    {goal: `full_page: differing pixels below ${100 * DIFF_GOAL} % (rows above ${heightLimit} px)`, failing: failing((r) => r.full_page.differingShareWithinLimit >= DIFF_GOAL)},
  ];
  for (const x of g) {
    x.failing.push(...unmeasured);
    x.met = x.failing.length === 0;
  }
  return g;
}

function table(rows, opts, g) {
  const head = ['page', 'reference', 'default', 'full_page', 'lost def', 'lost full', 'diff def', 'diff full', 't ref', 't def', 't full'];

  const body = rows.map((r) => [
    r.page,
    size(r.reference),
    size(r.default),
    size(r.full_page),
    pct(r.default && r.default.lostShareWithinLimit),
    pct(r.full_page && r.full_page.lostShareWithinLimit),
    pct(r.default && r.default.differingShare),
    pct(r.full_page && r.full_page.differingShare),
    secs(r.reference),
    secs(r.default),
    secs(r.full_page),
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  const out = [
    `Fidelity: ${opts.binary}`,
    `viewport ${WIDTH}x${HEIGHT}; reference: playwright-core full-page screenshot after networkidle, once two in a row are the same;`,
    `lost: share of the reference's non-blank rows (below ${opts.heightLimit} px) blank or missing in the picture;`,
    `diff: share of the reference's pixels that differ by more than ${compare.TOLERANCE} (channel sum); the goal counts the rows above ${opts.heightLimit} px`,
    '',
    line(head),
    line(widths.map((w) => '-'.repeat(w))),
    ...body.map(line),
    '',
  ];
  for (const r of rows) {
    const notes = [...r.notes];
    for (const k of ['default', 'full_page']) if (r[k] && r[k].clipped) notes.push(`${k} clipped ${r[k].clipped}`);
    if (r.reference && r.reference.height > opts.heightLimit) notes.push(`reference taller than ${opts.heightLimit} px`);
    if (notes.length) out.push(`${r.page}: ${notes.join('; ')}`);
  }
  out.push('');
  for (const x of g) out.push(`${x.met ? 'MET   ' : 'FAILED'} ${x.goal}${x.met ? '' : ` (${x.failing.length}: ${x.failing.join(', ')})`}`);
  return out.join('\n') + '\n';
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!fs.existsSync(opts.binary)) throw new Error(`no service binary at ${opts.binary}`);
  const started = Date.now();
  const log = (msg) => console.error(`fidelity: ${msg}`);
  fs.mkdirSync(path.join(opts.out, 'raw'), {recursive: true});
  const siteDir = path.join(opts.out, 'site');
  const modulesDir = path.join(__dirname, 'node_modules');
  pages.prepare(siteDir, modulesDir);
  const targets = pages.PAGES.filter((p) => !opts.pages || opts.pages.includes(p.name));
  // The documents served as pages, and every text file written for them, must not load anything
  // from elsewhere.
  const documents = targets.filter((t) => t.path.startsWith('/doc/')).map((t) => path.join('/usr/share/doc', t.path.slice(5)));
  const walk = (dir) => fs.readdirSync(dir, {withFileTypes: true}).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : /\.(html|md|css|js)$/.test(e.name) ? [path.join(dir, e.name)] : []);
  for (const file of [...documents, ...walk(siteDir)]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing (scripts/setup --bench installs it)`);
    const remote = pages.remoteReferences(fs.readFileSync(file, 'utf8'));
    if (remote.length) throw new Error(`${file} loads ${remote[0]}`);
  }
  const pageServer = await server.start({siteDir, modulesDir});
  const rows = [];
  let service = null;
  let launched = null;
  try {
    service = await startService(opts.binary, {
      name: 'glimpsor',
      workers: 2,
      settings: {},
      dir: opts.out,
      startMs: START_MS,
      stopMs: STOP_MS,
    });
    launched = await launchPlaywright(playwright, START_MS);
    log(`pages on ${pageServer.base}, service on ${service.base} (pid ${service.pid})`);
    const endBy = started + opts.timeLimitS * 1000;
    for (const t of targets) {
      if (Date.now() >= endBy) {
        rows.push({page: t.name, kind: t.kind, url: t.path, notes: [`not measured: the run's ${opts.timeLimitS} s had passed`]});
        continue;
      }
      try {
        pageServer.takeMissing();
        rows.push(await measurePage(t, pageServer, launched.browser, service, opts, log));
      } catch (e) {
        log(`${t.name}: ${e.message}`);
        rows.push({page: t.name, kind: t.kind, url: t.path, notes: [`not measured: ${e.message}`]});
      }
    }
  } finally {
    if (launched) await launched.close();
    if (service) await service.stop();
    await pageServer.close();
  }
  const g = goals(rows, opts.heightLimit);
  const text = table(rows, opts, g) + `run took ${((Date.now() - started) / 1000).toFixed(0)} s\n`;
  fs.writeFileSync(path.join(opts.out, 'fidelity.txt'), text);
  fs.writeFileSync(path.join(opts.out, 'fidelity.json'), JSON.stringify({
    binary: opts.binary,
    viewport: {width: WIDTH, height: HEIGHT},
    heightLimit: opts.heightLimit,
    tolerance: compare.TOLERANCE,
    seconds: (Date.now() - started) / 1000,
    pages: rows,
    goals: g,
  }, null, 2) + '\n');
  process.stdout.write(text);
  log(`pictures in ${opts.out}`);
}

main().catch((e) => {
  console.error(`fidelity: ${e.stack || e.message}`);
  process.exit(1);
});
