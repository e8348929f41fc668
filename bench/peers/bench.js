'use strict';
// Side-by-side capture benchmark, all in one run on one machine: glimpsor in each of its capture
// modes (the built binary, 4 workers; the browser mode with and without its standby browser)
// against playwright-core with a new context per capture,
// puppeteer-cluster in context mode, a fresh browser per capture (playwright-core) and the floor
// (one warm browser, reused tabs). Every peer captures the same two loopback pages with Debian's
// Chromium and the service's switches. For each peer and page: the sequential median and p90, the
// throughput at concurrency 4, and the peak PSS of the peer's whole process tree (sampled every
// 100 ms, during the concurrent captures, from /proc/<pid>/smaps_rollup of the process and all its
// descendants). For the service, also the mean of each capture phase over the sequential captures,
// from its /metrics, and the sequential median of a second instance with GLIMPSOR_WORKERS=1 (the
// same warm-up and sequential captures, nothing concurrent), which sets the default mode's latency
// beside the fresh-browser loop's and the warm modes'.
//
// Usage: node bench.js [--binary PATH] [--peers a,b,...] [--warmup N] [--seq N] [--conc N]
//                      [--concurrency N] [--workers N] [--no-single] [--pss-whole-run]
//                      [--json FILE]
// --workers sets the service's worker count (4 by default, like the concurrency); --no-single
// skips the one-worker sequential column.
// --pss-whole-run adds a second memory instrument in the same run: the peak PSS of the same tree
// sampled every 500 ms from the moment the peer is ready until it is stopped (warm-up, sequential
// and concurrent captures alike), with the processes of each kind at that peak.

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const {startPageServer} = require('./pages');
const {
  sleep,
  withTimeout,
  httpGet,
  stopChild,
  pngSize,
  startService: startProcess,
} = require('../common/process');
const {WIDTH, HEIGHT} = require('./chromium');
const {walkArgs} = require('../common/args');

// The service's peers: its capture mode and the settings that make the peer.
const SERVICE_PEERS = {
  'service-browser': {mode: 'browser', env: {GLIMPSOR_CHROMIUM_STANDBY: '1'}},
  'service-browser-nostandby': {mode: 'browser', env: {GLIMPSOR_CHROMIUM_STANDBY: '0'}},
  'service-browser-standby4': {mode: 'browser', env: {GLIMPSOR_CHROMIUM_STANDBY: '4'}},
  'service-context': {mode: 'context', env: {}},
  'service-page': {mode: 'page', env: {}},
};
const NODE_PEERS = ['playwright-context', 'puppeteer-cluster', 'fresh-browser', 'floor'];
const ALL_PEERS = [...Object.keys(SERVICE_PEERS), ...NODE_PEERS];
const LABELS = {
  'service-browser': 'glimpsor, mode browser with standby (4 workers)',
  'service-browser-nostandby': 'glimpsor, mode browser without standby (4 workers)',
  'service-browser-standby4': 'glimpsor, mode browser with 4 standby (4 workers)',
  'service-context': 'glimpsor, mode context (4 workers)',
  'service-page': 'glimpsor, mode page (4 workers)',
  'playwright-context': 'playwright-core, new context per capture',
  'puppeteer-cluster': 'puppeteer-cluster, CONCURRENCY_CONTEXT',
  'fresh-browser': 'fresh browser per capture (playwright-core)',
  floor: 'floor: one warm browser, reused tab',
};

const label = (name, opts) => LABELS[name].replace('4 workers', `${opts.workers} workers`);

const CAPTURE_TIMEOUT_MS = 60000;  // the driver's own bound on one capture, whatever the peer
const START_TIMEOUT_MS = 60000;    // a peer that is not ready by then is skipped
const STOP_TIMEOUT_MS = 15000;     // then SIGKILL
const SAMPLE_MS = 100;
const WHOLE_RUN_SAMPLE_MS = 500;  // --pss-whole-run

