// The standalone application's main page against a recording gateway: what each control sends,
// what each native call shows, and the main flows with the keyboard alone.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./harness');
const { noInteractiveOverDrawnMeters, focusRingVisible, survivesMalformedCalls } = require('./checks');

const STARTUP = {
  hrtf_on: 0,
  solo_mute: { solos: Array(12).fill(false), mutes: Array(12).fill(false) },
  plugin_version: '1.84.20240916',
  num_input_channels: 12,
  allow_context_menu: false,
  ht_writable: true,
  hrtf_writable: true,
  head_tracking_on: false,
  main_input_gain_db: -3.5,
  num_input_device_channels: 12,
  aux_input_gain_db_1: 0,
  aux_input_gain_db_2: -6,
};

test.after(closeBrowser);

test('start-up: announces itself, reports the meter area and shows the start-up values', async () => {
  const h = await openPage('standalone.html', STARTUP);
  const sent = await h.sent();
  assert.deepEqual(sent.map((m) => m.message_type), ['js2cpp_page_loaded', 'js2cpp_meter_location']);
  // The controller adds 20 pt and sizes the meter view 12 * 12 + 152 high: it must fit the 574 pt page.
  const loc = sent[1];
  assert.equal(typeof loc.top, 'number');
  assert.equal(typeof loc.left, 'number');
  assert.ok(loc.top + 12 * 12 + 152 <= 574, 'meter view ends inside the page');
  assert.ok(loc.left + 20 + 430 <= 500, 'meter view ends inside the page width');
  assert.equal(await h.attr('#main_input_gain', 'aria-valuenow'), '-3.5');
  assert.equal(await h.attr('#aux_input_gain_2', 'aria-valuenow'), '-6.0');
  assert.equal(await h.attr('#main_input_button', 'aria-pressed'), 'true');
  assert.match(await h.text('#version_label'), /1\.84\.20240916/);
  await noInteractiveOverDrawnMeters(h, { left: loc.left, top: loc.top, hOffset: 20, channels: 12 });
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('start-up without kv_cpp still loads with defaults', async () => {
  const h = await openPage('standalone.html', null);
  assert.equal(await h.attr('#main_input_gain', 'aria-valuenow'), '0.0');
  assert.equal(await h.attr('#btn_st', 'aria-checked'), 'true');
  assert.deepEqual(h.errors, []);
  await h.close();
});

const CLICKS = [
  ['main_input_mute', 'js2cpp_on_click', { control_id: 'main_input_mute' }],
  ['aux_input_mute_1', 'js2cpp_on_click', { control_id: 'aux_input_mute_1' }],
  ['aux_input_mute_2', 'js2cpp_on_click', { control_id: 'aux_input_mute_2' }],
  ['aux_input_button_1', 'js2cpp_on_click', { control_id: 'aux_input_button_1' }],
  ['aux_input_button_2', 'js2cpp_on_click', { control_id: 'aux_input_button_2' }],
  ['main_input_button', 'js2cpp_on_click', { control_id: 'main_input_button' }],
  ['btn_headtracker', 'js2cpp_on_click', { control_id: 'btn_headtracker' }],
  ['settings_button', 'js2cpp_on_click', { control_id: 'settings_button' }],
  ['btn_ht', 'js2cpp_on_click', { control_id: 'btn_ht' }],
  ['btn_st_hrtf', 'js2cpp_on_click', { control_id: 'btn_st_hrtf' }],
  ['btn_ht_hrtf', 'js2cpp_on_click', { control_id: 'btn_ht_hrtf' }],
  ['btn_st', 'js2cpp_on_click', { control_id: 'btn_st' }],
  ['speakers_music_button', 'js2cpp_rendering_profile', { control_id: 'speakers_music_button' }],
  ['hp_music_button', 'js2cpp_rendering_profile', { control_id: 'hp_music_button' }],
  ['hp_movie_button', 'js2cpp_rendering_profile', { control_id: 'hp_movie_button' }],
  ['solo_3', 'js2cpp_solo_mute', { solos: Array(12).fill(false).map((_, i) => i === 3), mutes: Array(12).fill(false) }],
  ['mute_11', 'js2cpp_solo_mute', { solos: Array(12).fill(false), mutes: Array(12).fill(false).map((_, i) => i === 11) }],
];

test('each control sends its message with its fields', async () => {
  const h = await openPage('standalone.html', STARTUP);
  for (const [id, type, fields] of CLICKS) {
    await h.clearSent();
    await h.page.click('#' + id);
    assert.deepEqual(await h.sent(), [{ message_type: type, ...fields }], 'click on #' + id);
    if (id.startsWith('solo_') || id.startsWith('mute_')) await h.page.click('#' + id); // back off
  }
  await h.close();
});

test('input buttons show the chosen input at once (the engine does not echo them)', async () => {
  const h = await openPage('standalone.html', STARTUP);
  await h.page.click('#aux_input_button_2');
  assert.equal(await h.attr('#aux_input_button_2', 'aria-pressed'), 'true');
  assert.equal(await h.attr('#main_input_button', 'aria-pressed'), 'false');
  // Mutes wait for the engine's answer.
  await h.page.click('#aux_input_mute_2');
  assert.equal(await h.attr('#aux_input_mute_2', 'aria-pressed'), 'false');
  await h.close();
});

test('dragging a gain sends gains between touch begin and end, with its control id', async () => {
  const h = await openPage('standalone.html', STARTUP);
  const box = await h.page.locator('#aux_input_gain_1 .thumb').boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await h.clearSent();
  await h.page.mouse.move(x, y);
  await h.page.mouse.down();
  await h.page.mouse.move(x + 30, y, { steps: 3 });
  // A value the engine echoes while the user drags does not move the thumb back.
  await h.call('cpp2js_gain_db_changed', { control_id: 'aux_input_gain_1', input_gain_db: -50 });
  await h.page.mouse.up();
  const sent = await h.sent();
  assert.deepEqual(sent[0], { message_type: 'js2cpp_param_touch', is_touched: true });
  assert.deepEqual(sent[sent.length - 1], { message_type: 'js2cpp_param_touch', is_touched: false });
  const gains = sent.filter((m) => m.message_type === 'js2cpp_input_gain');
  assert.ok(gains.length >= 1);
  for (const g of gains) assert.equal(g.control_id, 'aux_input_gain_1');
  const lastDb = gains[gains.length - 1].val_db;
  assert.ok(lastDb > 0 && lastDb <= 20, 'dragged right from 0 dB: ' + lastDb);
  assert.equal(await h.attr('#aux_input_gain_1', 'aria-valuenow'), lastDb.toFixed(1));
  await h.close();
});

const CALLS = [
  ['cpp2js_gain_db_changed', { control_id: 'aux_input_gain_2', input_gain_db: -12.5 },
    async (h) => {
      assert.equal(await h.attr('#aux_input_gain_2', 'aria-valuenow'), '-12.5');
      assert.equal(await h.text('#aux_input_gain_2_value'), '-12.5 dB');
    }],
  ['cpp2js_gain_db_changed', { control_id: 'main_input_gain', input_gain_db: 30 },
    async (h) => assert.equal(await h.attr('#main_input_gain', 'aria-valuenow'), '20.0')],
  ['cpp2js_input_mute_changed', { control_id: 'aux_input_mute_1', mute_status: true },
    async (h) => assert.equal(await h.attr('#aux_input_mute_1', 'aria-pressed'), 'true')],
  ['cpp2js_input_mute_changed', { control_id: 'main_input_mute', mute_status: true },
    async (h) => assert.equal(await h.attr('#main_input_mute', 'aria-pressed'), 'true')],
  ['cpp2js_input_mode_changed', { control_id: 'aux_input_button_2' },
    async (h) => {
      assert.equal(await h.attr('#aux_input_button_2', 'aria-pressed'), 'true');
      assert.equal(await h.attr('#main_input_button', 'aria-pressed'), 'false');
    }],
  ['cpp2js_aux_name_changed', { control_id: 'aux_input_button_1', aux_name: 'Browser "music" \\ ünï' },
    async (h) => {
      assert.equal(await h.text('#aux_input_name_1'), 'Browser "music" \\ ünï');
      assert.equal(await h.attr('#aux_input_mute_1', 'aria-label'), 'Mute Browser "music" \\ ünï');
    }],
  ['cpp2js_headtracking_changed', { headtracking_status: true },
    async (h) => assert.equal(await h.attr('#btn_headtracker', 'aria-pressed'), 'true')],
  ['cpp2js_headtracking_device_changed', { control_id: 'Tracker 2' },
    async (h) => assert.equal(await h.text('#ht_device'), 'Tracker 2')],
  ['cpp2js_hrtf_availability_changed', { ht_available: true, hrtf_available: false, ht_on: true, hrtf_on: false },
    async (h) => {
      assert.equal(await h.attr('#btn_ht', 'aria-checked'), 'true');
      assert.equal(await h.page.isDisabled('#btn_st_hrtf'), true);
      assert.equal(await h.page.isDisabled('#btn_ht_hrtf'), true);
      assert.equal(await h.page.isDisabled('#btn_st'), false);
    }],
  ['cpp2js_sm_solo_mute_changed', { solos: [false, false, true], mutes: [true] },
    async (h) => {
      assert.equal(await h.attr('#solo_2', 'aria-pressed'), 'true');
      assert.equal(await h.attr('#mute_0', 'aria-pressed'), 'true');
      assert.equal(await h.attr('#mute_1', 'aria-pressed'), 'false');
    }],
  ['cpp2js_rendering_profile_changed', { profile_index: 2 },
    async (h) => {
      assert.equal(await h.attr('#hp_movie_button', 'aria-checked'), 'true');
      assert.equal(await h.attr('#hp_music_button', 'aria-checked'), 'false');
    }],
  ['cpp2js_au_channels_changed', { layout: { au_channels: ['L', 'R', 'C', 'LFE', 'LSS', 'RSS', 'LRS', 'RRS', 'LTF', 'RTF', 'LTR', 'RTR'] } },
    async (h) => {
      const labels = await h.page.$$eval('#meter_area .meter-label', (els) => els.map((e) => e.textContent));
      assert.deepEqual(labels.slice(0, 12), ['L', 'R', 'C', 'LFE', 'LSS', 'RSS', 'LRS', 'RRS', 'LTF', 'RTF', 'LTR', 'RTR']);
      assert.equal(await h.attr('#solo_4', 'aria-label'), 'Solo LSS');
    }],
];

test('each native call updates what the user sees', async () => {
  const h = await openPage('standalone.html', STARTUP);
  for (const [name, arg, check] of CALLS) {
    await h.call(name, arg);
    await check(h);
  }
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('keyboard only: choose an input, mute it, set its gain', async () => {
  const h = await openPage('standalone.html', STARTUP);
  const k = h.page.keyboard;
  await h.clearSent();

  await h.tabTo('aux_input_button_1');
  await focusRingVisible(h);
  await k.press('Enter');
  await h.tabTo('aux_input_mute_1');
  await k.press('Space');
  await h.tabTo('aux_input_gain_1');
  await focusRingVisible(h);
  await k.press('ArrowRight');
  await k.press('ArrowRight');
  await k.down('Shift'); await k.press('ArrowLeft'); await k.up('Shift');
  let sent = await h.sent();
  assert.deepEqual(sent.slice(0, 2), [
    { message_type: 'js2cpp_on_click', control_id: 'aux_input_button_1' },
    { message_type: 'js2cpp_on_click', control_id: 'aux_input_mute_1' },
  ]);
  const gains = sent.filter((m) => m.message_type === 'js2cpp_input_gain').map((m) => m.val_db);
  assert.deepEqual(gains, [0.5, 1, 0.9]);
  // Touch (which hides the pointer) is for drags only here: there is no host to record gestures.
  assert.deepEqual(sent.filter((m) => m.message_type === 'js2cpp_param_touch'), []);
  assert.equal(await h.attr('#aux_input_button_1', 'aria-pressed'), 'true');
  await h.close();
});

test('keyboard only: radio groups, the solo/mute grid and the settings button', async () => {
  const h = await openPage('standalone.html', STARTUP);
  const k = h.page.keyboard;
  await h.call('cpp2js_rendering_profile_changed', { profile_index: 1 });
  await h.clearSent();
  await h.tabTo('hp_music_button');         // the group's one tab stop is its chosen button
  await k.press('ArrowRight');
  assert.equal(await h.focusedId(), 'hp_movie_button');
  assert.deepEqual(await h.last(), { message_type: 'js2cpp_rendering_profile', control_id: 'hp_movie_button' });
  await h.tabTo('btn_st');
  await k.press('ArrowRight');
  assert.deepEqual(await h.last(), { message_type: 'js2cpp_on_click', control_id: 'btn_st_hrtf' });
  await h.tabTo('solo_0');
  await k.press('ArrowDown');
  await k.press('ArrowDown');
  await k.press('ArrowRight');
  assert.equal(await h.focusedId(), 'mute_2');
  await focusRingVisible(h);
  await k.press('Space');
  const last = await h.last();
  assert.equal(last.message_type, 'js2cpp_solo_mute');
  assert.equal(last.mutes[2], true);
  assert.equal(last.mutes.length, 12);
  // Shift+Tab walks back to the header; the settings button opens the settings.
  await h.tabTo('settings_button', 80, 'Shift+Tab');
  await k.press('Enter');
  assert.deepEqual(await h.last(), { message_type: 'js2cpp_on_click', control_id: 'settings_button' });
  await h.close();
});

test('the context menu stays closed unless the start-up object allows it', async () => {
  const h = await openPage('standalone.html', STARTUP);
  const prevented = await h.page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    return !document.body.dispatchEvent(e);
  });
  assert.equal(prevented, true);
  await h.close();
});

test('malformed native calls are ignored and the page keeps working', async () => {
  const h = await openPage('standalone.html', STARTUP);
  const names = await survivesMalformedCalls(h);
  assert.equal(names.length, 10);
  await h.clearSent();
  await h.page.click('#aux_input_button_1');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: 'aux_input_button_1' }]);
  await h.close();
});
