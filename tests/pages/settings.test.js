// The standalone application's settings page against a recording gateway.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./harness');
const { focusRingVisible, survivesMalformedCalls } = require('./checks');

const STARTUP = {
  num_aux_channels: 2, num_copy_channels: 12, num_input_channels: 12, num_render_channels: 2,
  input_aux_name_1: 'Aux Input 1', input_aux_name_2: 'Browser',
};
const BED = ['L', 'R', 'C', 'LFE', 'Lss', 'Rss', 'Lrs', 'Rrs', 'Ltf', 'Rtf', 'Ltr', 'Rtr'];
const INPUT_IDS = BED.map((n) => 'in_' + n).concat(['in_Ch13', 'in_Ch14', 'in_Ch15', 'in_Ch16']);
const COPY_IDS = BED.map((n) => 'copy_' + n);
const RENDER_IDS = ['out_L', 'out_R'];

const INPUT_DEVICES = [
  { device_name: 'None', device_id: 0 },
  { device_name: 'Sonovane Link', device_id: 7, color: '#FFFFFF' },
  { device_name: 'USB Interface', device_id: 31, color: '#FFFFFF' },
  { device_name: 'Webcam Mic', device_id: 40, color: '#FFFFFF' },
];
const OUTPUT_DEVICES = [
  { device_name: 'None', device_id: 0 },
  { device_name: 'Headphones', device_id: 12, color: '#FFFFFF' },
  { device_name: 'HDMI - Different sample rate: 44.1 kHz', device_id: 13, color: '#FF0000' },
];

// Brings the page to the state the controller produces when it loads: lists, devices, mappings.
async function loaded(h) {
  await h.call('cpp2js_update_buffer_sizes_list', { buffer_sizes: [{ size: 128 }, { size: 256 }, { size: 512 }, { size: 1024 }] });
  await h.call('cpp2js_update_buffersize', { buffersize: 512 });
  await h.call('cpp2js_update_samplerate', { samplerate: 48000 });
  await h.call('cpp2js_update_render_device', { selected_device: 12, channels_num: 2 });
  await h.call('cpp2js_update_input_device', { selected_device: 31, channels_num: 18 });
  await h.call('cpp2js_update_copy_input_device', { selected_device: 0, channels_num: 0 });
  await h.call('cpp2js_passthrough_mute_changed', { mute_status: false });
  await h.call('cpp2js_update_devices_list', { selected_device: 31, device_element_name: 'audio_input_device_name', devices: INPUT_DEVICES });
  await h.call('cpp2js_update_devices_list', { selected_device: 12, device_element_name: 'render_audio_device_name', devices: OUTPUT_DEVICES });
  await h.call('cpp2js_update_devices_list', { selected_device: 0, device_element_name: 'copy_audio_input_name', devices: OUTPUT_DEVICES });
  await h.call('cpp2js_input_channel_mapping_changed', { channel_mapping: [...Array(16).keys()] });
  await h.call('cpp2js_render_channel_mapping_changed', { channel_mapping: [0, 1] });
  await h.call('cpp2js_copy_input_channel_mapping_changed', { channel_mapping: Array(12).fill(-1) });
  for (const id of ['keycommand_aux_input_1_button', 'keycommand_aux_input_2_button', 'keycommand_main_input_button']) {
    await h.call('cpp2js_keycommand_changed', { control_id: id, keycommand: 'Press to assign' });
  }
  await h.clearSent();
}

