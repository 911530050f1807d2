// The standalone application's main page: input choice, mutes and gains, rendering profile
// and mode, head tracker, per-channel solo and mute around the native meters.
'use strict';

(function () {
  var $ = kv.$;
  var startup = kv.startup();
  var METER_H_OFFSET_PT = 20;   // the controller places the meter view this far right of "left"
  var GAIN_MIN_DB = -120, GAIN_MAX_DB = 20;
  var CHANNEL_NAMES = ['L', 'R', 'C', 'LFE', 'LSS', 'RSS', 'LRS', 'RRS', 'LTF', 'RTF', 'LTR', 'RTR'];
  var DEFAULT_AUX_NAMES = ['Aux Input 1', 'Aux Input 2'];

  // Input index as the engine counts it: 0 first aux, 1 second aux, 2 main.
  var INPUTS = [
    { button: 'aux_input_button_1', mute: 'aux_input_mute_1', gain: 'aux_input_gain_1', name: 'aux_input_name_1', startupGain: 'aux_input_gain_db_1' },
    { button: 'aux_input_button_2', mute: 'aux_input_mute_2', gain: 'aux_input_gain_2', name: 'aux_input_name_2', startupGain: 'aux_input_gain_db_2' },
    { button: 'main_input_button', mute: 'main_input_mute', gain: 'main_input_gain', name: 'main_input_name', startupGain: 'main_input_gain_db' }
  ];
  var sliders = {};
  var auxNames = DEFAULT_AUX_NAMES.slice();

  kv.applyContextMenuPolicy(startup);
  $('version_label').textContent = startup.plugin_version ? 'v' + startup.plugin_version : '';

  function inputIndexOf(field, id) {
    for (var i = 0; i < INPUTS.length; i++) if (INPUTS[i][field] === id) return i;
    return -1;
  }

  // The engine does not echo a click on an input button, so the page shows the choice itself.
  function showInputMode(index) {
    INPUTS.forEach(function (inp, i) { kv.setPressed($(inp.button), i === index); });
  }

  function inputLabel(i) { return i === 2 ? 'Main input' : auxNames[i]; }

  INPUTS.forEach(function (inp, i) {
    $(inp.button).addEventListener('click', function () {
      showInputMode(i);
      kv.click(inp.button);
    });
    $(inp.mute).addEventListener('click', function () { kv.click(inp.mute); });
    var initial = typeof startup[inp.startupGain] === 'number' ? startup[inp.startupGain] : 0;
    sliders[inp.gain] = kv.gainSlider($(inp.gain), {
      min: GAIN_MIN_DB, max: GAIN_MAX_DB, value: initial, valueEl: $(inp.gain + '_value'),
      onInput: function (db) { kv.post('js2cpp_input_gain', { val_db: db, control_id: inp.gain }); },
      onTouch: function (touched) { kv.post('js2cpp_param_touch', { is_touched: touched }); },
      hidePointer: true
    });
  });
  showInputMode(2);

  $('btn_headtracker').addEventListener('click', function () { kv.click('btn_headtracker'); });
  $('settings_button').addEventListener('click', function () { kv.click('settings_button'); });

  var profile = kv.profileGroup($('profile_group'));
  var mode = kv.modeGroup($('mode_group'));
  mode.set(startup.ht_writable, startup.hrtf_writable, startup.head_tracking_on, !!startup.hrtf_on);

  var strip = kv.meterStrip($('meter_area'), {
    hOffsetPt: METER_H_OFFSET_PT,
    names: CHANNEL_NAMES,
    soloMute: startup.solo_mute,
    onSoloMute: function (solos, mutes) { kv.post('js2cpp_solo_mute', { solos: solos, mutes: mutes }); }
  });

  function reportMeterLocation() {
    var at = kv.pagePosition($('meter_area'));
    kv.post('js2cpp_meter_location', { top: at.top, left: at.left });
  }

  // ---- native -> page -----------------------------------------------------------------------
  kv.expose('cpp2js_gain_db_changed', function (a) {
    var s = sliders[a.control_id];
    if (s) s.set(a.input_gain_db);
  });
  kv.expose('cpp2js_input_mute_changed', function (a) {
    var i = inputIndexOf('mute', a.control_id);
    if (i < 0 || typeof a.mute_status !== 'boolean') return;
    kv.setPressed($(INPUTS[i].mute), kv.bool(a.mute_status));
  });
  kv.expose('cpp2js_input_mode_changed', function (a) {
    var i = inputIndexOf('button', a.control_id);
    if (i < 0) return;
    showInputMode(i);
    kv.announce(inputLabel(i) + ' selected');
  });
  kv.expose('cpp2js_aux_name_changed', function (a) {
    var i = inputIndexOf('button', a.control_id);
    if (i < 0 || i > 1 || typeof a.aux_name !== 'string') return;
    auxNames[i] = a.aux_name;
    $(INPUTS[i].name).textContent = a.aux_name;
    $(INPUTS[i].mute).setAttribute('aria-label', 'Mute ' + a.aux_name);
    $(INPUTS[i].gain).setAttribute('aria-label', a.aux_name + ' gain');
  });
  kv.expose('cpp2js_headtracking_changed', function (a) {
    if (typeof a.headtracking_status !== 'boolean') return;
    kv.setPressed($('btn_headtracker'), kv.bool(a.headtracking_status));
  });
  kv.expose('cpp2js_headtracking_device_changed', function (a) {
    $('ht_device').textContent = typeof a.control_id === 'string' ? a.control_id : '';
  });
  kv.expose('cpp2js_hrtf_availability_changed', function (a) {
    if (!kv.hasBools(a, ['ht_available', 'hrtf_available', 'ht_on', 'hrtf_on'])) return;
    mode.set(a.ht_available, a.hrtf_available, a.ht_on, a.hrtf_on);
  });
  kv.expose('cpp2js_sm_solo_mute_changed', function (a) { strip.setSoloMute(a.solos, a.mutes); });
  kv.expose('cpp2js_rendering_profile_changed', function (a) { profile.set(a.profile_index); });
  kv.expose('cpp2js_au_channels_changed', function (a) {
    var names = a.layout && a.layout.au_channels;
    if (!Array.isArray(names) || !names.length) return;
    if (strip.setNames(names.map(String))) reportMeterLocation();
  });

  window.addEventListener('resize', reportMeterLocation);
  kv.post('js2cpp_page_loaded', {});
  reportMeterLocation();
})();
