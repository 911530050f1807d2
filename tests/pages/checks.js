// Checks shared by the page tests.
'use strict';

const assert = require('node:assert/strict');

// Rectangles (page coordinates) where the native meter view draws: per input channel a bar and
// its peak text, the two output bars and their text; `wave` adds the waveform lanes.
function drawnMeterRects({ left, top, hOffset, channels }) {
  const rects = [];
  for (let j = 0; j < channels; j++) {
    rects.push({ x: left + hOffset + 11, y: top + 3 + 12 * j, w: 284, h: 6, what: 'input bar ' + j });
    rects.push({ x: left + hOffset + 305, y: top + 12 * j - 3, w: 34, h: 16, what: 'input text ' + j });
  }
  for (let j = 0; j < 2; j++) {
    const y = top + channels * 12 + 118 + 12 * j;
    rects.push({ x: left + hOffset, y, w: 382, h: 6, what: 'output bar ' + j });
    rects.push({ x: left + hOffset + 395, y: y - 3, w: 34, h: 16, what: 'output text ' + j });
  }
  return rects;
}

function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

async function interactiveRects(h) {
  return h.page.$$eval('button, [role=slider], input, [tabindex]', (els) => els
    .filter((e) => e.offsetParent !== null)
    .map((e) => { const r = e.getBoundingClientRect(); return { id: e.id, x: r.x, y: r.y, w: r.width, h: r.height }; }));
}

// No control may sit where the meters are drawn: the view lies over the page there.
async function noInteractiveOverDrawnMeters(h, geometry, extraRects = []) {
  const drawn = drawnMeterRects(geometry).concat(extraRects);
  for (const c of await interactiveRects(h)) {
    for (const d of drawn) assert.ok(!overlaps(c, d), '#' + c.id + ' lies under the ' + d.what);
  }
}

// The focused element shows a focus ring (an outline that is not none).
async function focusRingVisible(h) {
  const style = await h.page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), id: document.activeElement.id };
  });
  assert.ok(style.style !== 'none' && style.width >= 1, 'focus ring on #' + style.id + ': ' + JSON.stringify(style));
}

module.exports = { noInteractiveOverDrawnMeters, focusRingVisible, drawnMeterRects };

// Calls every cpp2js_ function the page defines with payloads a broken sender might produce;
// none may throw (the page logs such failures as console errors, which the harness collects).
async function survivesMalformedCalls(h) {
  const names = await h.page.evaluate(() => Object.keys(window).filter((k) => k.startsWith('cpp2js_')));
  assert.ok(names.length > 0);
  const garbage = [{}, { control_id: 42, layout: 'x', devices: 'x', map: 'x', channel_mapping: null, solos: 1, mutes: 'no',
    buffer_sizes: [null, 3], device_element_name: 'audio_input_device_name', selected_device: 'x', au_channels: 3,
    input_gain_db: 'loud', profile_index: 9, input_solo_ch: null, keycommand: 5, aux_name: null }];
  for (const name of names) {
    for (const arg of garbage) await h.call(name, arg);
  }
  assert.deepEqual(h.errors, []);
  return names;
}

module.exports.survivesMalformedCalls = survivesMalformedCalls;
