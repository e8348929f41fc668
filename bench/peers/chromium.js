'use strict';
// What every Node peer shares: Debian's Chromium with exactly the switches the service launches its
// browsers with, and one capture written once per library, step for step the service's own:
// viewport, navigate to the load event, body visible, the page's flag when it has one, then a PNG
// of the element.

const fs = require('fs');
const os = require('os');
const path = require('path');

const EXECUTABLE = process.env.BENCH_CHROMIUM || '/usr/bin/chromium';
const WIDTH = 1260;
const HEIGHT = 920;

// The service's launch switches (src/browser/browser.cpp, DefaultSwitches), so that every peer
// runs the same browser configuration; --no-sandbox is added as root, as the service does.
const SERVICE_SWITCHES = [
  '--no-first-run',
  '--no-default-browser-check',
  '--headless',
  '--hide-scrollbars',
  '--mute-audio',
  '--disable-background-networking',
  '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows',
  '--disable-breakpad',
  '--disable-client-side-phishing-detection',
  '--disable-default-apps',
  '--disable-dev-shm-usage',
  '--disable-extensions',
  '--disable-hang-monitor',
  '--disable-ipc-flooding-protection',
  '--disable-popup-blocking',
  '--disable-prompt-on-repost',
  '--disable-renderer-backgrounding',
  '--disable-sync',
  '--metrics-recording-only',
  '--safebrowsing-disable-auto-update',
  '--enable-automation',
  '--use-mock-keychain',
  '--enable-features=NetworkService,NetworkServiceInProcess',
  '--disable-features=site-per-process,TranslateUI,BlinkGenPropertyTrees',
  '--force-color-profile=srgb',
  '--password-store=basic',
];

function switches() {
  const args = [...SERVICE_SWITCHES];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

function tempProfile() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'glimpsor-bench-profile-'));
}

function removeProfile(dir) {
  // Chromium's helpers may still be writing for a moment after the browser has closed.
  for (let i = 0; i < 5; i++) {
    try {
      fs.rmSync(dir, {recursive: true, force: true});
      return;
    } catch (e) {
      if (i === 4) console.error(`bench: cannot remove ${dir}: ${e.message}`);
    }
  }
}

// playwright-core, launched with the service's switches only (none of its own defaults). It drives
// the browser over a pipe and opens its pages itself, so it gets --remote-debugging-pipe and
// --no-startup-window where the service gets --remote-debugging-port=0 and about:blank.
async function launchPlaywright(timeoutMs) {
  const {chromium} = require('playwright-core');
  const profile = tempProfile();
  try {
    const browser = await chromium.launch({
      executablePath: EXECUTABLE,
      ignoreDefaultArgs: true,
      args: [...switches(), `--user-data-dir=${profile}`, '--remote-debugging-pipe', '--no-startup-window'],
      timeout: timeoutMs,
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    });
    return {
      browser,
      async close() {
        await browser.close().catch(() => {});
        removeProfile(profile);
      },
    };
  } catch (e) {
    removeProfile(profile);
    throw e;
  }
}

// puppeteer-core's launch options with the same switches; puppeteer makes (and removes) the
// temporary profile and adds --remote-debugging-port=0 itself.
function puppeteerOptions(timeoutMs) {
  return {
    executablePath: EXECUTABLE,
    ignoreDefaultArgs: true,
    args: [...switches(), 'about:blank'],
    headless: true,
    defaultViewport: {width: WIDTH, height: HEIGHT},
    timeout: timeoutMs,
    protocolTimeout: timeoutMs,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  };
}

// One capture in a playwright page: the PNG as a Buffer.
async function shootPlaywright(page, target, timeoutMs) {
  await page.goto(target.url, {waitUntil: 'load', timeout: timeoutMs});
  await page.waitForSelector('body', {state: 'visible', timeout: timeoutMs});
  if (target.flag) await page.waitForFunction(target.flag, null, {timeout: timeoutMs});
  return page.locator(target.selector).screenshot({timeout: timeoutMs});
}

// The same capture in a puppeteer page.
async function shootPuppeteer(page, target, timeoutMs) {
  await page.goto(target.url, {waitUntil: 'load', timeout: timeoutMs});
  await page.waitForSelector('body', {visible: true, timeout: timeoutMs});
  if (target.flag) await page.waitForFunction(target.flag, {timeout: timeoutMs});
  const element = await page.waitForSelector(target.selector, {visible: true, timeout: timeoutMs});
  try {
    return Buffer.from(await element.screenshot({type: 'png'}));
  } finally {
    await element.dispose();
  }
}

module.exports = {
  EXECUTABLE,
  WIDTH,
  HEIGHT,
  SERVICE_SWITCHES,
  switches,
  launchPlaywright,
  puppeteerOptions,
  shootPlaywright,
  shootPuppeteer,
};