function parseArgs(argv) {
  const repo = path.resolve(__dirname, '..', '..');
  const opts = {
    binary: path.join(repo, 'build', 'cmd', 'glimpsor', 'glimpsor'),
    peers: ALL_PEERS,
    warmup: 2,
    seq: 15,
    conc: 24,
    concurrency: 4,
    workers: 4,
    single: true,
    json: '',
    pssWholeRun: false,
  };
  walkArgs(argv, (flag, value, count) => {
    switch (flag) {
      case '--binary': opts.binary = path.resolve(value()); break;
      case '--peers': opts.peers = value().split(',').filter(Boolean); break;
      case '--warmup': opts.warmup = count(); break;
      case '--seq': opts.seq = count(); break;
      case '--conc': opts.conc = count(); break;
      case '--concurrency': opts.concurrency = Math.max(1, count()); break;
      case '--workers': opts.workers = Math.max(1, count()); break;
      case '--no-single': opts.single = false; break;
      case '--json': opts.json = path.resolve(value()); break;
      case '--pss-whole-run': opts.pssWholeRun = true; break;
      default: return false;
    }
    return true;
  });
  for (const p of opts.peers) {
    if (!ALL_PEERS.includes(p)) throw new Error(`unknown peer ${p} (one of ${ALL_PEERS.join(', ')})`);
  }
  if (opts.seq < 1 || opts.conc < 1) throw new Error('--seq and --conc must be at least 1');
  return opts;
}

// ---------------------------------------------------------------------------------------------
// Process tree memory

// The parent and start time of every process, from /proc/<pid>/stat (fields 4 and 22; the command
// in field 2 may hold spaces, so fields are counted after its ")").
async function parents() {
  const map = new Map();
  const started = new Map();
  const names = new Map();
  const entries = await fs.promises.readdir('/proc');
  await Promise.all(entries.map(async (name) => {
    if (!/^\d+$/.test(name)) return;
    try {
      const stat = await fs.promises.readFile(`/proc/${name}/stat`, 'latin1');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      map.set(Number(name), Number(rest[1]));
      started.set(Number(name), rest[19]);
      names.set(Number(name), stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')));
    } catch {
      // Gone in the meantime.
    }
  }));
  return {parentOf: map, started, names};
}

function descendants(root, parentOf) {
  const children = new Map();
  for (const [pid, ppid] of parentOf) {
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(pid);
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) || []));
  return tree.filter((pid) => parentOf.has(pid));
}

// A process's PSS in KiB, with its anonymous, file-backed and shared-memory parts. The
// file-backed part (Chromium's code and resources, mapped by every Chromium process) is shared
// with every process that maps the same files, inside the tree or outside it.
async function pssKiB(pid) {
  try {
    const text = await fs.promises.readFile(`/proc/${pid}/smaps_rollup`, 'latin1');
    const field = (name) => {
      const m = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text);
      return m ? Number(m[1]) : 0;
    };
    return {pss: field('Pss'), anon: field('Pss_Anon'), file: field('Pss_File'), shmem: field('Pss_Shmem')};
  } catch {
    return {pss: 0, anon: 0, file: 0, shmem: 0};
  }
}

async function cmdline(pid) {
  try {
    return (await fs.promises.readFile(`/proc/${pid}/cmdline`, 'latin1')).split('\0');
  } catch {
    return [];
  }
}

// The profile folder a Chromium process (or its launcher script) was given; every process of one
// browser carries the same, so distinct folders count the browsers launched.
function profileOf(argv) {
  const arg = argv.find((a) => a.startsWith('--user-data-dir='));
  return arg ? arg.slice('--user-data-dir='.length) : '';
}

// What a process of a peer's tree is: a Chromium helper's --type (a utility process with its
// service, "utility:NetworkService"), "browser" for a Chromium main process, else the program's
// name. Chromium helpers rewrite their command line into one string, so words are split on
// spaces too.
function processKind(argv) {
  const words = argv.flatMap((a) => a.split(' ')).filter(Boolean);
  const type = words.find((w) => w.startsWith('--type='));
  if (!type) {
    const program = path.basename(words[0] || '?');
    return /chrom/.test(program) && words.some((w) => w.startsWith('--user-data-dir=')) ? 'browser' : program;
  }
  const sub = words.find((w) => w.startsWith('--utility-sub-type='));
  const kind = type.slice('--type='.length);
  return sub ? `${kind}:${sub.slice('--utility-sub-type='.length).split('.').pop()}` : kind;
}

