'use strict';
// Child processes and loopback HTTP for the Node benchmarks (Node's own modules only, so that any
// benchmark folder can use it whatever packages it pins): a free loopback port, a bounded GET,
// stopping a child the benchmark started (by its handle, so by its pid), and the built service
// started on loopback and awaited until it takes captures.

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(Object.assign(new Error(`${what}: no answer within ${ms} ms`), {unanswered: true})), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A request with a time limit on the whole answer: {status, headers, body}. `options` may give the
// method (GET), request headers and a body.
function httpRequest(url, agent, timeoutMs, {method = 'GET', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {method, agent, headers}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      res.on('error', reject);
    });
    const timer = setTimeout(() => req.destroy(new Error(`no answer within ${timeoutMs} ms`)), timeoutMs);
    req.on('close', () => clearTimeout(timer));
    req.on('error', reject);
    req.end(body);
  });
}

// GET with a time limit on the whole answer.
function httpGet(url, agent, timeoutMs) {
  return httpRequest(url, agent, timeoutMs);
}

function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Sends `signal` (none: only waits), then SIGKILL when the child has not exited within `ms`.
async function stopChild(child, signal, ms) {
  if (signal) {
    try {
      child.kill(signal);
    } catch {
      // Already gone.
    }
  }
  if (!(await waitExit(child, ms))) {
    console.error(`bench: pid ${child.pid} did not stop within ${ms} ms, killing it`);
    child.kill('SIGKILL');
    await waitExit(child, ms);
  }
}

// Starts the service binary on a free loopback port with the given GLIMPSOR_ settings (every
// GLIMPSOR_ variable of this process's environment is dropped first), logging into `dir`, and
// resolves once /ready says it is ready with `workers` workers live. A build without /ready is
// taken once /health answers and `whenNoReady(child, deadline)` has resolved. Resolves to
// {child, pid, base, agent, note, stop()}; stop() sends SIGTERM and waits `stopMs` before SIGKILL.
async function startService(binary, {name, workers, settings, dir, startMs, stopMs, whenNoReady}) {
  const port = await freePort();
  const env = {...process.env};
  for (const k of Object.keys(env)) if (k.startsWith('GLIMPSOR_')) delete env[k];
  Object.assign(env, {
    GLIMPSOR_WORKERS: String(workers),
    GLIMPSOR_SERVER_ADDRESS: `127.0.0.1:${port}`,
    GLIMPSOR_LOG_PATH: path.join(dir, `${name}.log`),
    GLIMPSOR_LOG_WORKERS: '0',
    GLIMPSOR_TRACE_WORKERS: '0',
    ...settings,
  });
  const errors = fs.openSync(path.join(dir, `${name}.stderr`), 'w');
  const child = childProcess.spawn(binary, [], {env, stdio: ['ignore', errors, errors]});
  fs.closeSync(errors);
  const base = `http://127.0.0.1:${port}`;
  const agent = new http.Agent({keepAlive: true, maxSockets: 16});
  const service = {
    child,
    pid: child.pid,
    base,
    agent,
    note: '',
    async stop() {
      agent.destroy();
      await stopChild(child, 'SIGTERM', stopMs);
    },
  };
  const deadline = Date.now() + startMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the service exited with ${child.exitCode}`);
    try {
      const ready = await httpGet(`${base}/ready`, agent, 2000);
      if (ready.status === 404) {
        const health = await httpGet(`${base}/health`, agent, 2000);
        if (health.status === 200) {
          service.note = 'no /ready';
          if (whenNoReady) await whenNoReady(child, deadline);
          return service;
        }
      } else if (ready.status === 200 && JSON.parse(ready.body.toString()).workers >= workers) {
        return service;
      }
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  await service.stop();
  throw new Error(`the service was not ready within ${startMs} ms`);
}

// Width and height of a PNG, or null when the bytes are not one.
function pngSize(buf) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!buf || buf.length < 24 || !buf.subarray(0, 8).equals(signature)) return null;
  if (buf.toString('latin1', 12, 16) !== 'IHDR') return null;
  return {width: buf.readUInt32BE(16), height: buf.readUInt32BE(20)};
}

module.exports = {sleep, withTimeout, freePort, httpRequest, httpGet, waitExit, stopChild, startService, pngSize};