async function choose(h, id, label) {
  await h.page.click('#' + id);
  const option = h.page.locator('#kv_popup_list [role=option]').filter({ hasText: new RegExp('^' + label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$') });
  await option.click();
}

test.after(closeBrowser);

test('start-up: announces itself and shows the aux names it was given', async () => {
  const h = await openPage('settings.html', STARTUP);
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_settings_loaded' }]);
  assert.equal(await h.page.inputValue('#aux_name_2'), 'Browser');
  assert.equal(await h.text('#in_Ch15_label'), 'Browser L');
  // Everything fits the 530 x 740 window without scrolling.
  const fits = await h.page.evaluate(() => {
    const m = document.querySelector('main');
    return { main: m.scrollHeight <= m.clientHeight, width: document.documentElement.scrollWidth <= 530 };
  });
  assert.deepEqual(fits, { main: true, width: true });
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('pop-ups send their value with their control id', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  const cases = [
    ['input_device_popup', 'Sonovane Link', 'js2cpp_on_popup', { value: 7 }],
    ['input_device_popup', 'None', 'js2cpp_on_popup', { value: 0 }],
    ['render_device_popup', 'HDMI - Different sample rate: 44.1 kHz', 'js2cpp_on_popup', { value: 13 }],
    ['copy_input_device_popup', 'Headphones', 'js2cpp_on_popup', { value: 12 }],
    ['samplerate_popup', '96.0 kHz', 'js2cpp_on_popup', { value: 96000 }],
    ['samplerate_popup', '44.1 kHz', 'js2cpp_on_popup', { value: 44100 }],
    ['buffersize_popup', '256 samples', 'js2cpp_on_popup', { value: 256 }],
  ];
  for (const [id, label, type, fields] of cases) {
    await h.clearSent();
    await choose(h, id, label);
    assert.deepEqual(await h.sent(), [{ message_type: type, ...fields, control_id: id }], id + ' -> ' + label);
  }
  // Choosing what is already chosen sends nothing (no needless device restart).
  await h.clearSent();
  await choose(h, 'buffersize_popup', '256 samples');
  assert.deepEqual(await h.sent(), []);
  await h.close();
});

test('every channel pop-up sends the chosen device channel (0-based, -1 for none)', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  await h.call('cpp2js_update_copy_input_device', { selected_device: 12, channels_num: 14 });
  for (const id of [...INPUT_IDS, ...COPY_IDS, ...RENDER_IDS]) {
    await h.clearSent();
    await choose(h, id, '2');
    const expectFirst = id === 'in_R' || id === 'out_R' ? [] : [{ message_type: 'js2cpp_channel_selected', value: 1, control_id: id }];
    assert.deepEqual(await h.sent(), expectFirst, id + ' channel 2');
    await h.clearSent();
    await choose(h, id, '–');
    assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_channel_selected', value: -1, control_id: id }], id + ' none');
  }
  await h.close();
});

test('buttons and names send their messages', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  const clicks = ['passthrough_mute_button', 'keycommands_reset_button', 'copy_input_device_channel_reset_button',
    'render_device_channel_reset_button', 'ok_button', 'cancel_button'];
  for (const id of clicks) {
    await h.clearSent();
    await h.page.click('#' + id);
    assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: id }], id);
  }
  for (const id of ['keycommand_main_input_button', 'keycommand_aux_input_1_button', 'keycommand_aux_input_2_button']) {
    await h.clearSent();
    await h.page.click('#' + id);
    assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: id }], id);
    await h.page.click('#' + id);   // a second click leaves assign mode
    assert.deepEqual((await h.sent())[1], { message_type: 'js2cpp_on_click', control_id: 'keycommand_disable' });
  }
  await h.clearSent();
  await h.page.fill('#aux_name_1', '  Spotify  ');
  await h.page.press('#aux_name_1', 'Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_aux_name_set', aux_index: 0, aux_name: 'Spotify' }]);
  assert.equal(await h.text('#in_Ch13_label'), 'Spotify L');
  // An emptied name becomes the default name.
  await h.clearSent();
  await h.page.fill('#aux_name_2', '');
  await h.page.press('#aux_name_2', 'Tab');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_aux_name_set', aux_index: 1, aux_name: 'Aux Input 2' }]);
  // Resetting the input mapping also restores the names (the engine does that without telling this page).
  await h.clearSent();
  await h.page.click('#input_device_channel_reset_button');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: 'input_device_channel_reset_button' }]);
  assert.equal(await h.page.inputValue('#aux_name_1'), 'Aux Input 1');
  await h.page.fill('#aux_name_1', 'Game');
  await h.clearSent();
  await h.page.click('#reset_all_button');
  assert.deepEqual(await h.sent(), [
    { message_type: 'js2cpp_aux_name_set', aux_index: 0, aux_name: 'Game' },
    { message_type: 'js2cpp_on_click', control_id: 'reset_all_button' },
  ]);
  assert.equal(await h.page.inputValue('#aux_name_1'), 'Aux Input 1');
  await h.close();
});

