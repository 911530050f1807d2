// Screenshots of each page at 100 % and 200 % in a typical state, kept in the build tree for
// review; each page must lay out without overflowing its window at both scales.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, SIZES } = require('./harness');

const { STATES } = require('./states');

test.after(closeBrowser);

for (const [file, state] of Object.entries(STATES)) {
  for (const scale of [1, 2]) {
    test(`${file} at ${scale * 100} %`, async () => {
      const h = await openPage(file, state.startup, { scale });
      for (const [name, arg] of state.calls) await h.call(name, arg);
      const size = SIZES[file];
      const extent = await h.page.evaluate(() => ({
        width: document.documentElement.scrollWidth,
        height: document.documentElement.scrollHeight,
      }));
      assert.ok(extent.width <= size.width, `${file} is ${extent.width} px wide`);
      assert.ok(extent.height <= size.height, `${file} is ${extent.height} px high`);
      await h.screenshot(`${file.replace('.html', '')}@${scale}x.png`);
      // With a pop-up list open (the part of the page drawn last).
      if (file === 'settings.html' && scale === 2) {
        await h.page.focus('#render_device_popup');
        await h.page.keyboard.press('ArrowDown');
        await h.screenshot('settings-popup@2x.png');
      }
      assert.deepEqual(h.errors, []);
      await h.close();
    });
  }
}
