'use strict';
// PDFs side by side, in one run on one machine: the built service printing a 10-page document
// (format=pdf, A4, 1cm margins, backgrounds) in its context mode against playwright-core's
// page.pdf() of the same page with the same paper, tagged as well, in a new context per document, both on
// Debian's Chromium with the service's switches. For each: the sequential median and p90, and
// the documents per second at concurrency 4. Every request names its own address (a counter in
// the query), so that the service shares no capture between two of them; every answer is checked
// to be a PDF, and the first of each peer with pdfinfo when it is installed (10 pages).
//
// Usage: node pdf.js [--binary PATH] [--warmup N] [--seq N] [--conc N] [--concurrency N]
//                    [--workers N] [--modes context,page,browser]

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const {walkArgs} = require('../common/args');
const {withTimeout, httpGet, startService} = require('../common/process');
const chromium = require('./chromium');

const TIMEOUT_MS = 60000;
const PAGES = 10;

// Ten A4 pages of a report: a heading, paragraphs, a table and a coloured band on each.
function documentBody() {
  const filler = 'The quarterly figures are set out below, with the notes that explain them. ';
  let body = '';
  for (let i = 1; i <= PAGES; i++) {
    let rows = '';
    for (let r = 0; r < 12; r++) rows += `<tr><td>Item ${i}.${r}</td><td>${(i * 37 + r * 11) % 997}</td></tr>`;
    body += `<section><h1>Chapter ${i}</h1><div class="band"></div><p>${filler.repeat(12)}</p>` +
            `<table>${rows}</table><p>${filler.repeat(8)}</p></section>`;
  }
  return `<!doctype html><html><head><meta charset="utf-8"><title>Report</title><style>
body{font:12pt/1.4 serif;margin:0}section{break-after:page}section:last-child{break-after:auto}
.band{height:40px;background:linear-gradient(90deg,#36c,#c63)}table{border-collapse:collapse}
td{border:1px solid #999;padding:2px 8px}</style></head><body>${body}</body></html>`;
}

function parseArgs(argv) {
  const repo = path.resolve(__dirname, '..', '..');
  const opts = {
    binary: path.join(repo, 'build', 'cmd', 'glimpsor', 'glimpsor'),
    warmup: 2,
    seq: 15,
    conc: 40,
    concurrency: 4,
    workers: 4,
    modes: ['context'],
  };
  walkArgs(argv, (flag, value, count) => {
    switch (flag) {
      case '--binary': opts.binary = path.resolve(value()); break;
      case '--warmup': opts.warmup = count(); break;
      case '--seq': opts.seq = count(1); break;
      case '--conc': opts.conc = count(1); break;
      case '--concurrency': opts.concurrency = count(1); break;
      case '--workers': opts.workers = count(1); break;
      case '--modes': opts.modes = value().split(',').filter((m) => ['context', 'page', 'browser'].includes(m)); break;
      default: return false;
    }
    return true;
  });
  return opts;
}

function pageServer() {
  const body = documentBody();
  const server = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({server, base: `http://127.0.0.1:${server.address().port}`}));
  });
}

function isPdf(buf) {
  return Buffer.isBuffer(buf) && buf.length > 1000 && buf.toString('latin1', 0, 5) === '%PDF-';
}

// The page count pdfinfo reads, or null without pdfinfo.
function pdfPages(buf, dir) {
  const file = path.join(dir, 'check.pdf');
  fs.writeFileSync(file, buf);
  try {
    const out = childProcess.execFileSync('pdfinfo', [file], {encoding: 'utf8'});
    const m = /^Pages:\s+(\d+)/m.exec(out);
    return m ? Number(m[1]) : -1;
  } catch {
    return null;
  }
}

function percentile(sorted, p) {
  const rank = (p / 100) * (sorted.length - 1);
  const lo = Math.floor(rank), hi = Math.ceil(rank);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - lo);
}

