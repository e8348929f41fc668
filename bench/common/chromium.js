'use strict';
// Debian's Chromium as the service launches it, for the Node benchmarks: the executable, the
// service's switches, and playwright-core launched with exactly those. The caller hands in its own
// playwright-core module, so each benchmark folder keeps its pinned packages.

const fs = require('fs');
const os = require('os');
const path = require('path');

const EXECUTABLE = process.env.BENCH_CHROMIUM || '/usr/bin/chromium';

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

// playwright-core (the caller's module), launched with the service's switches only (none of its own
// defaults). It drives the browser over a pipe and opens its pages itself, so it gets
// --remote-debugging-pipe and --no-startup-window where the service gets --remote-debugging-port=0
// and about:blank.
async function launchPlaywright(playwright, timeoutMs) {
  const {chromium} = playwright;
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


module.exports = {EXECUTABLE, SERVICE_SWITCHES, switches, tempProfile, removeProfile, launchPlaywright};
