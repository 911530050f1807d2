// The plug-in editor's page against a recording gateway.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./harness');
const { noInteractiveOverDrawnMeters, focusRingVisible, survivesMalformedCalls } = require('./checks');

const NAMES_12 = ['L', 'R', 'C', 'LFE', 'Ls', 'Rs', 'Lrs', 'Rrs', 'Ltf', 'Rtf', 'Ltr', 'Rtr'];
const STARTUP = {
  plugin_version: '1.84.20240916',
  ht_writable: true,
  hrtf_writable: true,
  head_tracking_on: false,
  hrtf_on: 0,
  num_input_channels: 12,
  input_channel_names: NAMES_12,
  input_gain_db: -6,
  solo_mute: { solos: Array(12).fill(false), mutes: Array(12).fill(false) },
  allow_context_menu: false,
  input_solo_ch: -1,
};
const ONE_HOT = (n, i) => Array(n).fill(false).map((_, k) => k === i);

test.after(closeBrowser);

test('start-up: announces itself and reports meter and waveform areas that fit the editor', async () => {
  const h = await openPage('main.html', STARTUP);
  const sent = await h.sent();
  assert.deepEqual(sent.map((m) => m.message_type), ['js2cpp_page_loaded', 'js2cpp_meter_location']);
  const loc = sent[1];
  for (const k of ['top', 'left', 'waveform_top', 'waveform_left']) assert.equal(typeof loc[k], 'number', k);
  const n = 12;
  // The editor places the view at the waveform corner, 480 wide and n * 12 + 356 high, and
  // draws the stripes shifted by (18 + left - waveform_left, top - waveform_top).
  assert.ok(loc.waveform_left + 480 <= 500);
  assert.ok(loc.waveform_top + n * 12 + 356 <= n * 12 + 550, 'view ends inside the editor');
  const dy = loc.top - loc.waveform_top;
  assert.ok(dy >= 56 + 40, 'stripes start below the waveform lanes and the lane controls');
  assert.ok(dy + n * 12 + 118 + 16 <= n * 12 + 356, 'output meter text inside the view');
  const lanes = [];
  for (let i = 0; i < n; i++) lanes.push({ x: loc.waveform_left + 19 + 38 * i, y: loc.waveform_top, w: 37, h: 56, what: 'waveform lane ' + i });
  await noInteractiveOverDrawnMeters(h, { left: loc.left, top: loc.top, hOffset: 18, channels: n }, lanes);
  assert.equal(await h.attr('#input_gain', 'aria-valuenow'), '-6.0');
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('each control sends its message with its fields', async () => {
  const h = await openPage('main.html', STARTUP);
  const cases = [
    ['speakers_music_button', { message_type: 'js2cpp_rendering_profile', control_id: 'speakers_music_button' }],
    ['hp_music_button', { message_type: 'js2cpp_rendering_profile', control_id: 'hp_music_button' }],
    ['hp_movie_button', { message_type: 'js2cpp_rendering_profile', control_id: 'hp_movie_button' }],
    ['btn_ht', { message_type: 'js2cpp_on_click', control_id: 'btn_ht' }],
    ['btn_ht_hrtf', { message_type: 'js2cpp_on_click', control_id: 'btn_ht_hrtf' }],
    ['btn_st_hrtf', { message_type: 'js2cpp_on_click', control_id: 'btn_st_hrtf' }],
    ['btn_st', { message_type: 'js2cpp_on_click', control_id: 'btn_st' }],
    ['solo_5', { message_type: 'js2cpp_solo_mute', solos: ONE_HOT(12, 5), mutes: Array(12).fill(false) }],
    ['mute_0', { message_type: 'js2cpp_solo_mute', solos: ONE_HOT(12, 5), mutes: ONE_HOT(12, 0) }],
    ['input_solo_3', { message_type: 'js2cpp_input_solo', channel: 3 }],
    ['input_solo_3', { message_type: 'js2cpp_input_solo', channel: -1 }],
    ['input_solo_11', { message_type: 'js2cpp_input_solo', channel: 11 }],
    ['user_channel_reorder_reset', { message_type: 'js2cpp_user_channel_reorder', map: [...Array(12).keys()] }],
  ];
  for (const [id, message] of cases) {
    await h.clearSent();
    await h.page.click('#' + id);
    assert.deepEqual(await h.sent(), [message], id);
  }
  // Input solo is not echoed by the native side: the page shows it itself.
  assert.equal(await h.attr('#input_solo_11', 'aria-pressed'), 'true');
  assert.equal(await h.attr('#input_solo_3', 'aria-pressed'), 'false');
  await h.close();
});

test('routing a host channel to another renderer channel swaps the two lanes', async () => {
  const h = await openPage('main.html', STARTUP);
  await h.call('cpp2js_au_channels_changed', { layout: { au_channels: NAMES_12, user_channel_reorder_default: [0, 2, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11] } });
  assert.equal(await h.text('#route_1'), 'C');
  await h.clearSent();
  await h.page.click('#route_0');
  await h.page.locator('#kv_popup_list [role=option]').filter({ hasText: /^C$/ }).click();
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_user_channel_reorder', map: [2, 0, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11] }]);
  assert.deepEqual([await h.text('#route_0'), await h.text('#route_1')], ['C', 'L']);
  await h.clearSent();
  await h.page.click('#user_channel_reorder_reset');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_user_channel_reorder', map: [0, 2, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11] }]);
  await h.close();
});

test('dragging the gain brackets the changes with gestures on the input_gain parameter', async () => {
  const h = await openPage('main.html', STARTUP);
  const box = await h.page.locator('#input_gain .thumb').boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await h.clearSent();
  await h.page.mouse.move(x, y);
  await h.page.mouse.down();
  await h.page.mouse.move(x - 40, y, { steps: 4 });
  await h.page.mouse.up();
  const sent = await h.sent();
  assert.deepEqual(sent[0], { message_type: 'js2cpp_param_touch', is_touched: true, param_id: 'input_gain' });
  assert.deepEqual(sent[sent.length - 1], { message_type: 'js2cpp_param_touch', is_touched: false, param_id: 'input_gain' });
  const gains = sent.slice(1, -1);
  assert.ok(gains.length >= 1);
  for (const g of gains) assert.deepEqual(Object.keys(g).sort(), ['message_type', 'val_db']);
  assert.ok(gains[gains.length - 1].val_db < -6);
  await h.close();
});

const CALLS = [
  ['cpp2js_hrtf_availability_changed', { ht_available: false, hrtf_available: true, ht_on: false, hrtf_on: true },
    async (h) => {
      assert.equal(await h.attr('#btn_st_hrtf', 'aria-checked'), 'true');
      assert.equal(await h.page.isDisabled('#btn_ht'), true);
      assert.equal(await h.page.isDisabled('#btn_ht_hrtf'), true);
    }],
  ['cpp2js_sm_solo_mute_changed', { solos: ONE_HOT(12, 7), mutes: ONE_HOT(12, 8) },
    async (h) => {
      assert.equal(await h.attr('#solo_7', 'aria-pressed'), 'true');
      assert.equal(await h.attr('#mute_8', 'aria-pressed'), 'true');
    }],
  ['cpp2js_rendering_profile_changed', { profile_index: 0 },
    async (h) => assert.equal(await h.attr('#speakers_music_button', 'aria-checked'), 'true')],
  ['cpp2js_input_gain_db_changed', { input_gain_db: 4.25 },
    async (h) => {
      assert.equal(await h.attr('#input_gain', 'aria-valuenow'), '4.3');
      assert.equal(await h.text('#input_gain_value'), '+4.3 dB');
    }],
  ['cpp2js_input_solo', { input_solo_ch: 2 },
    async (h) => assert.equal(await h.attr('#input_solo_2', 'aria-pressed'), 'true')],
  ['cpp2js_input_solo', { input_solo_ch: -1 },
    async (h) => assert.equal(await h.page.locator('.only-btn[aria-pressed=true]').count(), 0)],
  ['cpp2js_au_channels_changed', { layout: { au_channels: NAMES_12, user_channel_reorder_default: [...Array(12).keys()], user_channel_reorder: [1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] } },
    async (h) => assert.deepEqual([await h.text('#route_0'), await h.text('#route_1')], ['R', 'L'])],
  ['cpp2js_user_channel_reorder', { map: [] },
    async (h) => assert.deepEqual([await h.text('#route_0'), await h.text('#route_1')], ['L', 'R'])],
  ['cpp2js_user_channel_reorder', { map: [0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11] },
    async (h) => assert.equal(await h.text('#route_2'), 'LFE')],
  ['cpp2js_user_channel_reorder', { map: [0, 0, 1] },   // not a permutation of 12: ignored
    async (h) => assert.equal(await h.text('#route_2'), 'LFE')],
  ['cpp2js_au_channels_changed', { layout: { au_channels: ['L', 'R', 'C', 'LFE', 'Ls', 'Rs'], user_channel_reorder_default: [0, 1, 2, 3, 4, 5] } },
    async (h) => {
      assert.equal(await h.page.locator('.route-btn').count(), 6);
      assert.equal(await h.page.locator('#meter_area .solo-btn').count(), 6);
      // A new channel count moves the meters: the page reports the area again.
      const loc = (await h.sentOfType('js2cpp_meter_location')).pop();
      assert.ok(loc, 'meter location sent again');
    }],
];

test('each native call updates what the user sees', async () => {
  const h = await openPage('main.html', STARTUP);
  for (const [name, arg, check] of CALLS) {
    await h.call(name, arg);
    await check(h);
  }
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('stereo start-up: two lanes, two rows, solo/mute arrays of two', async () => {
  const h = await openPage('main.html', { ...STARTUP, num_input_channels: 2, input_channel_names: ['L', 'R'], solo_mute: { solos: [false, true], mutes: [false, false] } });
  assert.equal(await h.page.locator('.route-btn').count(), 2);
  assert.equal(await h.attr('#solo_1', 'aria-pressed'), 'true');
  await h.clearSent();
  await h.page.click('#mute_1');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_solo_mute', solos: [false, true], mutes: [false, true] }]);
  await h.close();
});

test('keyboard only: profile, mode, gain with gestures, solo/mute, routing and input solo', async () => {
  const h = await openPage('main.html', { ...STARTUP, hrtf_writable: false });
  const k = h.page.keyboard;
  await h.call('cpp2js_rendering_profile_changed', { profile_index: 1 });
  await h.clearSent();
  await h.tabTo('hp_music_button');
  await focusRingVisible(h);
  await k.press('ArrowLeft');
  assert.deepEqual(await h.last(), { message_type: 'js2cpp_rendering_profile', control_id: 'speakers_music_button' });
  await h.tabTo('btn_st');
  await k.press('ArrowRight');                      // the HRTF choices are unavailable: skipped
  assert.deepEqual(await h.last(), { message_type: 'js2cpp_on_click', control_id: 'btn_ht' });
  await h.tabTo('input_gain');
  await focusRingVisible(h);
  await h.clearSent();
  await k.press('PageUp');
  await k.press('PageUp');
  assert.deepEqual(await h.sent(), [
    { message_type: 'js2cpp_param_touch', is_touched: true, param_id: 'input_gain' },
    { message_type: 'js2cpp_input_gain', val_db: -3 },
    { message_type: 'js2cpp_param_touch', is_touched: false, param_id: 'input_gain' },
    { message_type: 'js2cpp_param_touch', is_touched: true, param_id: 'input_gain' },
    { message_type: 'js2cpp_input_gain', val_db: 0 },
    { message_type: 'js2cpp_param_touch', is_touched: false, param_id: 'input_gain' },
  ]);
  await h.clearSent();
  await h.tabTo('route_0');
  await k.press('ArrowRight');
  assert.equal(await h.focusedId(), 'route_1');
  await k.press('Enter');                           // open, then pick the next channel
  await k.press('ArrowDown');
  await k.press('Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_user_channel_reorder', map: [0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11] }]);
  await h.clearSent();
  await h.tabTo('input_solo_0');
  await k.press('End');
  assert.equal(await h.focusedId(), 'input_solo_11');
  await k.press('Space');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_input_solo', channel: 11 }]);
  await h.clearSent();
  await h.tabTo('solo_0');
  await k.press('End');
  await k.press('ArrowRight');
  await k.press('Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_solo_mute', solos: Array(12).fill(false), mutes: ONE_HOT(12, 11) }]);
  await h.close();
});

test('malformed native calls are ignored and the page keeps working', async () => {
  const h = await openPage('main.html', STARTUP);
  const names = await survivesMalformedCalls(h);
  assert.equal(names.length, 7);
  assert.equal(await h.page.locator('.route-btn').count(), 12);
  await h.clearSent();
  await h.page.click('#mute_3');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_solo_mute', solos: Array(12).fill(false), mutes: ONE_HOT(12, 3) }]);
  await h.close();
});