// How many processes of each kind `tree` holds, as "kind n, kind n, ..." (most first).
async function kindsOf(tree) {
  const counts = new Map();
  for (const argv of await Promise.all(tree.map(cmdline))) {
    if (!argv.length) continue;  // gone in the meantime
    const kind = processKind(argv);
    counts.set(kind, (counts.get(kind) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([k, n]) => `${k} ${n}`).join(', ');
}

// CPU time (user and system, in ms) of the process tree under `root`: its live processes' own and
// that of the children they have reaped, so that a browser or renderer that ended still counts.
// Unlike the machine's figures, it leaves out whatever else runs on the machine.
async function treeCpuMs(root) {
  const tree = descendants(root, (await parents()).parentOf);
  const ticks = await Promise.all(tree.map(async (pid) => {
    try {
      const stat = await fs.promises.readFile(`/proc/${pid}/stat`, 'latin1');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch {
      return 0;  // gone in the meantime
    }
  }));
  return ticks.reduce((a, b) => a + b, 0) * 10;  // USER_HZ is 100
}

// Samples the tree under `root` every `intervalMs` until stopped: peak PSS (with the process count
// and the processes of each kind at that moment), every process seen with its start time (so
// strays can be ended afterwards), and the number of distinct browser profiles, i.e. browsers
// launched. A sample sums the PSS of the processes alive at that instant: one that started and
// ended between two samples is never counted.
class TreeSampler {
  constructor(root, {intervalMs = SAMPLE_MS, wholeRun = false} = {}) {
    this.root = root;
    this.intervalMs = intervalMs;
    this.peakKiB = 0;
    this.peakProcs = 0;
    this.peakKinds = '';
    this.peakParts = {anon: 0, file: 0, shmem: 0};  // KiB
    this.peakOthers = 0;
    this.samples = 0;
    this.seen = new Map();  // pid -> {start, profile}
    this.profiles = new Set();
    // PSS is read only while this is set (the concurrent captures, where the peak is): reading
    // smaps_rollup of every process in a tree of browsers ten times a second costs enough kernel
    // time to slow the captures being timed, and more so for the peers that run more processes.
    // The whole-run sampler reads it at every sample, less often.
    this.wholeRun = wholeRun;
    this.pss = false;
    this.running = true;
    this.done = this.loop();
  }

  async loop() {
    while (this.running) {
      const started = Date.now();
      try {
        await this.sample();
      } catch (e) {
        console.error(`bench: sampling failed: ${e.message}`);
      }
      await sleep(Math.max(0, this.intervalMs - (Date.now() - started)));
    }
  }

  async sample() {
    const {parentOf, started, names} = await parents();
    const tree = descendants(this.root, parentOf);
    if (this.pss || this.wholeRun) {
      const sizes = await Promise.all(tree.map(pssKiB));
      const sum = (k) => sizes.reduce((a, b) => a + b[k], 0);
      const total = sum('pss');
      this.samples++;
      if (total > this.peakKiB) {
        this.peakKiB = total;
        this.peakProcs = sizes.filter((k) => k.pss > 0).length;
        this.peakKinds = await kindsOf(tree);
        this.peakParts = {anon: sum('anon'), file: sum('file'), shmem: sum('shmem')};
        // Chromium processes outside the tree share its file-backed pages, and so lower its PSS.
        const inTree = new Set(tree);
        this.peakOthers = [...names].filter(([pid, n]) => !inTree.has(pid) && /chrom/.test(n)).length;
      }
    }
    for (const pid of tree) {
      const known = this.seen.get(pid);
      if (known && known.profile) continue;
      // Read again until a profile shows: a launcher script becomes the browser by exec.
      const profile = profileOf(await cmdline(pid));
      this.seen.set(pid, {start: started.get(pid), profile});
      if (profile) this.profiles.add(profile);
    }
  }

  get browsers() {
    return this.profiles.size;
  }

  async stop() {
    this.running = false;
    await this.done;
  }
}

// Ends every process of the peer's tree still running 3 s after the peer stopped (browsers whose
// parent died go down with it, but not at once): by pid, and only the very process seen (same start
// time), never another that got its pid since.
async function endStrays(sampler) {
  const alive = async () => {
    const {started} = await parents();
    return [...sampler.seen].filter(([pid, {start}]) => pid !== process.pid && started.get(pid) === start);
  };
  for (let i = 0; i < 30 && (await alive()).length > 0; i++) await sleep(100);
  let strays = 0;
  for (const [pid] of await alive()) {
    try {
      process.kill(pid, 'SIGKILL');
      strays++;
    } catch {
      // Already gone.
    }
  }
  return strays;
}

// ---------------------------------------------------------------------------------------------
// Peers

// Waits (until the deadline at most) for `count` browsers in the tree under `root`: how a build
// without /ready shows that its workers' own browsers are up.
async function waitBrowsers(root, count, deadline) {
  while (Date.now() < deadline) {
    const tree = descendants(root, (await parents()).parentOf);
    const profiles = new Set((await Promise.all(tree.map(cmdline))).map(profileOf).filter(Boolean));
    if (profiles.size >= count) return;
    await sleep(100);
  }
}

// The built service as the peer `name` (SERVICE_PEERS), on a free loopback port, logging into a
// temporary folder.
async function startService(binary, name, workers, dir) {
  const {mode, env: settings} = SERVICE_PEERS[name];
  const service = await startProcess(binary, {
    name: `${name}-${workers}`,
    workers,
    settings: {GLIMPSOR_CAPTURE_MODE: mode, ...settings},
    dir,
    startMs: START_TIMEOUT_MS,
    stopMs: STOP_TIMEOUT_MS,
    // A build without /ready shows that its workers' own browsers are up by running them.
    whenNoReady: (child, deadline) => waitBrowsers(child.pid, workers, deadline),
  });
  const {base, agent} = service;
  return {
    pid: service.pid,
    note: service.note,
    async capture(target) {
      const res = await httpGet(`${base}/?url=${encodeURIComponent(target.url)}`, agent, CAPTURE_TIMEOUT_MS);
      if (res.status !== 200) {
        throw new Error(`status ${res.status}: ${res.body.toString('utf8', 0, Math.min(res.body.length, 200))}`);
      }
      const size = pngSize(res.body);
      if (!size) throw new Error('the answer is not a PNG');
      return {bytes: res.body.length, ...size};
    },
    // Sum and count of each capture phase's duration histogram so far, from /metrics.
    async phases() {
      const res = await httpGet(`${base}/metrics`, agent, 5000);
      const out = {};
      const line = /^glimpsor_capture_phase_(sum|count)\{([^}]*)\} (\S+)$/;
      for (const l of res.body.toString().split('\n')) {
        const m = line.exec(l);
        const kind = m && /kind="([^"]*)"/.exec(m[2]);
        if (!kind) continue;
        out[kind[1]] = out[kind[1]] || {sum: 0, count: 0};
        out[kind[1]][m[1]] += Number(m[3]);
      }
      return out;
    },
    stop: () => service.stop(),
  };
}