const CALLS = [
  ['cpp2js_update_devices_list', { selected_device: 13, device_element_name: 'render_audio_device_name', devices: OUTPUT_DEVICES },
    async (h) => {
      assert.equal(await h.text('#render_device_popup'), 'HDMI - Different sample rate: 44.1 kHz');
      assert.equal(await h.attr('#render_device_popup', 'aria-invalid'), 'true');
      assert.equal(await h.page.isVisible('#device_warning'), true);
      assert.match(await h.text('#device_warning'), /HDMI/);
    }],
  ['cpp2js_update_devices_list', { selected_device: 12, device_element_name: 'render_audio_device_name', devices: OUTPUT_DEVICES },
    async (h) => {
      assert.equal(await h.text('#render_device_popup'), 'Headphones');
      assert.equal(await h.attr('#render_device_popup', 'aria-invalid'), null);
      assert.equal(await h.page.isVisible('#device_warning'), false);
    }],
  ['cpp2js_update_devices_list', { selected_device: 40, device_element_name: 'audio_input_device_name', devices: INPUT_DEVICES },
    async (h) => assert.equal(await h.text('#input_device_popup'), 'Webcam Mic')],
  ['cpp2js_update_devices_list', { selected_device: 12, device_element_name: 'copy_audio_input_name', devices: OUTPUT_DEVICES },
    async (h) => assert.equal(await h.text('#copy_input_device_popup'), 'Headphones')],
  ['cpp2js_update_input_device', { selected_device: 31, channels_num: 4 },
    async (h) => {
      assert.equal(await h.text('#input_device_popup'), 'USB Interface');
      await h.page.click('#in_C');
      const options = await h.page.$$eval('#kv_popup_list [role=option]', (els) => els.map((e) => e.textContent));
      assert.deepEqual(options, ['–', '1', '2', '3', '4']);
      await h.page.keyboard.press('Escape');
    }],
  ['cpp2js_update_input_device', { selected_device: 0, channels_num: 0 },
    async (h) => {
      assert.equal(await h.text('#input_device_popup'), 'None');
      assert.equal(await h.page.isDisabled('#in_L'), true);
    }],
  ['cpp2js_update_copy_input_device', { selected_device: 12, channels_num: 2 },
    async (h) => assert.equal(await h.page.isDisabled('#copy_Rtr'), false)],
  ['cpp2js_update_render_device', { selected_device: 12, channels_num: 8 },
    async (h) => assert.equal(await h.text('#render_device_popup'), 'Headphones')],
  ['cpp2js_input_channel_mapping_changed', { channel_mapping: [2, 0, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3] },
    async (h) => {
      assert.equal(await h.text('#in_L'), '3');
      assert.equal(await h.text('#in_C'), '–');
      assert.equal(await h.text('#in_Ch16'), '4');
    }],
  ['cpp2js_copy_input_channel_mapping_changed', { channel_mapping: [1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1] },
    async (h) => assert.equal(await h.text('#copy_L'), '2')],
  ['cpp2js_render_channel_mapping_changed', { channel_mapping: [6, 7] },
    async (h) => assert.deepEqual([await h.text('#out_L'), await h.text('#out_R')], ['7', '8'])],
  ['cpp2js_update_samplerate', { samplerate: 88200 },
    async (h) => assert.equal(await h.text('#samplerate_popup'), '88.2 kHz')],
  ['cpp2js_update_samplerate', { samplerate: 32000 },   // a rate the list does not offer is added
    async (h) => assert.equal(await h.text('#samplerate_popup'), '32.0 kHz')],
  ['cpp2js_update_buffer_sizes_list', { buffer_sizes: [{ size: 256 }, { size: 512 }] },
    async (h) => {
      await h.page.click('#buffersize_popup');
      const options = await h.page.$$eval('#kv_popup_list [role=option]', (els) => els.map((e) => e.textContent));
      assert.deepEqual(options, ['256 samples', '512 samples']);
      await h.page.keyboard.press('Escape');
    }],
  ['cpp2js_update_buffersize', { buffersize: 256 },
    async (h) => assert.equal(await h.text('#buffersize_popup'), '256 samples')],
  ['cpp2js_passthrough_mute_changed', { mute_status: true },
    async (h) => assert.equal(await h.attr('#passthrough_mute_button', 'aria-pressed'), 'true')],
  ['cpp2js_keycommand_changed', { control_id: 'keycommand_aux_input_2_button', keycommand: 'Ctrl + Shift + M' },
    async (h) => assert.equal(await h.text('#keycommand_aux_input_2_button'), 'Ctrl + Shift + M')],
];

