// The plug-in editor's page: rendering profile and mode, input gain (with host automation
// gestures), the host channels over the input waveform with their routing to renderer
// channels and the input solo, and per-channel solo and mute around the native meters.
'use strict';

(function () {
  var $ = kv.$;
  var startup = kv.startup();
  var METER_H_OFFSET_PT = 18;   // the editor places the meter stripes this far right of "left"
  // The native waveform lanes start 19 pt into the meter view and repeat every 38 pt, 37 wide;
  // each is drawn from the view's top down, one point per history pixel (56 pt), over the
  // page's lane boxes (.lane in main.html), which the page keeps free of controls.
  var LANE_X0_PT = 19, LANE_STEP_PT = 38;
  var GAIN_MIN_DB = -120, GAIN_MAX_DB = 20;
  var GAIN_PARAM_ID = 'input_gain';

  kv.applyContextMenuPolicy(startup);
  $('version_label').textContent = startup.plugin_version ? 'v' + startup.plugin_version : '';

  var profile = kv.profileGroup($('profile_group'));
  var mode = kv.modeGroup($('mode_group'));
  mode.set(startup.ht_writable, startup.hrtf_writable, startup.head_tracking_on, !!startup.hrtf_on);

  var gain = kv.gainSlider($('input_gain'), {
    min: GAIN_MIN_DB, max: GAIN_MAX_DB,
    value: typeof startup.input_gain_db === 'number' ? startup.input_gain_db : 0,
    valueEl: $('input_gain_value'),
    touchOnKeys: true,
    onInput: function (db) { kv.post('js2cpp_input_gain', { val_db: db }); },
    onTouch: function (touched) { kv.post('js2cpp_param_touch', { is_touched: touched, param_id: GAIN_PARAM_ID }); }
  });

  // ---- channels -----------------------------------------------------------------------------
  // names: renderer channels in the mixer's order (meter rows, solo/mute matrix).
  // order[j]: the renderer channel fed by the host channel at DAW position j (lane j).
  var names = Array.isArray(startup.input_channel_names) ? startup.input_channel_names.map(String) : [];
  if (!names.length && typeof startup.num_input_channels === 'number') {
    for (var c = 0; c < startup.num_input_channels; c++) names.push(String(c + 1));
  }
  var defaultOrder = identity(names.length);
  var order = defaultOrder.slice();
  var inputSolo = typeof startup.input_solo_ch === 'number' ? startup.input_solo_ch : -1;
  var lanes = [];

  function identity(n) { var a = []; for (var i = 0; i < n; i++) a.push(i); return a; }
  function validOrder(map, n) {
    if (!Array.isArray(map) || map.length !== n) return false;
    var seen = {};
    return map.every(function (v) {
      var ok = Number.isInteger(v) && v >= 0 && v < n && !seen[v];
      seen[v] = true;
      return ok;
    });
  }

  function buildLanes() {
    var area = $('waveform_area');
    area.textContent = '';
    lanes = [];
    var routeCells = [], onlyCells = [];
    names.forEach(function (unused, j) {
      var x = LANE_X0_PT + j * LANE_STEP_PT;
      var lane = document.createElement('div');
      lane.className = 'lane';
      lane.style.left = x + 'px';
      lane.setAttribute('aria-hidden', 'true');
      area.appendChild(lane);

      var route = document.createElement('button');
      route.type = 'button';
      route.id = 'route_' + j;
      route.className = 'route-btn';
      route.style.left = x + 'px';
      area.appendChild(route);
      var popup = kv.popup(route, {
        labelFor: function (v) { return names[v] || '?'; },
        onSelect: function (slot) { moveRoute(j, slot); }
      });

      var only = document.createElement('button');
      only.type = 'button';
      only.id = 'input_solo_' + j;
      only.className = 'only-btn';
      only.style.left = x + 'px';
      only.textContent = 'ONLY';
      only.title = 'Hear only this host channel';
      only.addEventListener('click', function () {
        inputSolo = inputSolo === j ? -1 : j;
        renderLanes();
        kv.post('js2cpp_input_solo', { channel: inputSolo });
      });
      area.appendChild(only);
      lanes.push({ lane: lane, route: route, popup: popup, only: only });
      routeCells.push(route);
      onlyCells.push(only);
    });
    if (routeCells.length) { kv.rovingGrid([routeCells]); kv.rovingGrid([onlyCells]); }
    renderLanes();
  }

  function renderLanes() {
    var options = names.map(function (name, slot) { return { value: slot, label: name }; });
    lanes.forEach(function (l, j) {
      l.popup.setOptions(options);
      l.popup.setValue(order[j]);
      var label = 'Host channel ' + (j + 1) + ' feeds ' + (names[order[j]] || '?');
      l.route.setAttribute('aria-label', label);
      l.route.classList.toggle('moved', order[j] !== defaultOrder[j]);
      l.only.setAttribute('aria-label', 'Hear only host channel ' + (j + 1) + ' (' + (names[order[j]] || '?') + ')');
      kv.setPressed(l.only, inputSolo === j);
      l.lane.classList.toggle('soloed', inputSolo === j);
    });
  }

  // Giving lane j the renderer channel `slot` swaps it with the lane that had it, so the
  // routing stays a permutation.
  function moveRoute(j, slot) {
    var k = order.indexOf(slot);
    if (k < 0 || k === j) return;
    order[k] = order[j];
    order[j] = slot;
    renderLanes();
    kv.post('js2cpp_user_channel_reorder', { map: order.slice() });
  }

  $('user_channel_reorder_reset').addEventListener('click', function () {
    order = defaultOrder.slice();
    renderLanes();
    kv.post('js2cpp_user_channel_reorder', { map: order.slice() });
  });

  var strip = kv.meterStrip($('meter_area'), {
    hOffsetPt: METER_H_OFFSET_PT,
    names: names,
    soloMute: startup.solo_mute,
    onSoloMute: function (solos, mutes) { kv.post('js2cpp_solo_mute', { solos: solos, mutes: mutes }); }
  });

  function reportMeterLocation() {
    var meters = kv.pagePosition($('meter_area'));
    var wave = kv.pagePosition($('waveform_area'));
    kv.post('js2cpp_meter_location', { top: meters.top, left: meters.left, waveform_top: wave.top, waveform_left: wave.left });
  }

  // ---- native -> page -----------------------------------------------------------------------
  kv.expose('cpp2js_hrtf_availability_changed', function (a) {
    if (!kv.hasBools(a, ['ht_available', 'hrtf_available', 'ht_on', 'hrtf_on'])) return;
    mode.set(a.ht_available, a.hrtf_available, a.ht_on, a.hrtf_on);
  });
  kv.expose('cpp2js_sm_solo_mute_changed', function (a) { strip.setSoloMute(a.solos, a.mutes); });
  kv.expose('cpp2js_rendering_profile_changed', function (a) { profile.set(a.profile_index); });
  kv.expose('cpp2js_input_gain_db_changed', function (a) { gain.set(a.input_gain_db); });
  kv.expose('cpp2js_input_solo', function (a) {
    if (typeof a.input_solo_ch !== 'number') return;
    inputSolo = a.input_solo_ch;
    renderLanes();
  });
  kv.expose('cpp2js_au_channels_changed', function (a) {
    var layout = a.layout || {};
    if (!Array.isArray(layout.au_channels)) return;
    var newNames = layout.au_channels.map(String);
    var n = newNames.length;
    var countChanged = n !== names.length;
    names = newNames;
    defaultOrder = validOrder(layout.user_channel_reorder_default, n) ? layout.user_channel_reorder_default.slice() : identity(n);
    order = validOrder(layout.user_channel_reorder, n) ? layout.user_channel_reorder.slice() : defaultOrder.slice();
    if (inputSolo >= n) inputSolo = -1;
    if (countChanged) buildLanes(); else renderLanes();
    if (strip.setNames(names) || countChanged) reportMeterLocation();
  });
  kv.expose('cpp2js_user_channel_reorder', function (a) {
    if (!Array.isArray(a.map)) return;
    order = a.map.length === 0 ? defaultOrder.slice() : (validOrder(a.map, names.length) ? a.map.slice() : order);
    renderLanes();
  });

  buildLanes();
  window.addEventListener('resize', reportMeterLocation);
  kv.post('js2cpp_page_loaded', {});
  reportMeterLocation();
})();
