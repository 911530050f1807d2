// Shared script of the application's pages (classic script: pages load from file://, where
// module scripts are refused). Talks to the native side through the "kv_gateway" message
// handler; native code calls the global cpp2js_* functions each page defines.
'use strict';

var kv = (function () {
  var api = {};

  // Page -> native. Without a gateway (page opened in a plain browser) the message is only logged.
  api.post = function (messageType, fields) {
    var message = Object.assign({ message_type: messageType }, fields || {});
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.kv_gateway) handlers.kv_gateway.postMessage(message);
    else console.log('kv_gateway missing, not sent:', JSON.stringify(message));
  };

  api.click = function (controlId) { api.post('js2cpp_on_click', { control_id: controlId }); };

  // Start-up data published before the page's scripts run; absent when native gave none.
  api.startup = function () {
    return (typeof kv_cpp === 'object' && kv_cpp !== null) ? kv_cpp : {};
  };

  // Defines a native -> page function; a malformed payload is reported, never thrown back.
  api.expose = function (name, fn) {
    window[name] = function (arg) {
      try { return fn(arg || {}); }
      catch (e) { console.error(name + ' failed: ' + e.message); }
    };
  };

  api.$ = function (id) { return document.getElementById(id); };

  api.bool = function (v) { return v === true || v === 1; };

  // True when every named member of `obj` is a boolean (payload check for native calls).
  api.hasBools = function (obj, keys) {
    return keys.every(function (k) { return typeof obj[k] === 'boolean'; });
  };

  api.formatDb = function (db) {
    if (!isFinite(db)) return '-inf dB';
    var text = (Math.round(db * 10) / 10).toFixed(1);
    if (text === '-0.0') text = '0.0';
    return (db > 0.05 ? '+' : '') + text + ' dB';
  };

  // Screen-reader announcements for changes that happen out of sight.
  api.announce = function (text) {
    var region = api.$('kv_announce');
    if (!region) return;
    region.textContent = '';
    setTimeout(function () { region.textContent = text; }, 30);
  };

  // The start-up object says whether the page may show its own context menu.
  api.applyContextMenuPolicy = function (startup) {
    if (startup.allow_context_menu === true) return;
    document.addEventListener('contextmenu', function (e) { e.preventDefault(); });
  };

  // Top-left of an element in page coordinates (CSS px = web-view points).
  api.pagePosition = function (el) {
    var r = el.getBoundingClientRect();
    return { left: r.left + window.scrollX, top: r.top + window.scrollY };
  };

  // ---- toggle buttons whose state the engine owns (aria-pressed) -----------------------------
  api.setPressed = function (el, on) {
    el.setAttribute('aria-pressed', on ? 'true' : 'false');
    el.classList.toggle('on', !!on);
  };

  // ---- radio groups (roving tabindex; arrows move and select, as native radios do) ------------
  // options: [{el, value}], onSelect(value) called for user choices only.
  api.radioGroup = function (groupEl, items, onSelect) {
    var group = { value: null, items: items };
    function render() {
      var focusable = null;
      items.forEach(function (it) {
        var checked = it.value === group.value;
        it.el.setAttribute('aria-checked', checked ? 'true' : 'false');
        it.el.classList.toggle('on', checked);
        if (checked && !it.el.disabled) focusable = it;
      });
      if (!focusable) focusable = items.filter(function (it) { return !it.el.disabled; })[0];
      items.forEach(function (it) { it.el.tabIndex = it === focusable ? 0 : -1; });
    }
    group.set = function (value) { group.value = value; render(); };
    group.refresh = render;
    function choose(it) {
      if (it.el.disabled) return;
      group.set(it.value);
      onSelect(it.value, it);
    }
    items.forEach(function (it, i) {
      it.el.setAttribute('role', 'radio');
      it.el.addEventListener('click', function () { choose(it); });
      it.el.addEventListener('keydown', function (e) {
        var step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
        if (!step) return;
        e.preventDefault();
        for (var k = 1; k <= items.length; k++) {
          var next = items[(i + step * k + items.length * k) % items.length];
          if (!next.el.disabled) { next.el.focus(); choose(next); return; }
        }
      });
    });
    groupEl.setAttribute('role', 'radiogroup');
    render();
    return group;
  };

  // ---- roving focus over a grid of buttons (one tab stop; arrows move, Enter/Space press) -----
  // cells: array of rows, each an array of elements. Home/End go to the first/last row, or along
  // a single row.
  api.rovingGrid = function (cells) {
    var current = { r: 0, c: 0 };
    function setCurrent(r, c, focus) {
      cells.forEach(function (row, ri) {
        row.forEach(function (el, ci) { el.tabIndex = (ri === r && ci === c) ? 0 : -1; });
      });
      current = { r: r, c: c };
      if (focus) cells[r][c].focus();
    }
    cells.forEach(function (row, r) {
      row.forEach(function (el, c) {
        el.addEventListener('focus', function () { setCurrent(r, c, false); });
        el.addEventListener('keydown', function (e) {
          if (e.defaultPrevented) return;
          var nr = r, nc = c;
          if (e.key === 'ArrowDown') nr = Math.min(cells.length - 1, r + 1);
          else if (e.key === 'ArrowUp') nr = Math.max(0, r - 1);
          else if (e.key === 'ArrowRight') nc = Math.min(row.length - 1, c + 1);
          else if (e.key === 'ArrowLeft') nc = Math.max(0, c - 1);
          else if (e.key === 'Home') { if (cells.length === 1) nc = 0; else nr = 0; }
          else if (e.key === 'End') { if (cells.length === 1) nc = row.length - 1; else nr = cells.length - 1; }
          else return;
          e.preventDefault();
          if (cells[nr] && cells[nr][nc]) setCurrent(nr, nc, true);
        });
      });
    });
    if (cells.length && cells[0].length) setCurrent(0, 0, false);
    return { focusCell: setCurrent };
  };

  // ---- gain slider ---------------------------------------------------------------------------
  // Position 0..1 along the track maps to dB with a taper: the lower quarter holds -120..-30 dB,
  // the rest -30..+20 dB, so the range people use most gets most of the travel.
  var TAPER_KNEE_POS = 0.25, TAPER_KNEE_DB = -30;
  api.gainToPos = function (db, min, max) {
    if (db <= TAPER_KNEE_DB) return TAPER_KNEE_POS * (db - min) / (TAPER_KNEE_DB - min);
    return TAPER_KNEE_POS + (1 - TAPER_KNEE_POS) * (db - TAPER_KNEE_DB) / (max - TAPER_KNEE_DB);
  };
  api.posToGain = function (pos, min, max) {
    pos = Math.min(1, Math.max(0, pos));
    if (pos <= TAPER_KNEE_POS) return min + (TAPER_KNEE_DB - min) * pos / TAPER_KNEE_POS;
    return TAPER_KNEE_DB + (max - TAPER_KNEE_DB) * (pos - TAPER_KNEE_POS) / (1 - TAPER_KNEE_POS);
  };

  // el: the role=slider element holding .track > .fill + .thumb; opts: {min, max, value,
  // onInput(db), onTouch(bool), valueEl, touchOnKeys, hidePointer}. Drags always report touch begin/end;
  // key presses only with touchOnKeys (a host records automation gestures from them, while
  // elsewhere a touch only hides the pointer). Keyboard: arrows 0.5 dB (Shift 0.1 dB), Page Up/Down
  // 3 dB, Home/End min/max; double-click returns to 0 dB. A drag is relative (the native side
  // hides the pointer while the gain is touched and puts it back afterwards). With hidePointer
  // the page shows no cursor during a drag either: the engine draws the cursor the page asks
  // for on every move, over whatever the native side set.
  api.gainSlider = function (el, opts) {
    var min = opts.min, max = opts.max;
    var slider = { value: opts.value, dragging: false };
    var track = el.querySelector('.track');
    var keyTouched = false;

    function clamp(db) { return Math.min(max, Math.max(min, db)); }
    function render() {
      var pos = api.gainToPos(slider.value, min, max);
      el.style.setProperty('--pos', (pos * 100).toFixed(3) + '%');
      el.setAttribute('aria-valuenow', slider.value.toFixed(1));
      el.setAttribute('aria-valuetext', api.formatDb(slider.value));
      if (opts.valueEl) opts.valueEl.textContent = api.formatDb(slider.value);
    }
    function userSet(db) {
      db = Math.round(clamp(db) * 10) / 10;
      if (db === slider.value) return;
      slider.value = db;
      render();
      opts.onInput(db);
    }
    // A value from native; ignored while the user holds the control so the thumb does not jitter.
    slider.set = function (db) {
      if (slider.dragging || keyTouched || typeof db !== 'number' || !isFinite(db)) return;
      slider.value = clamp(db);
      render();
    };

    var unity = el.querySelector('.unity');
    if (unity) unity.style.left = (api.gainToPos(0, min, max) * 100).toFixed(3) + '%';
    el.setAttribute('role', 'slider');
    el.setAttribute('aria-valuemin', String(min));
    el.setAttribute('aria-valuemax', String(max));
    if (!el.hasAttribute('tabindex')) el.tabIndex = 0;

    function beginKeyTouch() { if (opts.touchOnKeys && !keyTouched) { keyTouched = true; opts.onTouch(true); } }
    function endKeyTouch() { if (keyTouched) { keyTouched = false; opts.onTouch(false); } }
    el.addEventListener('keydown', function (e) {
      var fine = e.shiftKey ? 0.1 : 0.5, v = slider.value, next = null;
      if (e.key === 'ArrowRight' || e.key === 'ArrowUp') next = v + fine;
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') next = v - fine;
      else if (e.key === 'PageUp') next = v + 3;
      else if (e.key === 'PageDown') next = v - 3;
      else if (e.key === 'Home') next = min;
      else if (e.key === 'End') next = max;
      else return;
      e.preventDefault();
      beginKeyTouch();
      userSet(next);
    });
    el.addEventListener('keyup', endKeyTouch);
    el.addEventListener('blur', endKeyTouch);

    var startX = 0, startPos = 0, width = 1;
    el.addEventListener('pointerdown', function (e) {
      if (e.button !== 0) return;
      e.preventDefault();
      el.focus();
      var r = track.getBoundingClientRect();
      width = Math.max(1, r.width);
      var thumb = el.querySelector('.thumb');
      var onThumb = thumb && e.target === thumb;
      startX = e.clientX;
      startPos = onThumb ? api.gainToPos(slider.value, min, max) : (e.clientX - r.left) / width;
      el.setPointerCapture(e.pointerId);
      slider.dragging = true;
      if (opts.hidePointer) document.documentElement.classList.add('pointer-hidden');
      opts.onTouch(true);
      if (!onThumb) userSet(api.posToGain(startPos, min, max));
    });
    el.addEventListener('pointermove', function (e) {
      if (!slider.dragging) return;
      var scale = e.shiftKey ? 0.2 : 1;
      userSet(api.posToGain(startPos + scale * (e.clientX - startX) / width, min, max));
    });
    function endDrag(e) {
      if (!slider.dragging) return;
      slider.dragging = false;
      document.documentElement.classList.remove('pointer-hidden');
      if (el.hasPointerCapture(e.pointerId)) el.releasePointerCapture(e.pointerId);
      opts.onTouch(false);
    }
    el.addEventListener('pointerup', endDrag);
    el.addEventListener('pointercancel', endDrag);
    el.addEventListener('dblclick', function () {
      opts.onTouch(true);
      userSet(0);
      opts.onTouch(false);
    });
    render();
    return slider;
  };

  // ---- pop-up list (a select-only combobox with a listbox, one shared list element) ----------
  // The button keeps focus; the list is shown under (or over) it. Arrow keys browse without
  // choosing, Enter/Space choose, Escape and Tab close without a change, so browsing a device
  // list never switches devices on the way.
  var openPopup = null;
  var listEl = null;

  function ensureList() {
    if (listEl) return listEl;
    listEl = document.createElement('ul');
    listEl.id = 'kv_popup_list';
    listEl.className = 'popup-list';
    listEl.setAttribute('role', 'listbox');
    listEl.hidden = true;
    listEl.addEventListener('mousedown', function (e) { e.preventDefault(); });
    listEl.addEventListener('click', function (e) {
      var li = e.target.closest('li[role=option]');
      if (li && openPopup) openPopup.commit(Number(li.dataset.index));
    });
    (document.querySelector('main') || document.body).appendChild(listEl);
    document.addEventListener('mousedown', function (e) {
      if (!openPopup || listEl.contains(e.target) || openPopup.el.contains(e.target)) return;
      openPopup.close();
    });
    window.addEventListener('resize', function () { if (openPopup) openPopup.close(); });
    return listEl;
  }

  // el: a <button>; opts: {onSelect(value), labelFor(value) for values not in the list,
  // empty: text when the list is empty}. options: [{value, label, danger}].
  api.popup = function (el, opts) {
    var p = { el: el, options: [], value: null, active: -1 };
    el.setAttribute('role', 'combobox');
    el.setAttribute('aria-haspopup', 'listbox');
    el.setAttribute('aria-expanded', 'false');
    el.setAttribute('aria-controls', 'kv_popup_list');
    el.classList.add('popup');
    var text = document.createElement('span');
    text.className = 'popup-text';
    el.textContent = '';
    el.appendChild(text);

    function indexOf(value) {
      for (var i = 0; i < p.options.length; i++) if (p.options[i].value === value) return i;
      return -1;
    }
    function renderButton() {
      var i = indexOf(p.value);
      var label = i >= 0 ? p.options[i].label
        : (p.value === null ? (opts.empty || '') : (opts.labelFor ? opts.labelFor(p.value) : String(p.value)));
      text.textContent = label;
      el.title = label;
      var danger = i >= 0 && !!p.options[i].danger;
      el.classList.toggle('danger', danger);
      if (danger) el.setAttribute('aria-invalid', 'true'); else el.removeAttribute('aria-invalid');
    }
    p.setOptions = function (options) {
      p.options = options.slice();
      renderButton();
      if (openPopup === p) p.close();
    };
    p.setValue = function (value) { p.value = value; renderButton(); if (openPopup === p) renderList(); };
    p.isOpen = function () { return openPopup === p; };

    function renderList() {
      var list = ensureList();
      list.textContent = '';
      p.options.forEach(function (o, i) {
        var li = document.createElement('li');
        li.id = 'kv_popup_opt_' + i;
        li.setAttribute('role', 'option');
        li.dataset.index = String(i);
        li.textContent = o.label;
        if (o.value === p.value) li.setAttribute('aria-selected', 'true');
        if (o.danger) li.classList.add('danger');
        if (i === p.active) li.classList.add('active');
        list.appendChild(li);
      });
      if (p.active >= 0) {
        el.setAttribute('aria-activedescendant', 'kv_popup_opt_' + p.active);
        var act = list.children[p.active];
        if (act && act.scrollIntoView) act.scrollIntoView({ block: 'nearest' });
      } else el.removeAttribute('aria-activedescendant');
    }
    function place() {
      var r = el.getBoundingClientRect();
      var below = window.innerHeight - r.bottom - 6, above = r.top - 6;
      listEl.style.minWidth = r.width + 'px';
      listEl.style.left = Math.max(4, Math.min(r.left, window.innerWidth - Math.max(r.width, 120) - 4)) + 'px';
      listEl.style.maxHeight = '';
      var h = Math.min(listEl.scrollHeight, 280);
      if (below >= h || below >= above) {
        listEl.style.top = (r.bottom + 2) + 'px';
        listEl.style.bottom = '';
        listEl.style.maxHeight = Math.max(60, below) + 'px';
      } else {
        listEl.style.top = '';
        listEl.style.bottom = (window.innerHeight - r.top + 2) + 'px';
        listEl.style.maxHeight = Math.max(60, above) + 'px';
      }
    }
    p.open = function () {
      if (el.disabled || !p.options.length) return;
      if (openPopup && openPopup !== p) openPopup.close();
      openPopup = p;
      p.active = Math.max(0, indexOf(p.value));
      var list = ensureList();
      list.setAttribute('aria-labelledby', el.getAttribute('aria-labelledby') || el.id);
      list.hidden = false;
      renderList();
      place();
      el.setAttribute('aria-expanded', 'true');
    };
    p.close = function () {
      if (openPopup !== p) return;
      openPopup = null;
      listEl.hidden = true;
      el.setAttribute('aria-expanded', 'false');
      el.removeAttribute('aria-activedescendant');
    };
    p.commit = function (index) {
      var o = p.options[index];
      p.close();
      if (!o) return;
      if (o.value !== p.value) {
        p.value = o.value;
        renderButton();
        opts.onSelect(o.value);
      }
    };
    function move(to) {
      p.active = Math.max(0, Math.min(p.options.length - 1, to));
      renderList();
    }
    el.addEventListener('click', function () { if (openPopup === p) p.close(); else p.open(); });
    el.addEventListener('blur', function () { p.close(); });
    el.addEventListener('keydown', function (e) {
      var open = openPopup === p;
      if (!open) {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          p.open();
        }
        return;
      }
      switch (e.key) {
        case 'ArrowDown': move(p.active + 1); break;
        case 'ArrowUp': move(p.active - 1); break;
        case 'PageDown': move(p.active + 8); break;
        case 'PageUp': move(p.active - 8); break;
        case 'Home': move(0); break;
        case 'End': move(p.options.length - 1); break;
        case 'Enter': case ' ': p.commit(p.active); break;
        case 'Escape': p.close(); break;
        case 'Tab': p.close(); return;
        default:
          if (e.key.length === 1) {
            var ch = e.key.toLowerCase();
            for (var k = 1; k <= p.options.length; k++) {
              var j = (p.active + k) % p.options.length;
              if (p.options[j].label.toLowerCase().indexOf(ch) === 0) { move(j); break; }
            }
            break;
          }
          return;
      }
      e.preventDefault();
    });
    renderButton();
    return p;
  };

  // ---- meter strip -----------------------------------------------------------------------------
  // The native meter view is laid over this block: its origin is `hOffsetPt` to the right of the
  // block's top-left (the offset the controller adds), and it draws, per input channel j, a bar
  // 284 pt long at (11, 3 + 12 j) with its peak text at x 305, and the two output bars 382 pt long
  // at (0, 12 n + 118 + 12 j) with their text at x 395. The page draws what surrounds them:
  // lanes under the bars, channel names, a dB scale and per-channel solo and mute buttons.
  var ROW_PT = 12, IN_BAR_X = 11, IN_BAR_Y = 3, IN_BAR_LEN = 284, OUT_BAR_LEN = 382, OUT_GAP = 118;
  var MIN_DB = -72, MAX_DB = 12;
  api.METER_BLOCK_EXTRA_PT = 152;

  function placed(cls, x, y, w, h, text) {
    var el = document.createElement('div');
    el.className = cls;
    el.style.left = x + 'px';
    el.style.top = y + 'px';
    if (w !== null) el.style.width = w + 'px';
    if (h !== null) el.style.height = h + 'px';
    if (text) el.textContent = text;
    el.setAttribute('aria-hidden', 'true');
    return el;
  }

  function scale(container, x0, y, len, ticks) {
    ticks.forEach(function (db) {
      var x = x0 + (db - MIN_DB) / (MAX_DB - MIN_DB) * len;
      container.appendChild(placed('meter-tick', x, y, null, null, db > 0 ? '+' + db : String(db)));
    });
  }

  // opts: {hOffsetPt, names (one per input channel), soloMute {solos, mutes},
  // onSoloMute(solos, mutes)}. Returns {setNames, setSoloMute, heightPt, channels}.
  api.meterStrip = function (container, opts) {
    var strip = { solos: [], mutes: [], names: [], buttons: [] };
    var h = opts.hOffsetPt;

    function build(names) {
      var n = names.length;
      strip.names = names.slice();
      strip.channels = n;
      strip.heightPt = n * ROW_PT + api.METER_BLOCK_EXTRA_PT;
      container.textContent = '';
      container.style.height = strip.heightPt + 'px';
      var outY = n * ROW_PT + OUT_GAP;
      strip.buttons = [];
      var cells = [];
      for (var j = 0; j < n; j++) {
        var y = IN_BAR_Y + j * ROW_PT;
        container.appendChild(placed('meter-label', 0, j * ROW_PT, h + IN_BAR_X - 3, ROW_PT, names[j]));
        container.appendChild(placed('meter-lane', h + IN_BAR_X, y, IN_BAR_LEN, null));
        var zero = placed('meter-lane zero', h + IN_BAR_X + (0 - MIN_DB) / (MAX_DB - MIN_DB) * IN_BAR_LEN, y, 0, null);
        container.appendChild(zero);
        var solo = smButton('solo', j, names[j], h + 432, j * ROW_PT + 0.5);
        var mute = smButton('mute', j, names[j], h + 455, j * ROW_PT + 0.5);
        container.appendChild(solo);
        container.appendChild(mute);
        strip.buttons.push({ solo: solo, mute: mute });
        cells.push([solo, mute]);
      }
      scale(container, h + IN_BAR_X, n * ROW_PT + 3, IN_BAR_LEN, [-60, -48, -36, -24, -12, 0, 12]);
      container.appendChild(placed('meter-caption', h, outY - 18, null, null, 'Binaural output'));
      ['L', 'R'].forEach(function (name, j) {
        container.appendChild(placed('meter-label', 0, outY - 3 + j * ROW_PT, h - 3, ROW_PT, name));
        container.appendChild(placed('meter-lane', h, outY + j * ROW_PT, OUT_BAR_LEN, null));
      });
      scale(container, h, outY + 2 * ROW_PT + 1, OUT_BAR_LEN, [-60, -48, -36, -24, -12, 0, 12]);
      api.rovingGrid(cells);
      render();
    }

    function smButton(kind, j, name, x, y) {
      var b = document.createElement('button');
      b.type = 'button';
      b.id = kind + '_' + j;
      b.className = 'sm-btn ' + kind + '-btn';
      b.style.left = x + 'px';
      b.style.top = y + 'px';
      b.textContent = kind === 'solo' ? 'S' : 'M';
      b.setAttribute('aria-label', (kind === 'solo' ? 'Solo ' : 'Mute ') + name);
      b.addEventListener('click', function () {
        var list = kind === 'solo' ? strip.solos : strip.mutes;
        list[j] = !list[j];
        render();
        opts.onSoloMute(strip.solos.slice(), strip.mutes.slice());
      });
      return b;
    }

    function fit(list) {
      var out = [];
      for (var j = 0; j < strip.channels; j++) out.push(list[j] === true);
      return out;
    }
    function render() {
      strip.buttons.forEach(function (b, j) {
        api.setPressed(b.solo, strip.solos[j]);
        api.setPressed(b.mute, strip.mutes[j]);
      });
    }
    // Arrays of booleans in channel order; anything else leaves the state as it is.
    strip.setSoloMute = function (solos, mutes) {
      if (!Array.isArray(solos) || !Array.isArray(mutes)) return;
      strip.solos = fit(solos);
      strip.mutes = fit(mutes);
      render();
    };
    strip.setNames = function (names) {
      if (names.length === strip.names.length) {
        strip.names = names.slice();
        var labels = container.querySelectorAll('.meter-label');
        names.forEach(function (name, j) {
          labels[j].textContent = name;
          strip.buttons[j].solo.setAttribute('aria-label', 'Solo ' + name);
          strip.buttons[j].mute.setAttribute('aria-label', 'Mute ' + name);
        });
        return false;
      }
      var solos = strip.solos, mutes = strip.mutes;
      build(names);
      strip.setSoloMute(solos, mutes);
      return true;
    };
    build(opts.names);
    var start = opts.soloMute || {};
    strip.setSoloMute(Array.isArray(start.solos) ? start.solos : [], Array.isArray(start.mutes) ? start.mutes : []);
    return strip;
  };

  // ---- rendering profile and renderer mode, the same on every main page ----------------------
  var PROFILE_IDS = ['speakers_music_button', 'hp_music_button', 'hp_movie_button'];
  api.profileGroup = function (groupEl) {
    var items = PROFILE_IDS.map(function (id, i) { return { el: api.$(id), value: i }; });
    var group = api.radioGroup(groupEl, items, function (value) {
      api.post('js2cpp_rendering_profile', { control_id: PROFILE_IDS[value] });
    });
    return {
      set: function (index) { if (index >= 0 && index < PROFILE_IDS.length) group.set(index); },
      value: function () { return group.value; }
    };
  };

  // Head tracking and personalized HRTF are one choice of four; a choice needs the mixer to
  // offer the switches it turns on (the native side reports which are writable).
  var MODES = [
    { id: 'btn_st', ht: false, hrtf: false, label: 'Static' },
    { id: 'btn_st_hrtf', ht: false, hrtf: true, label: 'Static, personalized HRTF' },
    { id: 'btn_ht', ht: true, hrtf: false, label: 'Head tracked' },
    { id: 'btn_ht_hrtf', ht: true, hrtf: true, label: 'Head tracked, personalized HRTF' }
  ];
  api.modeGroup = function (groupEl) {
    var state = { htAvailable: false, hrtfAvailable: false, htOn: false, hrtfOn: false };
    var items = MODES.map(function (m, i) {
      var el = api.$(m.id);
      el.setAttribute('aria-label', m.label);
      el.title = m.label;
      return { el: el, value: i };
    });
    var group = api.radioGroup(groupEl, items, function (value) {
      state.htOn = MODES[value].ht;
      state.hrtfOn = MODES[value].hrtf;
      api.post('js2cpp_on_click', { control_id: MODES[value].id });
    });
    function render() {
      MODES.forEach(function (m, i) {
        // The choice in force stays usable so the state is always shown and reachable.
        var inForce = m.ht === state.htOn && m.hrtf === state.hrtfOn;
        items[i].el.disabled = !inForce && ((m.ht && !state.htAvailable) || (m.hrtf && !state.hrtfAvailable));
      });
      for (var i = 0; i < MODES.length; i++) {
        if (MODES[i].ht === state.htOn && MODES[i].hrtf === state.hrtfOn) { group.set(i); return; }
      }
    }
    return {
      set: function (htAvailable, hrtfAvailable, htOn, hrtfOn) {
        state = { htAvailable: !!htAvailable, hrtfAvailable: !!hrtfAvailable, htOn: !!htOn, hrtfOn: !!hrtfOn };
        render();
      },
      state: function () { return state; }
    };
  };

  return api;
})();