// The personal HRTF set: the button asks the native side to choose a file; while the file is
// checked the button says so and sends nothing more (keeping the focus); the outcome shows the
// set in use or why the file was refused, and is announced.
test('personal HRTF set: choosing, checking, the set in use and a refusal', async () => {
  const h = await openPage('settings.html', { ...STARTUP, personal_hrtf: { set_name: '', checking: false, error: '' } });
  await loaded(h);
  assert.equal(await h.text('#personal_hrtf_name'), 'none');
  assert.equal(await h.page.isHidden('#personal_hrtf_error'), true);
  await h.page.click('#personal_hrtf_button');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: 'personal_hrtf_button' }]);

  await h.clearSent();
  await h.call('cpp2js_personal_hrtf_changed', { set_name: '', checking: true, error: '' });
  assert.equal(await h.text('#personal_hrtf_button'), 'Checking…');
  assert.equal(await h.attr('#personal_hrtf_button', 'aria-disabled'), 'true');
  await h.page.click('#personal_hrtf_button', { force: true });  // aria-disabled: the user can still press it
  await h.page.keyboard.press('Enter');
  assert.deepEqual(await h.sent(), []);
  assert.equal(await h.focusedId(), 'personal_hrtf_button');

  const refusal = 'cannot use the SOFA file /home/me/notes.txt: not a SOFA (HDF5) file or a damaged one';
  await h.call('cpp2js_personal_hrtf_changed', { set_name: '', checking: false, error: refusal });
  assert.equal(await h.text('#personal_hrtf_button'), 'Personal HRTF set…');
  assert.equal(await h.attr('#personal_hrtf_button', 'aria-disabled'), 'false');
  assert.equal(await h.text('#personal_hrtf_error'), refusal);
  assert.equal(await h.text('#personal_hrtf_name'), 'none');
  await h.page.waitForFunction((t) => document.getElementById('kv_announce').textContent.includes(t), 'not used');

  await h.call('cpp2js_personal_hrtf_changed', { set_name: '', checking: true, error: '' });
  await h.call('cpp2js_personal_hrtf_changed', { set_name: 'subject 12.sofa', checking: false, error: '' });
  assert.equal(await h.text('#personal_hrtf_name'), 'subject 12.sofa');
  assert.equal(await h.page.isHidden('#personal_hrtf_error'), true);
  await h.page.waitForFunction(() => document.getElementById('kv_announce').textContent === 'Personal HRTF set: subject 12.sofa');
  // A malformed outcome changes nothing.
  await h.call('cpp2js_personal_hrtf_changed', { set_name: 7, checking: 'no', error: null });
  assert.equal(await h.text('#personal_hrtf_name'), 'subject 12.sofa');
  assert.deepEqual(h.errors, []);
  await h.close();

  // The set in use when the page opens comes with the start-up object.
  const reopened = await openPage('settings.html', { ...STARTUP, personal_hrtf: { set_name: 'KEMAR.sofa', checking: false, error: '' } });
  assert.equal(await reopened.text('#personal_hrtf_name'), 'KEMAR.sofa');
  await reopened.close();
});