// Sequential median and p90, then documents per second at `concurrency`; `print(i)` makes
// document i and resolves to its bytes.
async function measure(name, print, opts, dir, log) {
  let n = 0, failures = 0, first = '';
  const attempt = async () => {
    const i = n++;
    const t0 = process.hrtime.bigint();
    try {
      const pdf = await withTimeout(print(i), TIMEOUT_MS, 'print');
      if (!isPdf(pdf)) throw new Error('the answer is not a PDF');
      if (i === 0) {
        const pages = pdfPages(pdf, dir);
        if (pages !== null && pages !== PAGES) throw new Error(`the PDF has ${pages} pages, not ${PAGES}`);
      }
      return {ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes: pdf.length};
    } catch (e) {
      failures++;
      first = first || e.message;
      return null;
    }
  };
  for (let i = 0; i < opts.warmup; i++) await attempt();
  const times = [];
  let bytes = 0;
  for (let i = 0; i < opts.seq; i++) {
    const r = await attempt();
    if (r) {
      times.push(r.ms);
      bytes = r.bytes;
    }
  }
  times.sort((a, b) => a - b);
  let issued = 0, done = 0;
  const t0 = process.hrtime.bigint();
  const lane = async () => {
    while (issued < opts.conc) {
      issued++;
      if (await attempt()) done++;
    }
  };
  await Promise.all(Array.from({length: opts.concurrency}, lane));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const result = {name, median: percentile(times, 50), p90: percentile(times, 90), perSecond: done / seconds, bytes, failures, first};
  log(`${name}: median ${result.median.toFixed(0)} ms, p90 ${result.p90.toFixed(0)} ms, ` +
      `${result.perSecond.toFixed(2)} PDFs/s at ${opts.concurrency}, ${bytes} B, ${failures} failed` +
      (first ? ` (first: ${first})` : ''));
  return result;
}

async function servicePeer(mode, base, opts, dir, log) {
  const service = await startService(opts.binary, {
    name: `pdf-${mode}`, workers: opts.workers, settings: {GLIMPSOR_CAPTURE_MODE: mode}, dir,
    startMs: TIMEOUT_MS, stopMs: 15000,
  });
  try {
    return await measure(`glimpsor, mode ${mode} (${opts.workers} workers)`, async (i) => {
      const target = encodeURIComponent(`${base}/report.html?n=${i}`);
      const res = await httpGet(`${service.base}/?url=${target}&format=pdf`, service.agent, TIMEOUT_MS);
      if (res.status !== 200) throw new Error(`status ${res.status}: ${res.body.toString('utf8', 0, 200)}`);
      return res.body;
    }, opts, dir, log);
  } finally {
    await service.stop();
  }
}

async function playwrightPeer(base, opts, dir, log) {
  const launched = await chromium.launchPlaywright(TIMEOUT_MS);
  try {
    return await measure('playwright-core, page.pdf(), new context per document', async (i) => {
      const context = await launched.browser.newContext({viewport: {width: chromium.WIDTH, height: chromium.HEIGHT}});
      try {
        const page = await context.newPage();
        await page.goto(`${base}/report.html?n=${i}`, {waitUntil: 'load', timeout: TIMEOUT_MS});
        // Tagged, as the service's are by default.
        return await page.pdf({format: 'A4', printBackground: true, tagged: true,
                               margin: {top: '1cm', right: '1cm', bottom: '1cm', left: '1cm'}});
      } finally {
        await context.close().catch(() => {});
      }
    }, opts, dir, log);
  } finally {
    await launched.close();
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimpsor-pdf-bench-'));
  const log = (line) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${line}`);
  const {server, base} = await pageServer();
  log(`a ${PAGES}-page document on ${base}; warm-up ${opts.warmup}, sequential ${opts.seq}, ` +
      `${opts.conc} at concurrency ${opts.concurrency}; ${os.cpus().length} cores, load ` +
      os.loadavg().map((l) => l.toFixed(1)).join(' '));
  const results = [];
  try {
    for (const mode of opts.modes) results.push(await servicePeer(mode, base, opts, dir, log));
    results.push(await playwrightPeer(base, opts, dir, log));
  } finally {
    server.close();
  }
  const pw = results[results.length - 1];
  console.log('');
  console.log(`| peer | seq. median ms | p90 ms | PDFs/s at ${opts.concurrency} | PDF bytes | ` +
              'throughput against playwright-core | failed |');
  console.log('|---|---|---|---|---|---|---|');
  for (const r of results) {
    console.log(`| ${r.name} | ${r.median.toFixed(0)} | ${r.p90.toFixed(0)} | ${r.perSecond.toFixed(2)} | ` +
                `${r.bytes} | ${(r.perSecond / pw.perSecond).toFixed(2)} | ${r.failures} |`);
  }
  const ctx = results.find((r) => r.name.includes('mode context'));
  if (ctx) {
    const x = ctx.perSecond / pw.perSecond;
    console.log('');
    console.log(`- ${x >= 1.5 ? 'PASS' : 'FAIL'} context mode PDF throughput >= 1.5x playwright-core's: ${x.toFixed(2)}`);
  }
  console.log(`load at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  fs.rmSync(dir, {recursive: true, force: true});
  if (results.some((r) => r.failures)) process.exitCode = 1;
}

main().catch((e) => {
  console.error(`pdf bench: ${e.stack || e.message}`);
  process.exit(1);
});
