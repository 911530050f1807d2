// The standalone application's settings page: devices, sample rate and buffer size, channel
// mappings of the three device roles, auxiliary input names, key commands, the personal HRTF
// set, the headphone compensation, OK and Cancel.
'use strict';

(function () {
  var $ = kv.$;
  var startup = kv.startup();
  var BED = ['L', 'R', 'C', 'LFE', 'Lss', 'Rss', 'Lrs', 'Rrs', 'Ltf', 'Rtf', 'Ltr', 'Rtr'];
  var DEFAULT_AUX_NAMES = ['Aux Input 1', 'Aux Input 2'];
  var SAMPLE_RATES = [44100, 48000, 88200, 96000, 176400, 192000];
  var NO_CHANNEL = -1;

  kv.applyContextMenuPolicy(startup);

  function khz(rate) {
    var text = String(rate / 1000);
    return (text.indexOf('.') < 0 ? text + '.0' : text) + ' kHz';
  }

  // ---- devices, sample rate, buffer size ------------------------------------------------------
  var DEVICE_POPUPS = {
    audio_input_device_name: 'input_device_popup',
    render_audio_device_name: 'render_device_popup',
    copy_audio_input_name: 'copy_input_device_popup'
  };
  var popups = {};
  function valuePopup(id, labelFor) {
    popups[id] = kv.popup($(id), {
      labelFor: labelFor,
      empty: '—',
      onSelect: function (value) { kv.post('js2cpp_on_popup', { value: value, control_id: id }); }
    });
    return popups[id];
  }
  ['input_device_popup', 'render_device_popup', 'copy_input_device_popup'].forEach(function (id) {
    valuePopup(id, function (v) { return v === 0 ? 'None' : 'Device ' + v; });
    popups[id].setOptions([{ value: 0, label: 'None' }]);
    popups[id].setValue(0);
  });
  valuePopup('samplerate_popup', khz);
  popups.samplerate_popup.setOptions(SAMPLE_RATES.map(function (r) { return { value: r, label: khz(r) }; }));
  valuePopup('buffersize_popup', function (v) { return v + ' samples'; });

  function showDeviceWarning() {
    var texts = [];
    Object.keys(DEVICE_POPUPS).forEach(function (k) {
      var p = popups[DEVICE_POPUPS[k]];
      p.options.forEach(function (o) { if (o.danger && o.value === p.value) texts.push(o.label); });
    });
    var w = $('device_warning');
    w.hidden = texts.length === 0;
    w.textContent = texts.length ? 'Not playing: ' + texts.join('; ') : '';
  }

  // ---- channel mappings -------------------------------------------------------------------------
  // One pop-up per mapped slot; its choices are the channels of the device in that role.
  function buildMapCells(container, ids, names) {
    ids.forEach(function (id, i) {
      var cell = document.createElement('div');
      cell.className = 'map-cell';
      var label = document.createElement('label');
      label.id = id + '_label';
      label.textContent = names[i];
      var button = document.createElement('button');
      button.type = 'button';
      button.id = id;
      cell.appendChild(label);
      cell.appendChild(button);
      container.appendChild(cell);
    });
  }
  var ROLES = {
    input: { ids: BED.map(function (n) { return 'in_' + n; }).concat(['in_Ch13', 'in_Ch14', 'in_Ch15', 'in_Ch16']), channels: 0, what: 'input' },
    copy: { ids: BED.map(function (n) { return 'copy_' + n; }), channels: 0, what: 'copy output' },
    render: { ids: ['out_L', 'out_R'], channels: 0, what: 'output' }
  };
  buildMapCells($('input_map'), ROLES.input.ids.slice(0, 12), BED);
  buildMapCells($('copy_map'), ROLES.copy.ids, BED);
  buildMapCells($('output_map'), ROLES.render.ids, ['Left', 'Right']);

  Object.keys(ROLES).forEach(function (roleName) {
    var role = ROLES[roleName];
    role.ids.forEach(function (id) {
      var el = $(id);
      el.setAttribute('aria-labelledby', id + '_label ' + id);
      el.setAttribute('aria-description', role.what + ' channel');
      popups[id] = kv.popup(el, {
        labelFor: function (v) { return v === NO_CHANNEL ? '–' : String(v + 1); },
        onSelect: function (value) { kv.post('js2cpp_channel_selected', { value: value, control_id: id }); }
      });
      popups[id].setValue(NO_CHANNEL);
    });
    setChannelCount(roleName, 0);
  });

  function setChannelCount(roleName, count) {
    var role = ROLES[roleName];
    role.channels = count;
    var options = [{ value: NO_CHANNEL, label: '–' }];
    for (var c = 0; c < count; c++) options.push({ value: c, label: String(c + 1) });
    role.ids.forEach(function (id) {
      popups[id].setOptions(options);
      $(id).disabled = count === 0;
    });
  }
  function setMapping(roleName, mapping) {
    if (!Array.isArray(mapping)) return;
    ROLES[roleName].ids.forEach(function (id, i) {
      var v = mapping[i];
      popups[id].setValue(typeof v === 'number' && v >= 0 ? v : NO_CHANNEL);
    });
  }

  // ---- auxiliary input names --------------------------------------------------------------------
  var auxSent = [startup.input_aux_name_1, startup.input_aux_name_2].map(function (n, i) {
    return typeof n === 'string' ? n : DEFAULT_AUX_NAMES[i];
  });
  function showAuxNames() {
    ['aux_name_1', 'aux_name_2'].forEach(function (id, i) { $(id).value = auxSent[i]; });
    $('in_Ch13_label').textContent = auxSent[0] + ' L';
    $('in_Ch14_label').textContent = auxSent[0] + ' R';
    $('in_Ch15_label').textContent = auxSent[1] + ' L';
    $('in_Ch16_label').textContent = auxSent[1] + ' R';
  }
  // An emptied name falls back to the default name rather than leaving a blank button.
  function commitAuxName(i) {
    var field = $('aux_name_' + (i + 1));
    var name = field.value.trim() || DEFAULT_AUX_NAMES[i];
    if (name !== auxSent[i]) {
      auxSent[i] = name;
      kv.post('js2cpp_aux_name_set', { aux_index: i, aux_name: name });
    }
    showAuxNames();
  }
  [0, 1].forEach(function (i) {
    var field = $('aux_name_' + (i + 1));
    field.addEventListener('change', function () { commitAuxName(i); });
    field.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); commitAuxName(i); }
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); showAuxNames(); }
    });
  });
  // The engine restores the default names on these resets without telling this page.
  function auxNamesReset() { auxSent = DEFAULT_AUX_NAMES.slice(); showAuxNames(); }
  showAuxNames();

  // ---- key commands ----------------------------------------------------------------------------
  // Activating a field puts the engine in assign mode for that slot; the native window takes the
  // next key press and answers with the new text, which ends assign mode here. Leaving the field
  // or Escape ends it too.
  var KEY_IDS = ['keycommand_aux_input_1_button', 'keycommand_aux_input_2_button', 'keycommand_main_input_button'];
  var KEY_LABELS = ['Aux input 1', 'Aux input 2', 'Main input'];
  var keyTexts = {};
  var assigning = null;
  KEY_IDS.forEach(function (id) { keyTexts[id] = 'Press to assign'; });
  function renderKeys() {
    KEY_IDS.forEach(function (id) {
      var el = $(id), on = assigning === id;
      el.textContent = on ? 'Press keys…' : keyTexts[id];
      el.classList.toggle('assigning', on);
      el.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
  }
  function leaveAssign() {
    if (assigning === null) return;
    assigning = null;
    kv.click('keycommand_disable');
    renderKeys();
  }
  KEY_IDS.forEach(function (id) {
    var el = $(id);
    el.addEventListener('click', function () {
      if (assigning === id) { leaveAssign(); return; }
      assigning = id;
      kv.click(id);
      renderKeys();
    });
    el.addEventListener('blur', function () { if (assigning === id) leaveAssign(); });
    el.addEventListener('keydown', function (e) {
      if (assigning !== id) return;
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); leaveAssign(); return; }
      if (e.key !== 'Tab') e.preventDefault();
    });
  });
  renderKeys();

  // ---- personal HRTF set ------------------------------------------------------------------------
  // The button opens the native file chooser; the native side checks the chosen file away from
  // the page and answers with the set in force, whether a check runs, and why a file was refused.
  // Takes effect at once: OK and Cancel concern the settings above, not an installed set.
  var personalHrtf = { set_name: '', checking: false, error: '' };
  function showPersonalHrtf() {
    var button = $('personal_hrtf_button');
    // aria-disabled rather than disabled: the button keeps the focus while the check runs.
    button.setAttribute('aria-disabled', personalHrtf.checking ? 'true' : 'false');
    button.setAttribute('aria-busy', personalHrtf.checking ? 'true' : 'false');
    button.textContent = personalHrtf.checking ? 'Checking…' : 'Personal HRTF set…';
    $('personal_hrtf_name').textContent = personalHrtf.set_name || 'none';
    var error = $('personal_hrtf_error');
    error.hidden = personalHrtf.error === '';
    error.textContent = personalHrtf.error;
  }
  function takePersonalHrtf(a) {
    if (typeof a.set_name !== 'string' || typeof a.checking !== 'boolean' || typeof a.error !== 'string') return;
    var wasChecking = personalHrtf.checking;
    personalHrtf = { set_name: a.set_name, checking: a.checking, error: a.error };
    showPersonalHrtf();
    if (!wasChecking || a.checking) return;
    kv.announce(a.error ? 'Personal HRTF set not used: ' + a.error : 'Personal HRTF set: ' + (a.set_name || 'none'));
  }
  if (startup.personal_hrtf && typeof startup.personal_hrtf === 'object') takePersonalHrtf(startup.personal_hrtf);
  showPersonalHrtf();
  $('personal_hrtf_button').addEventListener('click', function () {
    if (!personalHrtf.checking) kv.click('personal_hrtf_button');
  });

  // ---- headphone compensation ------------------------------------------------------------------
  // The native side reads the chosen file and answers with the compensation in force; a refused
  // file leaves the previous one in force and says why. Takes effect at once, like the personal set.
  var headphoneEq = { file_name: '', path: '', preamp_db: 0, on: true, error: '' };
  function preampText(db) {
    var text = (Math.round(db * 10) / 10).toFixed(1);
    return 'Preamp ' + (text === '-0.0' ? '0.0' : text) + ' dB';
  }
  function showHeadphoneEq() {
    var none = headphoneEq.file_name === '';
    $('headphone_eq_name').textContent = none ? 'none' : headphoneEq.file_name;
    $('headphone_eq_status').title = headphoneEq.path;
    $('headphone_eq_preamp').textContent = none ? '' : preampText(headphoneEq.preamp_db);
    kv.setPressed($('headphone_eq_switch'), headphoneEq.on);
    $('headphone_eq_switch').textContent = headphoneEq.on ? 'On' : 'Off';
    $('headphone_eq_clear_button').disabled = none;
    var error = $('headphone_eq_error');
    error.hidden = headphoneEq.error === '';
    error.textContent = headphoneEq.error;
  }
  function takeHeadphoneEq(a) {
    if (!a || typeof a.file_name !== 'string' || typeof a.path !== 'string' || typeof a.preamp_db !== 'number' ||
        !isFinite(a.preamp_db) || typeof a.on !== 'boolean' || typeof a.error !== 'string') return;
    var before = headphoneEq;
    headphoneEq = { file_name: a.file_name, path: a.path, preamp_db: a.preamp_db, on: a.on, error: a.error };
    showHeadphoneEq();
    if (a.error && a.error !== before.error) kv.announce('Headphone EQ not used: ' + a.error);
    else if (a.path !== before.path) kv.announce('Headphone EQ: ' + (a.file_name || 'none'));
  }
  if (startup.headphone_eq && typeof startup.headphone_eq === 'object') takeHeadphoneEq(startup.headphone_eq);
  showHeadphoneEq();
  ['headphone_eq_button', 'headphone_eq_switch', 'headphone_eq_clear_button'].forEach(function (id) {
    $(id).addEventListener('click', function () { kv.click(id); });
  });

  // ---- latency -----------------------------------------------------------------------------------
  function takeLatency(a) {
    if (!a || typeof a.frames !== 'number' || typeof a.ms !== 'number' || !isFinite(a.ms)) return;
    $('latency_text').textContent = a.frames > 0 && a.ms > 0 ? 'Latency ' + a.ms.toFixed(1) + ' ms' : 'Latency –';
  }

  // ---- buttons ----------------------------------------------------------------------------------
  $('passthrough_mute_button').addEventListener('click', function () { kv.click('passthrough_mute_button'); });
  $('keycommands_reset_button').addEventListener('click', function () { leaveAssign(); kv.click('keycommands_reset_button'); });
  $('input_device_channel_reset_button').addEventListener('click', function () {
    kv.click('input_device_channel_reset_button');
    auxNamesReset();
  });
  $('copy_input_device_channel_reset_button').addEventListener('click', function () { kv.click('copy_input_device_channel_reset_button'); });
  $('render_device_channel_reset_button').addEventListener('click', function () { kv.click('render_device_channel_reset_button'); });
  $('reset_all_button').addEventListener('click', function () {
    leaveAssign();
    kv.click('reset_all_button');
    auxNamesReset();
  });
  // A name being typed is kept: it is sent before the window closes.
  function finish(id) {
    leaveAssign();
    if (id === 'ok_button') { commitAuxName(0); commitAuxName(1); }
    kv.click(id);
  }
  $('ok_button').addEventListener('click', function () { finish('ok_button'); });
  $('cancel_button').addEventListener('click', function () { finish('cancel_button'); });
  // Escape anywhere else cancels the dialog, as in any settings dialog.
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && !e.defaultPrevented && assigning === null) { e.preventDefault(); finish('cancel_button'); }
  });

  // ---- native -> page ---------------------------------------------------------------------------
  kv.expose('cpp2js_update_devices_list', function (a) {
    var id = DEVICE_POPUPS[a.device_element_name];
    if (!id || !Array.isArray(a.devices)) return;
    popups[id].setOptions(a.devices.map(function (d) {
      return { value: Number(d.device_id), label: String(d.device_name), danger: /^#ff0000$/i.test(d.color || '') };
    }));
    if (typeof a.selected_device === 'number') popups[id].setValue(a.selected_device);
    showDeviceWarning();
  });
  function selectedDevice(popupId, roleName) {
    return function (a) {
      if (typeof a.selected_device === 'number') popups[popupId].setValue(a.selected_device);
      setChannelCount(roleName, typeof a.channels_num === 'number' ? Math.max(0, a.channels_num) : 0);
      showDeviceWarning();
    };
  }
  kv.expose('cpp2js_update_input_device', selectedDevice('input_device_popup', 'input'));
  kv.expose('cpp2js_update_copy_input_device', selectedDevice('copy_input_device_popup', 'copy'));
  kv.expose('cpp2js_update_render_device', selectedDevice('render_device_popup', 'render'));
  kv.expose('cpp2js_input_channel_mapping_changed', function (a) { setMapping('input', a.channel_mapping); });
  kv.expose('cpp2js_copy_input_channel_mapping_changed', function (a) { setMapping('copy', a.channel_mapping); });
  kv.expose('cpp2js_render_channel_mapping_changed', function (a) { setMapping('render', a.channel_mapping); });
  kv.expose('cpp2js_update_samplerate', function (a) {
    if (typeof a.samplerate !== 'number') return;
    var rate = Math.round(a.samplerate);
    var p = popups.samplerate_popup;
    if (!p.options.some(function (o) { return o.value === rate; })) {
      p.setOptions(p.options.concat([{ value: rate, label: khz(rate) }]).sort(function (x, y) { return x.value - y.value; }));
    }
    p.setValue(rate);
  });
  kv.expose('cpp2js_update_buffer_sizes_list', function (a) {
    if (!Array.isArray(a.buffer_sizes)) return;
    popups.buffersize_popup.setOptions(a.buffer_sizes.filter(function (b) { return b && typeof b.size === 'number'; })
      .map(function (b) { return { value: b.size, label: b.size + ' samples' }; }));
  });
  kv.expose('cpp2js_update_buffersize', function (a) {
    if (typeof a.buffersize === 'number') popups.buffersize_popup.setValue(a.buffersize);
  });
  kv.expose('cpp2js_passthrough_mute_changed', function (a) {
    if (typeof a.mute_status !== 'boolean') return;
    kv.setPressed($('passthrough_mute_button'), kv.bool(a.mute_status));
  });
  kv.expose('cpp2js_keycommand_changed', function (a) {
    var i = KEY_IDS.indexOf(a.control_id);
    if (i < 0 || typeof a.keycommand !== 'string') return;
    keyTexts[a.control_id] = a.keycommand;
    if (assigning === a.control_id) {
      leaveAssign();
      kv.announce(KEY_LABELS[i] + ': ' + a.keycommand);
    }
    renderKeys();
  });
  kv.expose('cpp2js_aux_name_changed', function (a) {
    var i = ['aux_input_button_1', 'aux_input_button_2'].indexOf(a.control_id);
    if (i < 0 || typeof a.aux_name !== 'string') return;
    auxSent[i] = a.aux_name;
    showAuxNames();
  });

  kv.expose('cpp2js_personal_hrtf_changed', takePersonalHrtf);
  kv.expose('cpp2js_headphone_eq_changed', takeHeadphoneEq);
  kv.expose('cpp2js_latency_changed', takeLatency);

  kv.post('js2cpp_settings_loaded', {});
})();