// The headphone compensation: the file's name and preamp, the switch, choosing and clearing, and
// a refusal's reason, all as the native side reports them.
test('headphone EQ: the file in force, its preamp, a refusal and the buttons', async () => {
  const eq = (file_name, preamp_db, on, error) => ({ file_name, path: file_name ? '/home/u/eq/' + file_name : '', preamp_db, on, error });
  const h = await openPage('settings.html', { ...STARTUP, headphone_eq: eq('', 0, true, '') });
  await loaded(h);
  assert.equal(await h.text('#headphone_eq_name'), 'none');
  assert.equal(await h.text('#headphone_eq_preamp'), '');
  assert.equal(await h.page.isDisabled('#headphone_eq_clear_button'), true);
  assert.equal(await h.page.isHidden('#headphone_eq_error'), true);

  const states = [
    [eq('HD 600.txt', -6.24, true, ''), 'HD 600.txt', 'Preamp -6.2 dB', 'true', 'On', null],
    [eq('HD 600.txt', -6.24, false, ''), 'HD 600.txt', 'Preamp -6.2 dB', 'false', 'Off', null],
    [eq('flat.txt', -0.01, true, ''), 'flat.txt', 'Preamp 0.0 dB', 'true', 'On', null],
    [eq('flat.txt', 0, true, 'broken.txt: line 4: Q must be above 0'), 'flat.txt', 'Preamp 0.0 dB', 'true', 'On',
      'broken.txt: line 4: Q must be above 0'],
    [eq('', 0, true, ''), 'none', '', 'true', 'On', null],
  ];
  for (const [status, name, preamp, pressed, switchText, error] of states) {
    await h.call('cpp2js_headphone_eq_changed', status);
    assert.equal(await h.text('#headphone_eq_name'), name);
    assert.equal(await h.text('#headphone_eq_preamp'), preamp);
    assert.equal(await h.attr('#headphone_eq_switch', 'aria-pressed'), pressed);
    assert.equal(await h.text('#headphone_eq_switch'), switchText);
    assert.equal(await h.page.isHidden('#headphone_eq_error'), error === null);
    if (error) assert.equal(await h.text('#headphone_eq_error'), error);
    assert.equal(await h.attr('#headphone_eq_status', 'title'), status.path);
  }

  // A refusal under a file in force, as the user sees it, without scrolling.
  await h.call('cpp2js_headphone_eq_changed', eq('HD 600.txt', -6.24, true, 'broken.txt: line 4: Q must be above 0'));
  assert.equal(await h.page.evaluate(() => { const m = document.querySelector('main'); return m.scrollHeight <= m.clientHeight; }), true);
  await h.screenshot('settings-headphone-eq-refused@1x.png');

  // A status the page cannot read leaves the shown one alone.
  await h.call('cpp2js_headphone_eq_changed', eq('HD 600.txt', -6.2, true, ''));
  await h.call('cpp2js_headphone_eq_changed', { file_name: 3, path: '', preamp_db: 'x', on: 1, error: null });
  assert.equal(await h.text('#headphone_eq_name'), 'HD 600.txt');

  await h.clearSent();
  await h.page.click('#headphone_eq_button');
  await h.page.click('#headphone_eq_switch');
  await h.page.click('#headphone_eq_clear_button');
  assert.deepEqual(await h.sent(), ['headphone_eq_button', 'headphone_eq_switch', 'headphone_eq_clear_button']
    .map((id) => ({ message_type: 'js2cpp_on_click', control_id: id })));

  // The file in force when the page opens comes with the start-up object.
  const reopened = await openPage('settings.html', { ...STARTUP, headphone_eq: eq('K371.txt', -3.5, false, '') });
  assert.equal(await reopened.text('#headphone_eq_name'), 'K371.txt');
  assert.equal(await reopened.text('#headphone_eq_preamp'), 'Preamp -3.5 dB');
  assert.equal(await reopened.attr('#headphone_eq_switch', 'aria-pressed'), 'false');
  assert.deepEqual(h.errors, []);
  await reopened.close();
  await h.close();
});

test('latency beside the buffer size, one decimal in milliseconds', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  assert.equal(await h.text('#latency_text'), 'Latency –');
  for (const [arg, text] of [
    [{ frames: 768, ms: 16 }, 'Latency 16.0 ms'],
    [{ frames: 1000, ms: 1000 * 1000 / 44100 }, 'Latency 22.7 ms'],
    [{ frames: 0, ms: 0 }, 'Latency –'],
    [{ frames: 'x', ms: 3 }, 'Latency –'],
  ]) {
    await h.call('cpp2js_latency_changed', arg);
    assert.equal(await h.text('#latency_text'), text);
  }
  await h.close();
});