// A Node peer forked into a process of its own (peer.js).
async function startNodePeer(kind, concurrency, dir) {
  const errors = fs.openSync(path.join(dir, `${kind}.stderr`), 'w');
  const child = childProcess.fork(path.join(__dirname, 'peer.js'), [kind], {
    stdio: ['ignore', errors, errors, 'ipc'],
    env: {...process.env, BENCH_CONCURRENCY: String(concurrency)},
  });
  fs.closeSync(errors);
  const pending = new Map();
  let nextId = 1;
  let readyResolve;
  let readyReject;
  const ready = new Promise((resolve, reject) => {
    readyResolve = resolve;
    readyReject = reject;
  });
  child.on('message', (msg) => {
    if (msg.type === 'ready') readyResolve();
    else if (msg.type === 'failed') readyReject(new Error(msg.error));
    else if (msg.type === 'done' && pending.has(msg.id)) {
      const {resolve, reject} = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.ok) resolve({bytes: msg.bytes, width: msg.width, height: msg.height});
      else reject(new Error(msg.error));
    }
  });
  child.on('error', (e) => console.error(`bench: ${kind}: ${e.message}`));
  child.on('exit', (code, signal) => {
    readyReject(new Error(`the peer exited (${code ?? signal}) before it was ready`));
    for (const {reject} of pending.values()) reject(new Error(`the peer exited (${code ?? signal})`));
    pending.clear();
  });
  const peer = {
    pid: child.pid,
    note: '',
    capture(target) {
      return new Promise((resolve, reject) => {
        if (!child.connected) {
          reject(new Error('the peer has exited'));
          return;
        }
        const id = nextId++;
        pending.set(id, {resolve, reject});
        child.send({type: 'capture', id, target}, (err) => {
          if (err && pending.delete(id)) reject(err);
        });
      });
    },
    async stop() {
      if (child.connected) child.send({type: 'stop'});
      await stopChild(child, null, STOP_TIMEOUT_MS);
    },
  };
  try {
    await withTimeout(ready, START_TIMEOUT_MS, `${kind} start`);
  } catch (e) {
    await stopChild(child, 'SIGTERM', STOP_TIMEOUT_MS);
    throw e;
  }
  return peer;
}

