'use strict';
// One Node peer in a process of its own, so that its process tree (this process and its browsers)
// is measured the way the service's is. The driver forks it with the peer's kind and talks over
// the IPC channel:
//   driver -> {type: 'capture', id, target}   peer -> {type: 'done', id, ok, bytes, width, height, error}
//   driver -> {type: 'stop'}                  peer closes its browsers and exits
// The peer says {type: 'ready'} once its browser (or cluster) is up, or {type: 'failed', error}.
//
// Kinds:
//   playwright-context  one browser; a new context and page per capture, closed after it
//   puppeteer-cluster   puppeteer-cluster in CONCURRENCY_CONTEXT mode, 4 at most at once
//   fresh-browser       playwright-core launching a browser per capture
//   floor               one warm browser; one reused tab per concurrent capture (one when sequential)

const chromium = require('./chromium');
const {pngSize} = require('../common/process');

const kind = process.argv[2];
const TIMEOUT_MS = Number(process.env.BENCH_CAPTURE_TIMEOUT_MS || 30000);
const MAX_CONCURRENCY = Number(process.env.BENCH_CONCURRENCY || 4);
const viewport = {width: chromium.WIDTH, height: chromium.HEIGHT};

async function playwrightContextPeer() {
  const launched = await chromium.launchPlaywright(TIMEOUT_MS);
  return {
    async capture(target) {
      const context = await launched.browser.newContext({viewport});
      try {
        const page = await context.newPage();
        return await chromium.shootPlaywright(page, target, TIMEOUT_MS);
      } finally {
        await context.close().catch(() => {});
      }
    },
    close: () => launched.close(),
  };
}

async function puppeteerClusterPeer() {
  const {Cluster} = require('puppeteer-cluster');
  const cluster = await Cluster.launch({
    concurrency: Cluster.CONCURRENCY_CONTEXT,
    maxConcurrency: MAX_CONCURRENCY,
    puppeteer: require('puppeteer-core'),
    puppeteerOptions: chromium.puppeteerOptions(TIMEOUT_MS),
    timeout: TIMEOUT_MS,
    retryLimit: 0,
    monitor: false,
  });
  await cluster.task(({page, data}) => chromium.shootPuppeteer(page, data, TIMEOUT_MS));
  return {
    capture: (target) => cluster.execute(target),
    async close() {
      await cluster.idle();
      await cluster.close();
    },
  };
}

async function freshBrowserPeer() {
  return {
    async capture(target) {
      const launched = await chromium.launchPlaywright(TIMEOUT_MS);
      try {
        const page = await launched.browser.newPage({viewport});
        return await chromium.shootPlaywright(page, target, TIMEOUT_MS);
      } finally {
        await launched.close();
      }
    },
    close: async () => {},
  };
}

// Each tab has a context of its own, created once: tabs of one context share a window, where only
// the front tab renders, and a capture waiting in a hidden tab gets no animation frames.
async function floorPeer() {
  const launched = await chromium.launchPlaywright(TIMEOUT_MS);
  const newTab = async () => (await launched.browser.newContext({viewport})).newPage();
  const idle = [await newTab()];
  let open = 1;
  return {
    async capture(target) {
      let page = idle.pop();
      if (!page) {
        if (open >= MAX_CONCURRENCY) throw new Error('more captures at once than tabs');
        open++;
        page = await newTab();
      }
      try {
        const png = await chromium.shootPlaywright(page, target, TIMEOUT_MS);
        idle.push(page);
        return png;
      } catch (e) {
        // A tab that failed is not reused.
        open--;
        await page.context().close().catch(() => {});
        throw e;
      }
    },
    close: () => launched.close(),
  };
}

const kinds = {
  'playwright-context': playwrightContextPeer,
  'puppeteer-cluster': puppeteerClusterPeer,
  'fresh-browser': freshBrowserPeer,
  floor: floorPeer,
};

// A library failing outside a capture (puppeteer-cluster gives up on a browser page after its own
// 5 s limit and rejects from a background task) is logged; the capture it belonged to then ends
// by the driver's time limit, and the peer goes on.
process.on('unhandledRejection', (e) => console.error(`peer ${kind}: ${e && e.stack ? e.stack : e}`));

async function main() {
  if (!kinds[kind]) {
    process.send({type: 'failed', error: `unknown peer kind "${kind}"`});
    process.exit(2);
  }
  let peer;
  try {
    peer = await kinds[kind]();
  } catch (e) {
    process.send({type: 'failed', error: String(e && e.message ? e.message : e)});
    process.exit(1);
  }
  process.on('message', async (msg) => {
    if (msg.type === 'capture') {
      try {
        const png = await peer.capture(msg.target);
        const size = pngSize(png);
        if (!size) throw new Error('the capture is not a PNG');
        process.send({type: 'done', id: msg.id, ok: true, bytes: png.length, ...size});
      } catch (e) {
        process.send({type: 'done', id: msg.id, ok: false, error: String(e && e.message ? e.message : e)});
      }
    } else if (msg.type === 'stop') {
      await peer.close().catch((e) => console.error(`peer ${kind}: close: ${e.message}`));
      process.exit(0);
    }
  });
  // The driver going away ends the peer (its browsers are closed by the library on exit).
  process.on('disconnect', () => {
    peer.close().finally(() => process.exit(0));
  });
  process.send({type: 'ready'});
}

main();
