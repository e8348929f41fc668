'use strict';
// What every Node peer shares: Debian's Chromium with exactly the switches the service launches its
// browsers with, and one capture written once per library, step for step the service's own:
// viewport, navigate to the load event, body visible, the page's flag when it has one, then a PNG
// of the element.

const browserCommon = require('../common/chromium');

const {EXECUTABLE, SERVICE_SWITCHES, switches} = browserCommon;

const WIDTH = 1260;
const HEIGHT = 920;

// playwright-core, launched with the service's switches only (none of its own defaults).
const launchPlaywright = (timeoutMs) => browserCommon.launchPlaywright(require('playwright-core'), timeoutMs);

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