// ---------------------------------------------------------------------------------------------
// Measurement

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = (p / 100) * (sorted.length - 1);
  const lo = Math.floor(rank);
  const hi = Math.ceil(rank);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - lo);
}

async function timedCapture(peer, target) {
  const started = process.hrtime.bigint();
  const shot = await withTimeout(peer.capture(target), CAPTURE_TIMEOUT_MS, 'capture');
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (shot.width !== WIDTH || shot.height !== HEIGHT) {
    throw new Error(`the PNG is ${shot.width}x${shot.height}, not ${WIDTH}x${HEIGHT}`);
  }
  return {ms, bytes: shot.bytes};
}

// A peer that let this many captures run out the driver's time limit is taken as stuck: its
// remaining captures are counted as failed without being tried, so one stuck peer cannot hold up
// the run.
const STUCK_AFTER = 4;

// One capture of `target`: its time and size, or null with the failure added to `failures`.
function attempter(peer, target, failures) {
  return async () => {
    if (peer.unanswered >= STUCK_AFTER) {
      failures.push(`not tried: the peer left ${STUCK_AFTER} captures unanswered`);
      return null;
    }
    try {
      return await timedCapture(peer, target);
    } catch (e) {
      if (e.unanswered) peer.unanswered = (peer.unanswered || 0) + 1;
      failures.push(e.message);
      return null;
    }
  };
}

// The warm-up, then `opts.seq` captures one after the other: their sorted times and the last
// PNG's size.
async function sequential(attempt, opts) {
  for (let i = 0; i < opts.warmup; i++) await attempt();
  const latencies = [];
  let bytes = 0;
  for (let i = 0; i < opts.seq; i++) {
    const r = await attempt();
    if (r) {
      latencies.push(r.ms);
      bytes = r.bytes;
    }
  }
  latencies.sort((a, b) => a - b);
  return {latencies, bytes};
}

async function measurePage(peer, target, opts, log, sampler) {
  const failures = [];
  const attempt = attempter(peer, target, failures);
  for (let i = 0; i < opts.warmup; i++) await attempt();
  const phasesBefore = peer.phases ? await peer.phases() : null;
  const busyBefore = await treeCpuMs(peer.pid);
  const {latencies, bytes} = await sequential(attempt, {...opts, warmup: 0});
  const cpuMs = latencies.length ? ((await treeCpuMs(peer.pid)) - busyBefore) / latencies.length : NaN;
  // The service's own account of where a sequential capture's time goes: the mean of each phase.
  let phases = '';
  if (phasesBefore) {
    const after = await peer.phases();
    phases = Object.entries(after)
      .map(([k, v]) => {
        const b = phasesBefore[k] || {sum: 0, count: 0};
        const n = v.count - b.count;
        return n > 0 ? `${k} ${((v.sum - b.sum) / n * 1000).toFixed(0)} ms` : '';
      })
      .filter(Boolean)
      .join(', ');
  }

  // Concurrency: `concurrency` lanes take captures from one bounded counter.
  let issued = 0;
  let succeeded = 0;
  sampler.pss = true;
  const started = process.hrtime.bigint();
  const lane = async () => {
    while (issued < opts.conc) {
      issued++;
      if (await attempt()) succeeded++;
    }
  };
  await Promise.all(Array.from({length: opts.concurrency}, lane));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  sampler.pss = false;
  const result = {
    median: percentile(latencies, 50),
    p90: percentile(latencies, 90),
    throughput: succeeded / seconds,
    bytes,
    failures: failures.length,
    firstFailure: failures[0] || '',
    phases,
    cpuMs,
  };
  log(`  ${target.name} (${target.label}): median ${result.median.toFixed(0)} ms, p90 ${result.p90.toFixed(0)} ms, ` +
      `${result.throughput.toFixed(2)}/s at ${opts.concurrency}, PNG ${bytes} B, ${failures.length} failed` +
      (failures.length ? ` (first: ${failures[0]})` : ''));
  log(`    sequential: ${cpuMs.toFixed(0)} ms of CPU per capture` +
      (phases ? `; phase means: ${phases}` : ''));
  return result;
}