test('each native call updates what the user sees', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  for (const [name, arg, check] of CALLS) {
    await h.call(name, arg);
    await check(h);
  }
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('keyboard only: choose devices, browsing a list sends nothing until Enter', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  const k = h.page.keyboard;
  await h.tabTo('input_device_popup');
  await focusRingVisible(h);
  await k.press('ArrowDown');                      // opens on the chosen entry (USB Interface)
  assert.equal(await h.attr('#input_device_popup', 'aria-expanded'), 'true');
  await k.press('ArrowUp');
  await k.press('ArrowUp');
  assert.deepEqual(await h.sent(), []);
  await k.press('Escape');                         // closes without a change
  assert.equal(await h.attr('#input_device_popup', 'aria-expanded'), 'false');
  assert.deepEqual(await h.sent(), []);
  await k.press('Enter');
  await k.press('ArrowUp');
  await k.press('Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_popup', value: 7, control_id: 'input_device_popup' }]);
  assert.equal(await h.text('#input_device_popup'), 'Sonovane Link');

  await h.clearSent();
  await h.tabTo('render_device_popup');
  await k.press('Space');
  await k.press('End');
  await k.press('Space');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_popup', value: 13, control_id: 'render_device_popup' }]);
  await h.clearSent();
  await h.tabTo('in_Lss');
  await k.press('ArrowDown');
  await k.press('Home');
  await k.press('Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_channel_selected', value: -1, control_id: 'in_Lss' }]);
  await h.close();
});

test('keyboard only: assign a key command, then OK; Escape cancels', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  const k = h.page.keyboard;
  await h.tabTo('keycommand_aux_input_1_button');
  await focusRingVisible(h);
  await k.press('Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: 'keycommand_aux_input_1_button' }]);
  assert.equal(await h.text('#keycommand_aux_input_1_button'), 'Press keys…');
  assert.equal(await h.attr('#keycommand_aux_input_1_button', 'aria-pressed'), 'true');
  // The native window takes the key press and reports the new text; that ends assign mode.
  await k.press('Control+Shift+KeyM');
  await h.call('cpp2js_keycommand_changed', { control_id: 'keycommand_aux_input_1_button', keycommand: 'Ctrl + Shift + M' });
  assert.equal(await h.text('#keycommand_aux_input_1_button'), 'Ctrl + Shift + M');
  assert.deepEqual((await h.sent()).slice(1), [{ message_type: 'js2cpp_on_click', control_id: 'keycommand_disable' }]);

  // Leaving the field while waiting for a key also ends assign mode.
  await h.clearSent();
  await h.tabTo('keycommand_main_input_button', 10, 'Shift+Tab');
  await k.press('Space');
  await k.press('Tab');
  assert.deepEqual(await h.sent(), [
    { message_type: 'js2cpp_on_click', control_id: 'keycommand_main_input_button' },
    { message_type: 'js2cpp_on_click', control_id: 'keycommand_disable' },
  ]);

  await h.clearSent();
  await h.tabTo('ok_button');
  await focusRingVisible(h);
  await k.press('Enter');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: 'ok_button' }]);

  await h.clearSent();
  await h.tabTo('aux_name_1');
  await k.press('Escape');
  await h.tabTo('passthrough_mute_button');
  await k.press('Escape');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_click', control_id: 'cancel_button' }]);
  await h.close();
});

test('malformed native calls are ignored and the page keeps working', async () => {
  const h = await openPage('settings.html', STARTUP);
  await loaded(h);
  const names = await survivesMalformedCalls(h);
  assert.ok(names.length >= 13);
  await h.clearSent();
  await choose(h, 'samplerate_popup', '96.0 kHz');
  assert.deepEqual(await h.sent(), [{ message_type: 'js2cpp_on_popup', value: 96000, control_id: 'samplerate_popup' }]);
  await h.close();
});
