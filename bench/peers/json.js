'use strict';
// JSON capture requests against the query, in one run of one service: the same capture of the
// static page asked for by GET /?url=…&width=…, by POST / with the equivalent JSON body (no member
// the query lacks), and by that body with `headers` for the target's origin (which pauses each of
// the page's requests to add them). The sequential captures take turns (GET, JSON, JSON with
// headers, then again), so that a drift in the machine's load falls on all three alike; then each
// is measured at the concurrency on its own. Every request names its own address (a counter in the
// query), so that the service shares no capture between two of them; every answer is checked to be
// a PNG of the viewport's size. For each: the sequential median and p90, and the captures per
// second at the concurrency.
//
// Usage: node json.js [--binary PATH] [--mode context|page|browser] [--workers N] [--warmup N]
//                     [--seq N] [--conc N] [--concurrency N]

const fs = require('fs');
const os = require('os');
const path = require('path');

const {walkArgs} = require('../common/args');
const {withTimeout, httpGet, httpRequest, startService, pngSize} = require('../common/process');
const {startPageServer} = require('./pages');
const {WIDTH, HEIGHT} = require('./chromium');

const TIMEOUT_MS = 60000;

function parseArgs(argv) {
  const repo = path.resolve(__dirname, '..', '..');
  const opts = {
    binary: path.join(repo, 'build', 'cmd', 'glimpsor', 'glimpsor'),
    mode: 'context',
    workers: 4,
    warmup: 2,
    seq: 15,
    conc: 40,
    concurrency: 4,
  };
  walkArgs(argv, (flag, value, count) => {
    switch (flag) {
      case '--binary': opts.binary = path.resolve(value()); break;
      case '--mode': opts.mode = value(); break;
      case '--workers': opts.workers = count(1); break;
      case '--warmup': opts.warmup = count(); break;
      case '--seq': opts.seq = count(1); break;
      case '--conc': opts.conc = count(1); break;
      case '--concurrency': opts.concurrency = count(1); break;
      default: return false;
    }
    return true;
  });
  if (!['context', 'page', 'browser'].includes(opts.mode)) throw new Error(`unknown mode ${opts.mode}`);
  return opts;
}

// POST `body` as JSON.
function httpPostJson(url, body, agent, timeoutMs) {
  const data = Buffer.from(JSON.stringify(body));
  return httpRequest(url, agent, timeoutMs, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'Content-Length': data.length},
    body: data,
  });
}

function percentile(sorted, p) {
  const rank = (p / 100) * (sorted.length - 1);
  const lo = Math.floor(rank), hi = Math.ceil(rank);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - lo);
}

// The three ways of asking; `ask(service, target)` resolves to the answer.
const VARIANTS = [
  {name: 'GET /?url=…', ask: (s, t) => httpGet(`${s.base}/?url=${encodeURIComponent(t)}&width=${WIDTH}&height=${HEIGHT}`, s.agent, TIMEOUT_MS)},
  {name: 'POST / JSON, the same members', ask: (s, t) => httpPostJson(`${s.base}/`, {url: t, width: WIDTH, height: HEIGHT}, s.agent, TIMEOUT_MS)},
  {
    name: 'POST / JSON with headers',
    ask: (s, t) => httpPostJson(`${s.base}/`, {url: t, width: WIDTH, height: HEIGHT, headers: {'X-Bench-Token': 'b3nch'}}, s.agent, TIMEOUT_MS),
  },
];

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimpsor-json-bench-'));
  const log = (line) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${line}`);
  const {server, targets} = await startPageServer();
  const page = targets.find((t) => t.label === 'static').url;
  log(`the static page on ${page}; mode ${opts.mode}, ${opts.workers} workers; warm-up ${opts.warmup}, ` +
      `sequential ${opts.seq} each, ${opts.conc} each at concurrency ${opts.concurrency}; ` +
      `${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  const service = await startService(opts.binary, {
    name: 'json', workers: opts.workers, settings: {GLIMPSOR_CAPTURE_MODE: opts.mode}, dir,
    startMs: TIMEOUT_MS, stopMs: 15000,
  });
  let n = 0;
  const stats = VARIANTS.map((v) => ({name: v.name, times: [], failures: 0, first: '', perSecond: 0}));
  // One capture of a new address the way `v` asks; its time in ms, or null when it failed.
  const attempt = async (i) => {
    const st = stats[i];
    const t0 = process.hrtime.bigint();
    try {
      const res = await withTimeout(VARIANTS[i].ask(service, `${page}?n=${n++}`), TIMEOUT_MS, 'capture');
      if (res.status !== 200) throw new Error(`status ${res.status}: ${res.body.toString('utf8', 0, 200)}`);
      const size = pngSize(res.body);
      if (!size || size.width !== WIDTH || size.height !== HEIGHT) throw new Error(`not a ${WIDTH}x${HEIGHT} PNG`);
      return Number(process.hrtime.bigint() - t0) / 1e6;
    } catch (e) {
      st.failures++;
      st.first = st.first || e.message;
      return null;
    }
  };
  try {
    for (let w = 0; w < opts.warmup; w++) for (let i = 0; i < VARIANTS.length; i++) await attempt(i);
    for (let r = 0; r < opts.seq; r++) {
      for (let i = 0; i < VARIANTS.length; i++) {
        const ms = await attempt(i);
        if (ms !== null) stats[i].times.push(ms);
      }
    }
    for (let i = 0; i < VARIANTS.length; i++) {
      let issued = 0, done = 0;
      const t0 = process.hrtime.bigint();
      const lane = async () => {
        while (issued < opts.conc) {
          issued++;
          if ((await attempt(i)) !== null) done++;
        }
      };
      await Promise.all(Array.from({length: opts.concurrency}, lane));
      stats[i].perSecond = done / (Number(process.hrtime.bigint() - t0) / 1e9);
    }
  } finally {
    await service.stop();
    server.close();
  }
  console.log('');
  console.log(`| request (mode ${opts.mode}, ${opts.workers} workers) | seq. median ms | p90 ms | ` +
              `captures/s at ${opts.concurrency} | failed |`);
  console.log('|---|---|---|---|---|');
  for (const st of stats) {
    st.times.sort((a, b) => a - b);
    console.log(`| ${st.name} | ${percentile(st.times, 50).toFixed(0)} | ${percentile(st.times, 90).toFixed(0)} | ` +
                `${st.perSecond.toFixed(2)} | ${st.failures}${st.first ? ` (first: ${st.first})` : ''} |`);
  }
  console.log(`load at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  fs.rmSync(dir, {recursive: true, force: true});
  if (stats.some((st) => st.failures)) process.exitCode = 1;
}

main().catch((e) => {
  console.error(`json bench: ${e.stack || e.message}`);
  process.exit(1);
});