// The service peer `name` again with one worker: the sequential median of each page, and the
// failures (into `result`).
async function measureSingle(name, targets, opts, dir, log, result) {
  log(`${name}: starting with 1 worker`);
  const peer = await startService(opts.binary, name, 1, dir);
  const sampler = new TreeSampler(peer.pid);
  try {
    for (const target of targets) {
      const failures = [];
      const {latencies} = await sequential(attempter(peer, target, failures), opts);
      const page = result.pages[target.name];
      page.single = percentile(latencies, 50);
      page.failures += failures.length;
      page.firstFailure = page.firstFailure || failures[0] || '';
      log(`  ${target.name}, 1 worker: median ${fmt(page.single, 0)} ms, ${failures.length} failed` +
          (failures.length ? ` (first: ${failures[0]})` : ''));
    }
  } finally {
    await sampler.stop();
    await peer.stop();
    const strays = await endStrays(sampler);
    if (strays) log(`${name} (1 worker): ended ${strays} process(es) it left behind`);
  }
}

// The parts of a sampler's peak, for the log.
function parts(sampler) {
  const mib = (k) => (sampler.peakParts[k] / 1024).toFixed(0);
  return `anonymous ${mib('anon')}, file ${mib('file')}, shared memory ${mib('shmem')} MiB, ` +
         `${sampler.peakOthers} Chromium processes outside the tree`;
}

