// The console's shared browser runtime: one global namespace, KT, through which the page scripts
// reach the API, the account's preferences, notices, formats, the live pace, the region
// refresher, folding sections, chart gestures and the one rule for picking from a set.
// Plain script, loaded deferred on every console page before the page scripts.
(function () {
  'use strict';

  // ---- Small helpers --------------------------------------------------------------------------

  function $(sel, root) {
    return (root || document).querySelector(sel);
  }
  function $$(sel, root) {
    return Array.prototype.slice.call((root || document).querySelectorAll(sel));
  }

  function esc(s) {
    if (s === undefined || s === null) return '';
    return String(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  // The server's colour classes, word for word.
  var STATUS = {
    ok: 'ok',
    down: 'down',
    unreachable: 'down',
    critical: 'down',
    degraded: 'warn',
    inconsistent: 'warn',
    shielded: 'warn',
    confirming: 'warn',
    recovering: 'warn',
    warning: 'warn',
    external: 'ext',
    maintenance: 'maint',
    acknowledged: 'ack',
    paused: 'mute',
    suspended: 'mute',
    disabled: 'mute',
    expired: 'mute',
    archived: 'mute',
  };
  function statusCls(word) {
    return Object.prototype.hasOwnProperty.call(STATUS, word) ? STATUS[word] : 'unknown';
  }

  // Storage that is missing, refused or full is ignored everywhere: defaults apply.
  function storeGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storeSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      // ignored
    }
  }

  function emit(name, detail) {
    document.dispatchEvent(new CustomEvent(name, { detail: detail }));
  }

  // Whether the element or something inside it holds the keyboard focus.
  function holdsFocus(el) {
    var a = document.activeElement;
    return !!a && a !== document.body && el.contains(a);
  }

  function regionSel(name) {
    return '[data-live-region="' + CSS.escape(name) + '"]';
  }

  // ---- Preferences ----------------------------------------------------------------------------

  var prefs = {};
  function readPrefs() {
    var raw = document.body && document.body.getAttribute('data-prefs');
    try {
      var p = raw ? JSON.parse(raw) : {};
      prefs = p && typeof p === 'object' && !Array.isArray(p) ? p : {};
    } catch (e) {
      prefs = {};
    }
  }
  readPrefs();

  var saveTimer = null;
  // Rapid changes cost one request: the whole object goes 400 ms after the last change.
  function savePrefs(patch) {
    Object.assign(prefs, patch || {});
    clearTimeout(saveTimer);
    saveTimer = setTimeout(function () {
      saveTimer = null;
      api('PUT', '/api/v1/account/prefs', prefs).catch(function () {});
    }, 400);
  }

  // ---- The API caller, the reload notice and the toast ----------------------------------------

  // API actions in flight or answered less than 600 ms ago: clock refreshes stand aside.
  var busy = 0;
  var buildLoaded = '';
  var noticeShown = false;

  function patient() {
    if (window.AbortSignal && typeof AbortSignal.timeout === 'function') return AbortSignal.timeout(20000);
    if (window.AbortController) {
      var c = new AbortController();
      setTimeout(function () {
        c.abort();
      }, 20000);
      return c.signal;
    }
    return undefined;
  }

  function buildSeen(b) {
    if (!b) return;
    if (!buildLoaded) {
      buildLoaded = b;
      return;
    }
    if (b === buildLoaded || noticeShown) return;
    noticeShown = true;
    var box = document.createElement('div');
    box.id = 'reload-notice';
    var text = document.createElement('span');
    text.textContent = 'The console was updated (' + b + '). ';
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'small primary';
    btn.textContent = 'Reload';
    btn.addEventListener('click', function () {
      location.reload();
    });
    box.appendChild(text);
    box.appendChild(btn);
    document.body.appendChild(box);
  }

  function api(method, url, body) {
    busy++;
    var init = {
      method: method,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'fetch' },
    };
    if (body !== undefined && body !== null) init.body = JSON.stringify(body);
    var signal = patient();
    if (signal) init.signal = signal;
    var settle = function () {
      setTimeout(function () {
        busy = Math.max(0, busy - 1);
      }, 600);
    };
    var answer = fetch(url, init).then(function (res) {
      buildSeen(res.headers.get('X-Kestrane-Build'));
      return res.text().then(function (text) {
        var data;
        try {
          data = JSON.parse(text);
        } catch (e) {
          data = {};
        }
        if (data === null || typeof data !== 'object') data = {};
        if (!res.ok) {
          throw new Error(typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
        }
        return data;
      });
    });
    answer.then(settle, settle);
    return answer;
  }

  var toastTimer = null;
  function toast(message, bad) {
    var el = document.getElementById('toast');
    if (!el) {
      el = document.createElement('div');
      el.id = 'toast';
      el.setAttribute('role', 'status');
      document.body.appendChild(el);
    }
    el.textContent = message === undefined || message === null ? '' : String(message);
    el.classList.toggle('bad', !!bad);
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(
      function () {
        el.hidden = true;
      },
      bad ? 8000 : 3000,
    );
  }

  // ---- Formats --------------------------------------------------------------------------------

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // The server's relative time, in the same words; a time ahead of the clock reads "0s".
  function ago(unix) {
    if (!unix) return '–';
    var d = Math.max(0, Math.floor(Date.now() / 1000 - unix));
    if (d < 60) return d + 's';
    if (d < 3600) return Math.floor(d / 60) + 'm';
    if (d < 172800) return Math.floor(d / 3600) + 'h ' + pad2(Math.floor((d % 3600) / 60)) + 'm';
    return Math.floor(d / 86400) + 'd';
  }

  function fmtBytes(v) {
    if (v >= 1073741824) return (v / 1073741824).toFixed(1) + ' GB';
    if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB';
    if (v >= 1024) return (v / 1024).toFixed(0) + ' kB';
    return Math.round(v) + ' B';
  }

  function fmtBits(v) {
    var b = v * 8;
    if (b >= 1e9) return (b / 1e9).toFixed(2) + ' Gbit/s';
    if (b >= 1e6) return (b / 1e6).toFixed(1) + ' Mbit/s';
    if (b >= 1e3) return (b / 1e3).toFixed(0) + ' kbit/s';
    return Math.round(b) + ' bit/s';
  }

  function fmtRate(v) {
    return fmtBytes(v) + '/s';
  }

  function fmtMs(v) {
    if (!v) return '0 ms';
    if (v < 10) return v.toFixed(2) + ' ms';
    if (v < 100) return v.toFixed(1) + ' ms';
    return Math.round(v) + ' ms';
  }

  function fmtSpan(ms) {
    var m = Math.round(ms / 60000);
    if (m < 1) return Math.round(ms / 1000) + ' s';
    if (m < 120) return m + ' min';
    return Math.floor(m / 60) + ' h ' + pad2(m % 60);
  }

  // ---- Silences -------------------------------------------------------------------------------

  function silencesOf(el) {
    for (var n = el; n; n = n.parentNode) {
      if (Array.isArray(n._silences)) return n._silences;
    }
    return null;
  }

  // An incremental answer covers everything from `from` on and returns a running silence whole
  // from its true start: keep what ended before, add the fresh ones, join overlapping ones.
  function mergeSilences(held, fresh, from) {
    var all = (held || [])
      .filter(function (s) {
        return s[1] < from;
      })
      .concat(fresh || [])
      .map(function (s) {
        return [s[0], s[1]];
      })
      .sort(function (a, b) {
        return a[0] - b[0];
      });
    var out = [];
    all.forEach(function (s) {
      var last = out[out.length - 1];
      if (last && s[0] <= last[1]) last[1] = Math.max(last[1], s[1]);
      else out.push(s);
    });
    return out;
  }

  function clockText(ms) {
    return new Date(ms).toLocaleTimeString();
  }

  function silenceTip(el, t) {
    var list = silencesOf(el) || [];
    for (var i = 0; i < list.length; i++) {
      var s = list[i];
      if (s[0] < t && t < s[1]) {
        return (
          '<b class="c-down">nothing received</b><br>' +
          esc(clockText(s[0])) +
          ' → ' +
          esc(clockText(s[1])) +
          ' · ' +
          esc(fmtSpan(s[1] - s[0]))
        );
      }
    }
    return '';
  }

  // ---- Chart gestures -------------------------------------------------------------------------

  var SVGNS = 'http://www.w3.org/2000/svg';

  function crosshair(svg, geo, x) {
    var g = svg && svg.querySelector('g.hover');
    if (!g) return;
    g.textContent = '';
    if (!geo) return;
    var cx = Math.max(geo.padL, Math.min(geo.W, x));
    var line = document.createElementNS(SVGNS, 'line');
    line.setAttribute('x1', cx);
    line.setAttribute('x2', cx);
    line.setAttribute('y1', 0);
    line.setAttribute('y2', geo.H - geo.padB);
    g.appendChild(line);
  }

  // One set of gestures for every chart. A second call on the same drawing swaps the chart
  // object the gestures talk to; the listeners stay bound once.
  function wireChart(svg, tip, chart) {
    svg._ktChart = chart;
    svg._ktTip = tip;
    if (svg._ktWired) return;
    svg._ktWired = true;
    var drag = null;

    function cur() {
      return svg._ktChart;
    }
    function plotW(g) {
      return g.W - g.padL - 6;
    }
    function at(ev, g) {
      var r = svg.getBoundingClientRect();
      var x = r.width ? ((ev.clientX - r.left) / r.width) * g.W : 0;
      return { x: x, t: ((x - g.padL) / plotW(g)) * (g.vb - g.va) + g.va, width: r.width };
    }
    function selGroup() {
      return svg.querySelector('g.sel');
    }
    function clearSel() {
      var s = selGroup();
      if (s) s.textContent = '';
    }
    function drawSel(g, t0, t1) {
      var s = selGroup();
      if (!s) return;
      var x0 = g.x(Math.min(t0, t1));
      var x1 = g.x(Math.max(t0, t1));
      s.textContent = '';
      var rect = document.createElementNS(SVGNS, 'rect');
      rect.setAttribute('x', x0);
      rect.setAttribute('y', 0);
      rect.setAttribute('width', Math.max(1, x1 - x0));
      rect.setAttribute('height', g.H - g.padB);
      s.appendChild(rect);
    }
    function hideTip() {
      var t = svg._ktTip;
      if (t) t.hidden = true;
    }
    function showTip(ev, html) {
      var t = svg._ktTip;
      if (!t) return;
      if (!html) {
        t.hidden = true;
        return;
      }
      t.innerHTML = html;
      t.hidden = false;
      t.style.position = 'fixed';
      var r = svg.getBoundingClientRect();
      if (ev.clientX - r.left > r.width * 0.6) {
        t.style.left = '';
        t.style.right = window.innerWidth - ev.clientX + 12 + 'px';
      } else {
        t.style.right = '';
        t.style.left = ev.clientX + 12 + 'px';
      }
      var h = t.offsetHeight;
      var top = ev.clientY + 8;
      if (top + h > window.innerHeight) top = ev.clientY - h - 8;
      t.style.top = Math.max(4, top) + 'px';
    }

    svg.addEventListener('mousedown', function (ev) {
      var c = cur();
      if (ev.button !== 0 || !c) return;
      var g = c.geom();
      if (!g) return;
      var p = at(ev, g);
      ev.preventDefault();
      drag = {
        pan: !ev.shiftKey && typeof c.pan === 'function',
        x0: ev.clientX,
        t0: p.t,
        t1: p.t,
        a: g.va,
        b: g.vb,
        g: g,
        width: p.width,
        moved: false,
      };
    });
    window.addEventListener('mousemove', function (ev) {
      if (!drag) return;
      var c = cur();
      var dx = ev.clientX - drag.x0;
      if (Math.abs(dx) > 2) drag.moved = true;
      if (drag.pan) {
        var g = drag.g;
        var dt = (-dx / (drag.width || 1)) * (g.W / plotW(g)) * (drag.b - drag.a);
        svg.classList.add('grabbing');
        c.pan(drag.a + dt, drag.b + dt, false);
        return;
      }
      var g2 = c.geom() || drag.g;
      drag.t1 = at(ev, g2).t;
      drawSel(g2, drag.t0, drag.t1);
    });
    window.addEventListener('mouseup', function () {
      if (!drag) return;
      var d = drag;
      drag = null;
      var c = cur();
      if (d.pan) {
        svg.classList.remove('grabbing');
        var g = d.moved && c.geom();
        if (g) c.pan(g.va, g.vb, true);
        return;
      }
      clearSel();
      if (Math.abs(d.t1 - d.t0) > 3000) c.setZoom(Math.min(d.t0, d.t1), Math.max(d.t0, d.t1));
    });
    svg.addEventListener(
      'wheel',
      function (ev) {
        // The plain wheel scrolls the page; shift+wheel is the browser's back and forward.
        if (!ev.altKey) return;
        var c = cur();
        var g = c && c.geom();
        if (!g) return;
        ev.preventDefault();
        var t = at(ev, g).t;
        var f = ev.deltaY > 0 ? 1.3 : 0.77;
        var a = t - (t - g.va) * f;
        var b = t + (g.vb - t) * f;
        var now = Date.now();
        if (b > now) {
          a -= b - now;
          b = now;
        }
        if (b - a < 30000) {
          var mid = (a + b) / 2;
          a = mid - 15000;
          b = mid + 15000;
        }
        if (b - a >= c.fullSpan()) c.setZoom(null);
        else c.setZoom(a, b);
      },
      { passive: false },
    );
    svg.addEventListener('dblclick', function () {
      var c = cur();
      if (c) c.setZoom(null);
    });
    svg.addEventListener('mousemove', function (ev) {
      var c = cur();
      var g = c && c.geom();
      if (!g) return;
      var p = at(ev, g);
      if (typeof c.hover === 'function') c.hover(p.t, svg);
      else crosshair(svg, g, p.x);
      showTip(ev, silenceTip(svg, p.t) || c.rows(p.t));
    });
    svg.addEventListener('mouseleave', function () {
      var c = cur();
      hideTip();
      if (c && typeof c.hover === 'function') c.hover(null);
      else crosshair(svg, null);
      if (!drag) clearSel();
    });
  }

  // ---- The live control -----------------------------------------------------------------------

  var live = {
    every: 1000,
    paused: false,
    blur: 'slow',
    hid: 'stop',
    hooks: [],
    timer: null,
    armed: 0,
    pulsed: 0,
    el: null,
  };

  function dropGone() {
    live.hooks = live.hooks.filter(function (h) {
      return h.node.isConnected;
    });
  }

  // A hidden tab follows the "Tab hidden" menu as it reads: "Paused" stops the refreshers,
  // "Slowed ×10" and "Full speed" keep them running at that cadence while the tab is hidden
  // (so a console left in a background tab still pulls its figures when asked to).
  live.pace = function () {
    if (live.paused) return 0;
    var mode = null;
    if (document.hidden) mode = live.hid;
    else if (!document.hasFocus()) mode = live.blur;
    if (mode === 'stop') return 0;
    if (mode === 'slow') return live.every * 10;
    return live.every;
  };

  live.fire = function () {
    dropGone();
    var n = live.hooks.length;
    if (!n) return;
    var gap = Math.min(120, Math.floor((live.pace() || live.every) / n / 5));
    live.hooks.slice().forEach(function (h, i) {
      var run = function () {
        if (!h.node.isConnected) return;
        try {
          h.fn();
        } catch (e) {
          console.error(e);
        }
      };
      if (i === 0) run();
      else setTimeout(run, i * gap);
    });
  };

  live.arm = function (quiet) {
    var p = live.pace();
    var before = live.armed;
    // A quiet re-arm at an unchanged pace keeps the running timer, so registering on every
    // wiring pass never postpones the next tick.
    if (quiet && p === before && live.timer) {
      paint();
      return;
    }
    clearInterval(live.timer);
    live.timer = null;
    live.armed = p;
    paint();
    if (!p) return;
    if (!quiet && (!before || p < before)) live.fire();
    live.timer = setInterval(live.fire, p);
  };

  live.on = function (fn, node, key) {
    node = node || document.body;
    key = key || 'default';
    dropGone();
    var h = { fn: fn, node: node, key: key };
    var i = live.hooks.findIndex(function (x) {
      return x.node === node && x.key === key;
    });
    if (i >= 0) live.hooks[i] = h;
    else live.hooks.push(h);
    mount();
    live.arm(true);
  };

  live.set = function (every, paused, blur) {
    if (every) live.every = Number(every) || live.every;
    if (paused !== undefined && paused !== null && paused !== '') live.paused = !!paused;
    if (blur) live.blur = blur;
    storeSet('kt-live', JSON.stringify({ every: live.every, paused: live.paused, blur: live.blur, hid: live.hid }));
    live.arm();
  };

  var reduceMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;

  live.pulse = function () {
    var now = Date.now();
    if (now - live.pulsed < Math.max(400, live.pace())) return;
    live.pulsed = now;
    var dot = live.el && live.el.querySelector('.dot');
    if (!dot || typeof dot.animate !== 'function' || (reduceMotion && reduceMotion.matches)) return;
    dot.getAnimations().forEach(function (a) {
      a.cancel();
    });
    dot.animate(
      [
        { transform: 'scale(1.9)', opacity: 0.35 },
        { transform: 'scale(1)', opacity: 1 },
      ],
      { duration: 450, easing: 'ease-out' },
    );
  };

  var MODES = [
    ['Slowed ×10', 'slow'],
    ['Full speed', 'same'],
    ['Paused', 'stop'],
  ];
  var HIDDEN_MODES = [
    ['Paused', 'stop'],
    ['Slowed ×10', 'slow'],
    ['Full speed', 'same'],
  ];

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function drawMenu(menu) {
    menu.textContent = '';
    menu.appendChild(el('div', 'lm-head', 'Refresh every'));
    var row = el('div', 'lm-row');
    [1, 2, 3, 5, 10, 30].forEach(function (s) {
      var b = el('button', 'small' + (live.every === s * 1000 ? ' on' : ''), s + ' s');
      b.type = 'button';
      b.addEventListener('click', function () {
        live.set(s * 1000, live.paused, '');
        drawMenu(menu);
      });
      row.appendChild(b);
    });
    menu.appendChild(row);
    var once = el('button', 'small', '↻ Refresh once');
    once.type = 'button';
    once.addEventListener('click', function () {
      live.fire();
    });
    menu.appendChild(once);
    var radios = function (title, hint, name, choices, current, pick) {
      menu.appendChild(el('div', 'lm-head', title));
      if (hint) menu.appendChild(el('div', 'hint', hint));
      choices.forEach(function (c) {
        var label = el('label', 'lm-choice');
        var input = document.createElement('input');
        input.type = 'radio';
        input.name = name;
        input.value = c[1];
        input.checked = current === c[1];
        input.addEventListener('change', function () {
          pick(c[1]);
        });
        label.appendChild(input);
        label.appendChild(document.createTextNode(' ' + c[0]));
        menu.appendChild(label);
      });
    };
    radios('Window not focused', 'For a console on a second screen while you work elsewhere.', 'kt-blur', MODES, live.blur, function (v) {
      live.set('', live.paused, v);
    });
    radios('Tab hidden', '', 'kt-hid', HIDDEN_MODES, live.hid, function (v) {
      live.hid = v;
      live.set('', live.paused, '');
    });
  }

  function mount() {
    if (live.el) return;
    var group = document.getElementById('livegroup');
    if (!group) return;
    live.el = group;
    try {
      var saved = JSON.parse(storeGet('kt-live') || '{}') || {};
      if (Number(saved.every) > 0) live.every = Number(saved.every);
      live.paused = saved.paused === true;
      if (['slow', 'same', 'stop'].indexOf(saved.blur) >= 0) live.blur = saved.blur;
      if (['slow', 'same', 'stop'].indexOf(saved.hid) >= 0) live.hid = saved.hid;
    } catch (e) {
      // unreadable settings: defaults
    }
    group.hidden = false;
    group.textContent = '';
    var btn = el('button', 'live-btn');
    btn.type = 'button';
    btn.appendChild(el('span', 'dot'));
    btn.appendChild(el('span', 'ico'));
    btn.appendChild(el('span', 'lbl'));
    var cad = el('button', 'live-cad');
    cad.type = 'button';
    cad.title = 'refresh cadence — and what happens when you are not looking';
    cad.appendChild(el('span', 'sec'));
    cad.appendChild(document.createTextNode(' ▾'));
    var menu = el('div', 'live-menu');
    menu.hidden = true;
    group.appendChild(btn);
    group.appendChild(cad);
    group.appendChild(menu);
    btn.addEventListener('click', function () {
      live.set('', !live.paused, '');
    });
    cad.addEventListener('click', function (ev) {
      ev.stopPropagation();
      menu.hidden = !menu.hidden;
      if (!menu.hidden) drawMenu(menu);
    });
    menu.addEventListener('click', function (ev) {
      ev.stopPropagation();
    });
    document.addEventListener('click', function () {
      menu.hidden = true;
    });
    document.addEventListener('visibilitychange', function () {
      live.arm();
    });
    window.addEventListener('focus', function () {
      live.arm();
    });
    window.addEventListener('blur', function () {
      live.arm();
    });
  }

  function paint() {
    var g = live.el;
    if (!g) return;
    var btn = g.querySelector('.live-btn');
    var secs = (live.pace() || live.every) / 1000;
    btn.classList.toggle('on', !live.paused);
    btn.querySelector('.ico').textContent = live.paused ? '▶' : '❚❚';
    btn.querySelector('.lbl').textContent = live.paused ? 'Paused' : 'Live';
    btn.title = live.paused
      ? 'Paused — click to resume'
      : 'Refreshes every ' + secs + ' s — click to pause' + (document.hasFocus() ? '' : ' — ten times slower while the window is not focused');
    g.querySelector('.live-cad .sec').textContent = secs + 's';
  }

  // ---- Reader state across a swap -------------------------------------------------------------

  function foldKeys(root) {
    var seen = {};
    return $$('details', root).map(function (d) {
      if (d.id) return d.id;
      var k = d.getAttribute('data-key');
      if (k) return k;
      var s = d.querySelector(':scope > summary');
      var text = s ? s.textContent.trim() : '';
      seen[text] = (seen[text] || 0) + 1;
      return text + '#' + seen[text];
    });
  }

  function formKey(f, i) {
    if (f.id) return f.id;
    var url = f.getAttribute('data-url');
    var key = (f.getAttribute('data-api') || f.getAttribute('method') || '') + ' ' + (url || f.getAttribute('action') || '');
    return url ? key : key + '#' + i;
  }

  // Each named control of the root's forms with its key; file pickers are never carried.
  function eachControl(root, fn) {
    $$('form', root).forEach(function (f, i) {
      var fk = formKey(f, i);
      Array.prototype.forEach.call(f.elements, function (c) {
        if (!c.name || c.type === 'file') return;
        if (c.type === 'checkbox' || c.type === 'radio') fn(c, fk + '|' + c.name + '|' + c.value);
        else fn(c, fk + '|' + c.name);
      });
    });
  }

  function selectedValues(sel) {
    return Array.prototype.filter
      .call(sel.options, function (o) {
        return o.selected;
      })
      .map(function (o) {
        return o.value;
      });
  }

  // What the reader changed in the region: folds whose state differs from the HTML last served
  // (every fold on a first swap) and controls whose value differs from their default.
  function readerState(region, served) {
    var folds = {};
    var present = $$('details', region);
    var keys = foldKeys(region);
    var was = null;
    if (served !== undefined && served !== null) {
      var t = document.createElement('template');
      t.innerHTML = served;
      was = {};
      var sk = foldKeys(t.content);
      $$('details', t.content).forEach(function (d, i) {
        was[sk[i]] = d.hasAttribute('open');
      });
    }
    present.forEach(function (d, i) {
      if (was && was[keys[i]] === d.open) return;
      folds[keys[i]] = d.open;
    });
    var fields = {};
    eachControl(region, function (c, key) {
      if (c.type === 'checkbox' || c.type === 'radio') {
        if (c.checked !== c.defaultChecked) fields[key] = c.checked;
      } else if (c.tagName === 'SELECT') {
        var changed = Array.prototype.some.call(c.options, function (o) {
          return o.selected !== o.defaultSelected;
        });
        if (changed) fields[key] = selectedValues(c);
      } else if (c.value !== c.defaultValue) {
        fields[key] = c.value;
      }
    });
    return { folds: folds, fields: fields };
  }

  function restoreReaderState(region, state) {
    var keys = foldKeys(region);
    $$('details', region).forEach(function (d, i) {
      if (Object.prototype.hasOwnProperty.call(state.folds, keys[i])) d.open = state.folds[keys[i]];
    });
    eachControl(region, function (c, key) {
      if (!Object.prototype.hasOwnProperty.call(state.fields, key)) return;
      var v = state.fields[key];
      if (c.type === 'checkbox' || c.type === 'radio') c.checked = v;
      else if (c.tagName === 'SELECT') {
        Array.prototype.forEach.call(c.options, function (o) {
          o.selected = v.indexOf(o.value) >= 0;
        });
      } else c.value = v;
    });
  }

  // ---- The region refresher -------------------------------------------------------------------

  var refreshing = false;

  // A region of the page was read with it, and what it holds at start-up, before any wiring
  // hook rewrote it, is what the server sent. A region met later (in an overlay) was read when
  // it arrived; until its first swap its inner HTML stands for what was served.
  function note(region, now, served) {
    if (region._read === undefined) region._read = now;
    if (served && region._served === undefined) region._served = region.innerHTML;
  }

  function regionFetch(url, names, give) {
    var init = {
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'fetch', 'X-Live-Regions': names },
    };
    if (give) {
      var s = patient();
      if (s) init.signal = s;
    }
    return fetch(url, init).then(function (res) {
      if (give) buildSeen(res.headers.get('X-Kestrane-Build'));
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res;
    });
  }

  // The part of the region above the viewport, when the page is scrolled: its height, to keep
  // the reading line where it was.
  function aboveView(region) {
    if (!window.scrollY) return null;
    var r = region.getBoundingClientRect();
    return r.bottom <= 0 ? r.height : null;
  }

  function refreshIn(root, url, force) {
    var now = Date.now();
    // The overlay's regions belong to the overlay's address and its own re-reads: asked for at
    // the page's address, a name both share would swap page content into the overlay.
    var inOverlay = root.closest ? !!root.closest('#modal') : false;
    var due = $$('[data-live-region]', root).filter(function (r) {
      if (!inOverlay && r.closest('#modal')) return false;
      note(r, now, false);
      if (r._paged) return false;
      if (force || r._due) return true;
      var every = Number(r.getAttribute('data-live-every')) || 0;
      return !every || now - r._read >= every;
    });
    if (!due.length || refreshing || (busy > 0 && !force)) return Promise.resolve();
    due.forEach(function (r) {
      r._due = false;
    });
    var rows = force
      ? []
      : due.filter(function (r) {
          return r.hasAttribute('data-diff') && r.getAttribute('data-cursor');
        });
    var whole = due.filter(function (r) {
      return rows.indexOf(r) < 0;
    });
    refreshing = true;
    var chain = Promise.resolve();
    rows.forEach(function (r) {
      chain = chain.then(function () {
        return patchRows(r, url);
      });
    });
    return chain
      .then(function () {
        if (whole.length) return swapRegions(root, url, whole);
      })
      .catch(function () {})
      .then(function () {
        refreshing = false;
      });
  }

  // A region paged back by its pager holds still even inside a region that is swapped around
  // it: the swapped-in copy of it gives way to the paged one, which keeps its page.
  function pagedWithin(region) {
    return $$('[data-live-region]', region).filter(function (r) {
      return r._paged;
    });
  }

  function holdPaged(region, held) {
    held.forEach(function (old) {
      var fresh = region.querySelector(regionSel(old.getAttribute('data-live-region')));
      if (fresh) fresh.replaceWith(old);
    });
  }

  function swapRegions(root, url, regions) {
    var names = regions.map(function (r) {
      return r.getAttribute('data-live-region');
    });
    return regionFetch(url, names.join(','), true)
      .then(function (res) {
        return res.text();
      })
      .then(function (html) {
        var doc = new DOMParser().parseFromString(html, 'text/html');
        var sx = window.scrollX;
        var sy = window.scrollY;
        var now = Date.now();
        var swapped = [];
        var shift = 0;
        regions.forEach(function (r, i) {
          r._read = now;
          if (holdsFocus(r)) return;
          var fresh = doc.querySelector(regionSel(names[i]));
          if (!fresh) return;
          // A region kept by row diffs takes the cursor and the count it was drawn with, and
          // goes back to diffs from there.
          if (r.hasAttribute('data-diff')) {
            ['data-cursor', 'data-n'].forEach(function (a) {
              if (fresh.hasAttribute(a)) r.setAttribute(a, fresh.getAttribute(a));
            });
          }
          var inner = fresh.innerHTML;
          if (inner === (r._served !== undefined ? r._served : r.innerHTML)) return;
          var prev = r._served;
          r._served = inner;
          swapped.push(names[i]);
          setTimeout(function () {
            emit('kt:swapped', { name: names[i], region: r });
          }, 0);
          var h0 = aboveView(r);
          var state = readerState(r, prev);
          var held = pagedWithin(r);
          r.innerHTML = inner;
          holdPaged(r, held);
          restoreReaderState(r, state);
          // A section that arrives with the region folds as the reader left it.
          wireFolds(r);
          if (h0 !== null) shift += r.getBoundingClientRect().height - h0;
        });
        if (swapped.length) {
          wire(root);
          emit('kt:refreshed', {
            regions: swapped,
            rowsOnly: swapped.indexOf('tree') < 0 && swapped.indexOf('owner-head') < 0,
          });
          if (shift) window.scrollBy(0, shift);
          else if (window.scrollX !== sx || window.scrollY !== sy) window.scrollTo(sx, sy);
        }
        live.pulse();
      });
  }

  function patchRows(region, url) {
    var u = new URL(url, location.href);
    u.searchParams.set('cursor', region.getAttribute('data-cursor'));
    return regionFetch(u.href, region.getAttribute('data-live-region'), true)
      .then(function (res) {
        // An answer that is not a row diff would fail the same way on every turn: the region
        // falls back to whole swaps instead of standing still.
        return res.json().catch(function () {
          return false;
        });
      })
      .then(function (d) {
        region._read = Date.now();
        if (d === false) region.setAttribute('data-cursor', '');
        if (!d || typeof d !== 'object') return;
        if (d.whole === true || String(d.n) !== region.getAttribute('data-n')) {
          // A row appeared or left, or the server cannot tell which rows changed: the next
          // turn reads the whole region, which brings a fresh cursor with it.
          region.setAttribute('data-cursor', '');
          return;
        }
        region.setAttribute('data-cursor', d.cursor === undefined || d.cursor === null ? '' : String(d.cursor));
        var h0 = aboveView(region);
        var replaced = [];
        var moved = false;
        var changed = false;
        var rows = d.rows && typeof d.rows === 'object' ? d.rows : {};
        Object.keys(rows).forEach(function (name) {
          var row = region.querySelector('tr.site[data-name="' + CSS.escape(name) + '"]');
          if (!row || holdsFocus(row)) return;
          var body = document.createElement('tbody');
          body.innerHTML = String(rows[name]);
          var fresh = body.querySelector('tr.site');
          if (!fresh || fresh.outerHTML === row.outerHTML) return;
          ['fout', 'child'].forEach(function (c) {
            if (row.classList.contains(c)) fresh.classList.add(c);
          });
          var since = row.querySelector('.c-since');
          var freshSince = fresh.querySelector('.c-since');
          if (since && freshSince) {
            var probe = fresh.cloneNode(true);
            probe.querySelector('.c-since').textContent = since.textContent;
            if (probe.outerHTML === row.outerHTML) {
              since.textContent = freshSince.textContent;
              changed = true;
              return;
            }
          }
          if (fresh.getAttribute('data-status') !== row.getAttribute('data-status')) moved = true;
          row.replaceWith(fresh);
          replaced.push(fresh);
        });
        // A machine's line follows the same feed: replaced whole when its HTML differs.
        var lines = d.hosts && typeof d.hosts === 'object' ? d.hosts : {};
        Object.keys(lines).forEach(function (host) {
          var block = region.querySelector('details.hostblock[data-host="' + CSS.escape(host) + '"]');
          var line = block && block.querySelector(':scope > summary.hostline');
          if (!line) return;
          // A link of the line in use waits; the line itself (folded by a click) keeps its focus.
          var focused = document.activeElement === line;
          if (!focused && holdsFocus(line)) return;
          var t = document.createElement('template');
          t.innerHTML = String(lines[host]);
          var fresh = t.content.querySelector('summary.hostline');
          if (!fresh || fresh.outerHTML === line.outerHTML) return;
          line.replaceWith(fresh);
          if (focused) fresh.focus({ preventScroll: true });
          changed = true;
        });
        var vitals = d.vitals && typeof d.vitals === 'object' ? d.vitals : {};
        Object.keys(vitals).forEach(function (host) {
          var v = document.querySelector('[data-vitals="' + CSS.escape(host) + '"]');
          var html = String(vitals[host]);
          if (!v || html === (v._served !== undefined ? v._served : v.innerHTML)) return;
          v._served = html;
          var div = document.createElement('div');
          div.innerHTML = html;
          var fresh = $$('b, u', div);
          var present = $$('b, u', v);
          if (fresh.length && fresh.length === present.length) {
            fresh.forEach(function (f, i) {
              if (present[i].textContent !== f.textContent) {
                present[i].textContent = f.textContent;
                changed = true;
              }
            });
          } else {
            v.innerHTML = html;
            changed = true;
          }
        });
        if (replaced.length || changed) {
          wire(region);
          if (moved) emit('kt:refreshed', { rows: replaced });
          else if (replaced.length) emit('kt:refreshed', { rows: replaced, rowsOnly: true });
          if (h0 !== null) {
            var dh = region.getBoundingClientRect().height - h0;
            if (dh) window.scrollBy(0, dh);
          }
        }
        live.pulse();
      })
      .catch(function () {});
  }

  function refreshRegions() {
    return refreshIn(document, location.href, false);
  }

  // ---- Regions that follow the event stream ---------------------------------------------------

  // A region naming stream events (data-live-events="status incident") is re-read 300 ms after
  // one arrives instead of waiting for its own pace: a "status" event counts when it concerns
  // the region's host (data-live-host: the host itself, or a site on it), any other named event
  // always. One stream per page, open while such a region is on it.
  var follow = { es: null, retry: null, wait: null };

  function followers() {
    return $$('[data-live-events]').filter(function (r) {
      return !r.closest('#modal');
    });
  }

  function concerns(region, kind, data) {
    var named = (region.getAttribute('data-live-events') || '').split(/\s+/);
    if (named.indexOf(kind) < 0) return false;
    var host = region.getAttribute('data-live-host');
    if (kind !== 'status' || !host) return true;
    if (!data || typeof data !== 'object') return false;
    return String(data.kind === 'host' ? data.id : data.host) === host;
  }

  function followEvent(kind, e) {
    var data = null;
    try {
      data = JSON.parse(e.data);
    } catch (err) {
      data = null;
    }
    var hit = followers().filter(function (r) {
      return concerns(r, kind, data);
    });
    if (!hit.length) return;
    hit.forEach(function (r) {
      r._due = true;
    });
    clearTimeout(follow.wait);
    follow.wait = setTimeout(function () {
      if (!live.paused) refreshRegions();
    }, 300);
  }

  function followStream() {
    follow.retry = null;
    if (!followers().length) {
      if (follow.es) follow.es.close();
      follow.es = null;
      return;
    }
    if (follow.es || typeof EventSource === 'undefined') return;
    var es = new EventSource('/api/v1/stream');
    follow.es = es;
    ['status', 'incident'].forEach(function (kind) {
      es.addEventListener(kind, function (e) {
        followEvent(kind, e);
      });
    });
    es.onerror = function () {
      es.close();
      if (follow.es === es) follow.es = null;
      if (!follow.retry) follow.retry = setTimeout(followStream, 5000);
    };
  }

  // A pager link inside a region fetches only that region; "older" and "newer" pages hold it
  // out of the live refresh until "newest" (an empty data-pg) brings it back. A "newer" link
  // (data-way) sets the pager's newer cursor; either cursor replaces the other.
  document.addEventListener('click', function (ev) {
    var a = ev.target.closest && ev.target.closest('.pager a[data-pg]');
    if (!a) return;
    var region = a.closest('[data-live-region]');
    // Outside a region the link is an ordinary link and navigates.
    if (!region) return;
    ev.preventDefault();
    var pager = a.closest('.pager');
    var param = pager.getAttribute('data-param');
    var newerParam = pager.getAttribute('data-newer-param');
    var pg = a.getAttribute('data-pg');
    var q = new URLSearchParams(location.search);
    if (newerParam) q.delete(newerParam);
    if (param) q.delete(param);
    var set = a.getAttribute('data-way') === 'newer' ? newerParam : param;
    if (set && pg) q.set(set, pg);
    var qs = q.toString();
    var name = region.getAttribute('data-live-region');
    regionFetch(location.pathname + (qs ? '?' + qs : ''), name, false)
      .then(function (res) {
        return res.text();
      })
      .then(function (html) {
        var fresh = new DOMParser().parseFromString(html, 'text/html').querySelector(regionSel(name));
        if (!fresh) return;
        region.innerHTML = fresh.innerHTML;
        region._served = fresh.innerHTML;
        region._paged = !!pg;
        wire(region);
      })
      .catch(function () {});
  });

  // ---- Folding sections -----------------------------------------------------------------------

  function foldList() {
    var l = prefs.folded_sections;
    return Array.isArray(l) ? l : [];
  }

  function foldSel(attr, name) {
    return '[' + attr + '="' + CSS.escape(name) + '"]';
  }

  function closedByDefault(name) {
    return $$(foldSel('data-fold', name)).some(function (h) {
      return h.hasAttribute('data-fold-closed');
    });
  }

  function isFolded(name) {
    var l = foldList();
    if (l.indexOf(name) >= 0) return true;
    if (l.indexOf('!' + name) >= 0) return false;
    return closedByDefault(name);
  }

  function paintFold(name) {
    var off = isFolded(name);
    $$(foldSel('data-fold', name) + ' .foldbtn').forEach(function (b) {
      b.textContent = off ? '▸' : '▾';
      b.setAttribute('aria-expanded', String(!off));
    });
    $$(foldSel('data-fold-body', name)).forEach(function (body) {
      body.hidden = off;
      body.dataset.foldOff = off ? '1' : '';
      // A folded section is not fetched at all: its regions stop being regions.
      if (off) {
        $$('[data-live-region]', body).forEach(function (r) {
          r.dataset.liveRegionOff = r.dataset.liveRegion;
          delete r.dataset.liveRegion;
        });
      } else {
        $$('[data-live-region-off]', body).forEach(function (r) {
          r.dataset.liveRegion = r.dataset.liveRegionOff;
          delete r.dataset.liveRegionOff;
        });
      }
    });
    emit('kt:fold', { name: name, off: off });
  }

  function setFold(name, off) {
    var l = foldList().filter(function (x) {
      return x !== name && x !== '!' + name;
    });
    if (off) l.push(name);
    else if (closedByDefault(name)) l.push('!' + name);
    savePrefs({ folded_sections: l });
    paintFold(name);
  }

  function wireFolds(root) {
    var names = [];
    $$('[data-fold]', root).forEach(function (h) {
      var n = h.getAttribute('data-fold');
      if (names.indexOf(n) < 0) names.push(n);
    });
    names.forEach(paintFold);
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!t.closest) return;
    var all = t.closest('[data-foldall]');
    if (all) {
      var scope = all.closest('section') || document;
      var close = all.getAttribute('data-foldall') === 'close';
      $$('[data-fold]', scope).forEach(function (h) {
        setFold(h.getAttribute('data-fold'), close);
      });
      return;
    }
    var link = t.closest('a[href^="#"]');
    if (link) {
      var id = decodeURIComponent(link.getAttribute('href').slice(1));
      var target = id && document.getElementById(id);
      var head = target && target.closest('[data-fold]');
      if (head && isFolded(head.getAttribute('data-fold'))) setFold(head.getAttribute('data-fold'), false);
      return;
    }
    var header = t.closest('[data-fold]');
    if (!header) return;
    var btn = t.closest('button');
    if ((btn && !btn.classList.contains('foldbtn')) || t.closest('a') || t.closest('form')) return;
    var name = header.getAttribute('data-fold');
    setFold(name, !isFolded(name));
  });

  // ---- Small shared behaviours ----------------------------------------------------------------

  function clearables(root) {
    $$('input[type="search"]', root).forEach(function (input) {
      if (input.parentNode && input.parentNode.classList && input.parentNode.classList.contains('clearable')) return;
      var wrap = el('span', 'clearable searchbox');
      input.parentNode.insertBefore(wrap, input);
      wrap.appendChild(input);
      var x = el('button', 'clear-x', '✕');
      x.type = 'button';
      x.title = 'clear';
      x.setAttribute('aria-label', 'clear');
      var sync = function () {
        x.hidden = !input.value;
      };
      x.addEventListener('click', function () {
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.focus();
        sync();
      });
      input.addEventListener('input', sync);
      wrap.appendChild(x);
      sync();
    });
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!t.closest) return;
    var cancel = t.closest('[data-cancel]');
    if (cancel && cancel.form) {
      ev.preventDefault();
      cancel.form.reset();
      var d = cancel.form.closest('details');
      if (d) d.open = false;
    }
    $$('details.cols-picker[open]').forEach(function (p) {
      if (!p.contains(t)) p.open = false;
    });
    var drop = t.closest('details.drop');
    $$('details.drop[open]').forEach(function (d2) {
      if (d2 !== drop) d2.open = false;
    });
  });

  // The header's drop-downs open on hover for a mouse; touch uses the summary's own toggle.
  function wireDrops() {
    $$('details.drop').forEach(function (d) {
      d.addEventListener('pointerenter', function (ev) {
        if (ev.pointerType === 'mouse') d.open = true;
      });
      d.addEventListener('pointerleave', function (ev) {
        if (ev.pointerType === 'mouse') d.open = false;
      });
    });
  }

  // ---- Picking from a set ---------------------------------------------------------------------

  var PICK_TIP = 'click: only this · ctrl+click: take it away (or add to a selection) · double-click: all';

  function selOf(st) {
    if (!(st._sel instanceof Set)) st._sel = new Set(st._sel || []);
    return st._sel;
  }
  function offOf(st) {
    if (!(st._off instanceof Set)) st._off = new Set(st._off || []);
    return st._off;
  }

  function hiddenSeries(st, key) {
    var sel = st._sel;
    if (sel && sel.size) return !sel.has(key);
    return !!(st._off && st._off.has(key));
  }

  function hideSeries(st, key) {
    offOf(st).add(key);
  }

  function paintPick(legend) {
    var p = legend._ktPick;
    $$(p.sel, legend).forEach(function (e, i) {
      var hidden = hiddenSeries(p.st, p.keys[i]);
      e.classList.toggle('off', hidden);
      if (p.on) e.classList.toggle(p.on, !hidden);
    });
  }

  function pickSeries(st, legend, keys, redraw, opts) {
    opts = opts || {};
    selOf(st);
    offOf(st);
    legend._ktPick = { st: st, keys: keys, redraw: redraw, sel: opts.sel || '.k', on: opts.on || '' };
    $$(legend._ktPick.sel, legend).forEach(function (e, i) {
      e.style.cursor = 'pointer';
      e.title = PICK_TIP;
      if (e._ktPicked) return;
      e._ktPicked = true;
      var change = function (fn) {
        var p = legend._ktPick;
        var k = p.keys[$$(p.sel, legend).indexOf(e)];
        if (k === undefined) return;
        fn(p.st, k);
        paintPick(legend);
        if (typeof p.redraw === 'function') p.redraw();
      };
      e.addEventListener('click', function (ev) {
        ev.preventDefault();
        change(function (s, k) {
          var sel = selOf(s);
          var off = offOf(s);
          if (ev.ctrlKey || ev.metaKey) {
            var set = sel.size ? sel : off;
            if (set.has(k)) set.delete(k);
            else set.add(k);
          } else if (sel.size === 1 && sel.has(k)) {
            sel.clear();
            off.clear();
          } else {
            sel.clear();
            off.clear();
            sel.add(k);
          }
        });
      });
      e.addEventListener('dblclick', function (ev) {
        ev.preventDefault();
        change(function (s) {
          selOf(s).clear();
          offOf(s).clear();
        });
      });
    });
    paintPick(legend);
  }

  // ---- Wiring and start-up --------------------------------------------------------------------

  var hooks = [];
  var wired = false;

  function wire(root) {
    root = root || document;
    clearables(root);
    hooks.forEach(function (fn) {
      try {
        fn(root);
      } catch (e) {
        console.error(e);
      }
    });
  }

  function onWire(fn) {
    hooks.push(fn);
    if (!wired) return;
    try {
      fn(document);
    } catch (e) {
      console.error(e);
    }
  }

  function start() {
    if (wired) return;
    wired = true;
    readPrefs();
    var now = Date.now();
    $$('[data-live-region]').forEach(function (r) {
      note(r, now, true);
    });
    wireFolds(document);
    wireDrops();
    wire(document);
    // A page whose only regions start folded still refreshes them once they are unfolded.
    if ($('[data-live-region], [data-live-region-off]')) live.on(refreshRegions, document.body, 'regions');
    followStream();
  }

  var KT = {
    $: $,
    $$: $$,
    esc: esc,
    statusCls: statusCls,
    api: api,
    toast: toast,
    savePrefs: savePrefs,
    ago: ago,
    fmtBytes: fmtBytes,
    fmtBits: fmtBits,
    fmtRate: fmtRate,
    fmtMs: fmtMs,
    wireChart: wireChart,
    crosshair: crosshair,
    live: live,
    refreshRegions: refreshRegions,
    refreshIn: refreshIn,
    silencesOf: silencesOf,
    mergeSilences: mergeSilences,
    silenceTip: silenceTip,
    fmtSpan: fmtSpan,
    prefs: null,
    onWire: onWire,
    wire: wire,
    isFolded: isFolded,
    setFold: setFold,
    buildSeen: buildSeen,
    patient: patient,
    pickSeries: pickSeries,
    hiddenSeries: hiddenSeries,
    hideSeries: hideSeries,
    CHIPS: Object.freeze({ sel: '.fb', on: 'on' }),
  };
  Object.defineProperty(KT, 'prefs', {
    enumerable: true,
    get: function () {
      return prefs;
    },
  });
  window.KT = KT;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else setTimeout(start, 0);
})();
