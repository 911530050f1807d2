// Loads one of the application's pages in headless Chromium with the native side replaced by a
// recorder: every message the page posts to "kv_gateway" is kept in window.__sent, and the
// start-up object the native side would publish is defined as kv_cpp before the page's scripts.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const HTML_DIR = path.resolve(__dirname, '..', '..', 'html');
const CHROMIUM = process.env.TAVLIN_CHROMIUM || '/usr/bin/chromium';
const SHOT_DIR = process.env.TAVLIN_PAGE_SHOTS || path.resolve(__dirname, 'screenshots');

// Page sizes the controllers give their web views (points).
const SIZES = {
  'standalone.html': { width: 500, height: 574 },
  'settings.html': { width: 530, height: 740 },
  'main.html': { width: 500, height: 12 * 12 + 550 },
};

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      args: ['--no-sandbox', '--allow-file-access-from-files', '--font-render-hinting=none'],
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

function mockGateway(startup) {
  window.__sent = [];
  window.__errors = [];
  window.webkit = {
    messageHandlers: {
      kv_gateway: {
        postMessage(message) { window.__sent.push(JSON.parse(JSON.stringify(message))); },
      },
    },
  };
  if (startup !== null) window.kv_cpp = startup;
}

// Opens `file` with `startup` as kv_cpp (null: no start-up object). Returns a helper object.
async function openPage(file, startup, { scale = 1, height } = {}) {
  const size = SIZES[file];
  const context = await (await browser()).newContext({
    viewport: { width: size.width, height: height || size.height },
    deviceScaleFactor: scale,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.addInitScript(mockGateway, startup === undefined ? null : startup);
  await page.goto('file://' + path.join(HTML_DIR, file));
  await page.waitForFunction(() => window.__sent.some((m) => m.message_type === 'js2cpp_page_loaded' ||
    m.message_type === 'js2cpp_settings_loaded'));
  const h = {
    page,
    errors,
    async sent() { return page.evaluate(() => window.__sent.slice()); },
    async clearSent() { await page.evaluate(() => { window.__sent.length = 0; }); },
    async sentOfType(type) { return (await h.sent()).filter((m) => m.message_type === type); },
    async last() { const all = await h.sent(); return all[all.length - 1]; },
    // Calls a page function the way the native bridge does: one JSON object argument.
    async call(name, arg) {
      await page.evaluate(([n, j]) => window[n](JSON.parse(j)), [name, JSON.stringify(arg)]);
    },
    async attr(selector, name) { return page.getAttribute(selector, name); },
    async text(selector) { return (await page.textContent(selector)).trim(); },
    async focusedId() { return page.evaluate(() => document.activeElement && document.activeElement.id); },
    // Presses Tab (or `key`) until the element with `id` has focus; fails after `limit` presses.
    async tabTo(id, limit = 80, key = 'Tab') {
      for (let i = 0; i < limit; i++) {
        if (await h.focusedId() === id) return;
        await page.keyboard.press(key);
      }
      throw new Error('Tab never reached #' + id + ' (focus on #' + await h.focusedId() + ')');
    },
    async screenshot(name) {
      fs.mkdirSync(SHOT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SHOT_DIR, name) });
    },
    async close() { await context.close(); },
  };
  return h;
}

module.exports = { openPage, closeBrowser, SIZES, HTML_DIR };