async function runPeer(name, targets, opts, dir, log) {
  log(`${name}: starting`);
  const t0 = Date.now();
  const service = name in SERVICE_PEERS;
  const peer = service
    ? await startService(opts.binary, name, opts.workers, dir)
    : await startNodePeer(name, opts.concurrency, dir);
  const sampler = new TreeSampler(peer.pid);
  const whole = opts.pssWholeRun ? new TreeSampler(peer.pid, {intervalMs: WHOLE_RUN_SAMPLE_MS, wholeRun: true}) : null;
  const result = {name, note: peer.note, pages: {}};
  try {
    log(`${name}: ready after ${Date.now() - t0} ms${peer.note ? ` (${peer.note})` : ''}`);
    for (const target of targets) result.pages[target.name] = await measurePage(peer, target, opts, log, sampler);
  } finally {
    await sampler.stop();
    if (whole) await whole.stop();
    await peer.stop();
    const strays = await endStrays(sampler);
    if (strays) log(`${name}: ended ${strays} process(es) it left behind`);
  }
  result.pssMiB = sampler.peakKiB / 1024;
  result.procs = sampler.peakProcs;
  result.kinds = sampler.peakKinds;
  result.parts = sampler.peakParts;
  result.others = sampler.peakOthers;
  result.browsers = sampler.browsers;
  log(`${name}: peak PSS ${result.pssMiB.toFixed(0)} MiB (${parts(sampler)}; ${result.procs} processes: ` +
      `${result.kinds}), ${result.browsers} browser(s) launched`);
  if (whole) {
    result.whole = {pssMiB: whole.peakKiB / 1024, procs: whole.peakProcs, kinds: whole.peakKinds,
                    parts: whole.peakParts, others: whole.peakOthers, samples: whole.samples};
    log(`${name}: whole-run peak PSS ${result.whole.pssMiB.toFixed(0)} MiB over ${whole.samples} samples ` +
        `(${parts(whole)}; ${result.whole.procs} processes: ${result.whole.kinds})`);
  }
  if (service && opts.single) await measureSingle(name, targets, opts, dir, log, result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Report

function fmt(x, digits) {
  return Number.isFinite(x) ? x.toFixed(digits) : 'n/a';
}

function report(results, targets, opts) {
  const by = Object.fromEntries(results.map((r) => [r.name, r]));
  const lines = [];
  const ms = (r, t, k) => (r && r.pages[t] ? fmt(r.pages[t][k], 0) : 'n/a');
  const tp = (r, t) => (r && r.pages[t] ? fmt(r.pages[t].throughput, 2) : 'n/a');
  const [a, b] = targets.map((t) => t.name);
  const whole = opts.pssWholeRun;
  lines.push(`| peer | ${a}: seq. median ms | ${a}: p90 ms | ${b}: seq. median ms | ${b}: p90 ms | ` +
             `${a}: seq. median ms, 1 worker | ${b}: seq. median ms, 1 worker | ` +
             `${a}: /s at ${opts.concurrency} | ${b}: /s at ${opts.concurrency} | ${a}: CPU ms | ${b}: CPU ms | ` +
             `peak PSS MiB | processes at peak | ${whole ? 'whole-run peak PSS MiB | processes at that peak | ' : ''}` +
             `browsers launched | failed |`);
  lines.push('|' + '---|'.repeat(13) + (whole ? '---|---|' : '') + '---|---|');
  const cpu = (r, t) => (r && r.pages[t] ? fmt(r.pages[t].cpuMs, 0) : 'n/a');
  const ratio = (x, y) => fmt(x / y, 2);
  // The one-worker column is the service's only: a Node peer's sequential loop is its own.
  const single = (r, t) => (r && r.pages[t] && r.pages[t].single !== undefined ? fmt(r.pages[t].single, 0) : '-');
  for (const r of results) {
    const failed = Object.values(r.pages).reduce((n, p) => n + p.failures, 0);
    lines.push(`| ${label(r.name, opts)}${r.note ? ` (${r.note})` : ''}${r.error ? ` (${r.error})` : ''} | ` +
               `${ms(r, a, 'median')} | ${ms(r, a, 'p90')} | ${ms(r, b, 'median')} | ${ms(r, b, 'p90')} | ` +
               `${single(r, a)} | ${single(r, b)} | ` +
               `${tp(r, a)} | ${tp(r, b)} | ${cpu(r, a)} | ${cpu(r, b)} | ` +
               `${r.pssMiB !== undefined ? fmt(r.pssMiB, 0) : 'n/a'} | ` +
               `${r.procs ?? 'n/a'} | ` +
               (whole ? `${r.whole ? fmt(r.whole.pssMiB, 0) : 'n/a'} | ${r.whole ? r.whole.procs : 'n/a'} | ` : '') +
               `${r.browsers ?? 'n/a'} | ${r.error ? 'all' : failed} |`);
  }
  const kinds = results.filter((r) => r.kinds || (r.whole && r.whole.kinds));
  if (kinds.length) {
    lines.push('');
    lines.push('Processes of each kind at the peak:');
    for (const r of kinds) {
      lines.push(`- ${label(r.name, opts)}: ${r.kinds || 'n/a'}` +
                 (r.whole ? `; whole run: ${r.whole.kinds || 'n/a'}` : ''));
    }
  }

  const base = by['playwright-context'];
  if (base && !base.error) {
    lines.push('');
    lines.push('Ratios to playwright-core (new context per capture), same run: seq. median (lower is faster), ' +
               'throughput (higher is better), peak PSS. CPU ms: CPU time of the peer\'s process tree per ' +
               'sequential capture.');
    lines.push('');
    lines.push(`| peer | ${a}: median | ${b}: median | ${a}: /s | ${b}: /s | PSS |${whole ? ' whole-run PSS |' : ''}`);
    lines.push(`|---|---|---|---|---|---|${whole ? '---|' : ''}`);
    for (const r of results) {
      if (r.error) continue;
      lines.push(`| ${label(r.name, opts)} | ${ratio(r.pages[a].median, base.pages[a].median)} | ` +
                 `${ratio(r.pages[b].median, base.pages[b].median)} | ` +
                 `${ratio(r.pages[a].throughput, base.pages[a].throughput)} | ` +
                 `${ratio(r.pages[b].throughput, base.pages[b].throughput)} | ${ratio(r.pssMiB, base.pssMiB)} |` +
                 (whole ? ` ${r.whole && base.whole ? ratio(r.whole.pssMiB, base.whole.pssMiB) : 'n/a'} |` : ''));
    }
  }

  const fresh = by['fresh-browser'];
  if (fresh && !fresh.error) {
    lines.push('');
    lines.push('The service against the fresh-browser loop (playwright-core, a browser per capture), same run: ' +
               'seq. median with the configured workers and with 1 worker (lower is faster), throughput ' +
               '(higher is better).');
    lines.push('');
    lines.push(`| peer | ${a}: median | ${b}: median | ${a}: median, 1 worker | ${b}: median, 1 worker | ` +
               `${a}: /s | ${b}: /s |`);
    lines.push('|---|---|---|---|---|---|---|');
    for (const r of results) {
      if (r.error || !(r.name in SERVICE_PEERS)) continue;
      const row = [a, b].map((t) => ratio(r.pages[t].median, fresh.pages[t].median))
        .concat([a, b].map((t) => ratio(r.pages[t].single, fresh.pages[t].median)))
        .concat([a, b].map((t) => ratio(r.pages[t].throughput, fresh.pages[t].throughput)));
      lines.push(`| ${label(r.name, opts)} | ${row.join(' | ')} |`);
    }
  }

  // The goals, each a ratio between two peers of this run.
  const goals = [];
  const ok = (r) => r && !r.error;
  const check = (text, value, pass) => goals.push(`- ${pass ? 'PASS' : 'FAIL'} ${text}: ${fmt(value, 2)}`);
  const ctx = by['service-context'];
  const floor = by.floor;
  if (ok(ctx) && ok(base)) {
    for (const t of [a, b]) {
      const x = ctx.pages[t].throughput / base.pages[t].throughput;
      check(`context mode throughput on ${t} >= 2x playwright-core's`, x, x >= 2);
    }
    const x = ctx.pssMiB / base.pssMiB;
    check("context mode peak PSS <= 1.0x playwright-core's", x, x <= 1);
    if (ctx.whole && base.whole) {
      const w = ctx.whole.pssMiB / base.whole.pssMiB;
      check("context mode whole-run peak PSS <= 1.0x playwright-core's", w, w <= 1);
    }
  }
  if (ok(ctx) && ok(floor)) {
    for (const t of [a, b]) {
      const x = ctx.pages[t].median / floor.pages[t].median;
      check(`context mode seq. median on ${t} <= 1.3x the floor's`, x, x <= 1.3);
    }
  }
  const pageMode = by['service-page'];
  if (ok(pageMode) && ok(floor)) {
    for (const t of [a, b]) {
      const x = pageMode.pages[t].throughput / floor.pages[t].throughput;
      check(`page mode throughput on ${t} >= 0.9x the floor's`, x, x >= 0.9);
    }
  }
  // The browser mode against the fresh-browser loop: the seq. median at most and the throughput at
  // least, as ratios. With standby the launch is off the job's path (the capture alone against
  // launch plus capture); without, the mode is within 5 % of the bare loop.
  const againstFresh = [
    ['service-browser', 'browser mode with standby', 0.6, 1.3],
    ['service-browser-standby4', 'browser mode with a standby per worker', 0.6, 1.3],
    ['service-browser-nostandby', 'browser mode without standby', 1.05, 0.95],
  ];
  for (const [name, what, most, least] of againstFresh) {
    const r = by[name];
    if (!ok(r) || !ok(fresh)) continue;
    for (const t of [a, b]) {
      const m = r.pages[t].median / fresh.pages[t].median;
      check(`${what}: seq. median on ${t} <= ${most}x the fresh-browser loop's`, m, m <= most);
      const x = r.pages[t].throughput / fresh.pages[t].throughput;
      check(`${what}: throughput at ${opts.concurrency} on ${t} >= ${least}x the fresh-browser loop's`, x,
            x >= least);
    }
  }
  if (goals.length) {
    lines.push('');
    lines.push('Goals:');
    lines.push(...goals);
  }
  return lines.join('\n');
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const needsService = opts.peers.some((p) => p in SERVICE_PEERS);
  if (needsService) {
    try {
      fs.accessSync(opts.binary, fs.constants.X_OK);
    } catch {
      console.error(`bench: no executable service at ${opts.binary} (build it first: scripts/build)`);
      process.exit(2);
    }
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimpsor-peers-'));
  const log = (line) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${line}`);
  const {server, targets} = await startPageServer();
  log(`pages on ${targets.map((t) => t.url).join(', ')}; logs in ${dir}`);
  log(`warm-up ${opts.warmup}, sequential ${opts.seq}, ${opts.conc} at concurrency ${opts.concurrency}; ` +
      `${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

  let stopping = false;
  const onSignal = () => {
    if (stopping) process.exit(130);
    stopping = true;
    log('interrupted: stopping after the current peer');
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  const results = [];
  for (const name of opts.peers) {
    if (stopping) break;
    try {
      results.push(await runPeer(name, targets, opts, dir, log));
    } catch (e) {
      log(`${name}: failed: ${e.message}`);
      results.push({name, error: e.message, pages: {}});
    }
  }
  server.close();

  const text = report(results, targets, opts);
  console.log('');
  console.log(text);
  console.log('');
  console.log(`load at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  if (opts.json) fs.writeFileSync(opts.json, JSON.stringify({opts, results}, null, 2));
  const failed = results.some((r) => r.error || Object.values(r.pages).some((pg) => pg.failures));
  if (failed || process.env.KEEP) log(`logs kept in ${dir}`);
  else fs.rmSync(dir, {recursive: true, force: true});
}

main().catch((e) => {
  console.error(`bench: ${e.stack || e.message}`);
  process.exit(1);
});
