// The activity tape: planned checks drifting to a bar, coloured by their results.
// A packet's place is a function of time only: x = W/2 + (due − now) × V. The belt is two
// canvas strips, each 1.5 × W + 300 px wide, composed from chips rasterised once each and slid
// by one linear compositor animation over 3600 s of travel; a 10 Hz tender rolls a strip ahead
// once the view has passed it by 300 px, applies held colours as packets reach the bar and
// paints new chips. Frames are drawn only while a landing flash fades.
// Plain script, loaded deferred after core.js and app.js by the pages that draw the tape (the
// overview and the activity page).
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;

  var FULL_LANES = ['ping', 'port', 'mysql', 'http', 'sitemap', 'tls', 'rdap', 'dns'];
  var HOME_LANES = ['host', 'web', 'tls', 'dns'];
  var PACE = { calm: 1, normal: 1.5, fast: 6 };
  var TRAVEL_S = 3600;
  var FLASH_MS = 450;
  var DROP_PX = 260;
  // The width of a chip drawn without its label, and the least gap before a label.
  var BARE_W = 12;
  var GAP_PX = 2;
  var SUFFIXES = [' DNS', ' certificate', ' registration', ' sitemap', ' ping', ' cold/warm'];

  // The name a chip shows: the kind's word at its end dropped, an arrow's target cut.
  function shortName(name) {
    var s = String(name || '');
    var arrow = s.indexOf(' → ');
    if (arrow >= 0) s = s.slice(0, arrow) + ' →';
    for (var i = 0; i < SUFFIXES.length; i++) {
      if (s.length > SUFFIXES[i].length && s.slice(-SUFFIXES[i].length) === SUFFIXES[i]) {
        s = s.slice(0, -SUFFIXES[i].length);
        break;
      }
    }
    return s;
  }

  function laneOf(kind, full) {
    if (full) {
      var i = FULL_LANES.indexOf(kind);
      return i < 0 ? 0 : i;
    }
    if (kind === 'http' || kind === 'sitemap') return 1;
    if (kind === 'tls' || kind === 'rdap') return 2;
    if (kind === 'dns') return 3;
    return 0;
  }

  function subText(ms, family) {
    var parts = [];
    if (ms > 0) parts.push(ms + ' ms');
    if (family) parts.push('v' + family);
    return parts.join(' · ');
  }

  function wireTape(tape) {
    var full = tape.classList.contains('full');
    var lanes = full ? FULL_LANES : HOME_LANES;
    var windowS = Number(tape.getAttribute('data-window')) || 60;
    var pps = Number(tape.getAttribute('data-pps')) || 46;
    var prefs = KT.prefs || {};
    var pace = PACE[prefs.tape_pace] ? prefs.tape_pace : 'normal';
    var mode = prefs.tape_mode === 'bars' ? 'bars' : 'monitors';
    var chipH = full ? 24 : 20;
    var lineH = full ? 26 : 22;
    var maxW = full ? 190 : 160;
    var dpr = Math.min(2, window.devicePixelRatio || 1);

    var packets = []; // oldest first
    var waiting = new Map(); // target → packet still waiting for its result
    var known = new Map(); // target → what the plan said of it
    var flashes = [];
    var W = 0;
    var H = 0;
    var laneH = 20;
    var lines = 1;
    var V = 0;
    var origin = 0;
    var colours = {};
    var es = null;
    var retry = null;
    var lastEvent = Date.now();
    var anim = null;
    var running = false;
    var rafOn = false;

    tape.textContent = '';
    var belt = document.createElement('div');
    belt.className = 'belt';
    var strips = [0, 1].map(function () {
      var c = document.createElement('canvas');
      c.className = 'strip';
      belt.appendChild(c);
      return { c: c, t0: 0 };
    });
    var frame = document.createElement('canvas');
    frame.className = 'frame';
    var fx = document.createElement('canvas');
    fx.className = 'fx';
    var gear = document.createElement('button');
    gear.type = 'button';
    gear.className = 'gear';
    gear.textContent = '⚙';
    gear.title = 'belt settings';
    var menu = document.createElement('div');
    menu.className = 'gearmenu';
    menu.hidden = true;
    tape.appendChild(belt);
    tape.appendChild(frame);
    tape.appendChild(fx);
    tape.appendChild(gear);
    tape.appendChild(menu);

    function section() {
      var body = tape.closest('[data-fold-body]');
      return body ? body.getAttribute('data-fold-body') : '';
    }
    function folded() {
      var s = section();
      return !!s && KT.isFolded(s);
    }
    function canRun() {
      if (!tape.isConnected || folded() || KT.live.paused || document.hidden) return false;
      return document.hasFocus() || KT.live.blur === 'same';
    }

    function readColours() {
      var cs = getComputedStyle(document.documentElement);
      var v = function (n, d) {
        return cs.getPropertyValue(n).trim() || d;
      };
      colours = {
        panel: v('--panel', '#1a2634'),
        line: v('--line-2', 'rgba(255,255,255,.18)'),
        ink: v('--ink', '#f4f7fa'),
        mute: v('--mute', '#aab5c2'),
        ok: v('--ok', '#6fd39c'),
        down: v('--red', '#ff5252'),
        warn: v('--warn', '#f0c14b'),
        maint: v('--maint', '#7fb5ff'),
        act: v('--act', '#5c98ff'),
        mono: v('--mono', 'monospace'),
      };
    }
    function colourOf(cls) {
      return cls === 'ok' || cls === 'down' || cls === 'warn' || cls === 'maint' ? colours[cls] : colours.mute;
    }
    // A theme colour at a share of its opacity, as rgba().
    var norm = document.createElement('canvas').getContext('2d');
    function alpha(colour, a) {
      norm.fillStyle = '#000';
      norm.fillStyle = colour;
      var c = String(norm.fillStyle);
      var m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(c);
      if (m) return 'rgba(' + parseInt(m[1], 16) + ',' + parseInt(m[2], 16) + ',' + parseInt(m[3], 16) + ',' + a + ')';
      m = /^rgba?\(([^,]+),([^,]+),([^,)]+)(?:,([^)]+))?\)$/.exec(c.replace(/\s/g, ''));
      if (m) return 'rgba(' + m[1] + ',' + m[2] + ',' + m[3] + ',' + (m[4] === undefined ? 1 : Number(m[4])) * a + ')';
      return c;
    }

    // ---- chips ----

    function labelWidth(p) {
      var n = Math.max(p.name.length, p.sub.length);
      return Math.min(maxW, Math.round(8 + 6.6 * n + 8));
    }
    function chipWidth(p) {
      return mode === 'bars' || p.bare ? BARE_W : labelWidth(p);
    }
    function raster(p) {
      var w = chipWidth(p);
      var h = mode === 'bars' ? 15 : chipH;
      var c = p.bmp || document.createElement('canvas');
      c.width = Math.ceil(w * dpr);
      c.height = Math.ceil(h * dpr);
      var g = c.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, w, h);
      var landed = !!p.cls;
      var col = landed ? colourOf(p.cls) : p.prev ? colourOf(p.prev) : null;
      g.globalAlpha = !landed && !p.prev && mode !== 'bars' ? 0.55 : 1;
      g.beginPath();
      g.roundRect(0.5, 0.5, w - 1, h - 1, mode === 'bars' ? 3 : 4);
      if (mode === 'bars') {
        g.fillStyle = landed ? col : alpha(colours.ink, 0.14);
        g.fill();
      } else {
        g.fillStyle = landed ? alpha(col, 0.26) : col ? alpha(col, 0.09) : colours.panel;
        g.fill();
        g.setLineDash(landed ? [] : [3, 2]);
        g.strokeStyle = landed ? col : col ? alpha(col, 0.45) : colours.line;
        g.lineWidth = 1;
        g.stroke();
        g.setLineDash([]);
      }
      if (mode !== 'bars' && !p.bare) {
        g.save();
        g.beginPath();
        g.rect(2, 0, w - 4, h);
        g.clip();
        g.fillStyle = colours.ink;
        g.font = '600 11px ' + colours.mono;
        g.textBaseline = 'top';
        g.fillText(p.name, 8, p.sub ? 2 : (h - 11) / 2);
        if (p.sub) {
          g.fillStyle = colours.mute;
          g.font = '10px ' + colours.mono;
          g.fillText(p.sub, 8, h - 11);
        }
        g.restore();
      }
      p.bmp = c;
      p.w = w;
      p.h = h;
    }

    // The instant the belt shows at the bar: the animation's own clock, which lags the wall
    // clock a little after each start and stands still while the belt does.
    function beltNow() {
      return anim && anim.currentTime !== null ? origin + anim.currentTime : Date.now();
    }

    function xOf(due, now) {
      return W / 2 + ((due - now) / 1000) * V;
    }
    function yOf(p) {
      var lineSpan = laneH / lines;
      return 8 + p.lane * laneH + p.line * lineSpan + (lineSpan - p.h) / 2;
    }

    // ---- strips ----

    function stripW() {
      return Math.ceil(1.5 * W + 300);
    }
    function spanS() {
      return stripW() / V;
    }
    function placeStrip(s) {
      s.c.style.transform = 'translateX(' + ((s.t0 - origin) / 1000) * V + 'px)';
    }
    function compose(s, from, to) {
      var g = s.c.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      var x0 = from === undefined ? 0 : from;
      var x1 = to === undefined ? stripW() : to;
      g.clearRect(x0, 0, x1 - x0, H);
      // Chips without a label go under those with one.
      [true, false].forEach(function (under) {
        packets.forEach(function (p) {
          if (!!p.bare !== under) return;
          if (!p.bmp) raster(p);
          var x = ((p.due - s.t0) / 1000) * V;
          if (x + p.w < x0 || x > x1) return;
          g.drawImage(p.bmp, x, yOf(p), p.w, p.h);
        });
      });
    }
    function repaint(p) {
      strips.forEach(function (s) {
        var x = ((p.due - s.t0) / 1000) * V;
        if (x + maxW < 0 || x > stripW()) return;
        // Neighbours overlapping the chip are drawn again with it.
        compose(s, Math.max(0, x - maxW), Math.min(stripW(), x + maxW));
      });
    }

    function drawFrame() {
      frame.width = Math.ceil(W * dpr);
      frame.height = Math.ceil(H * dpr);
      var g = frame.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, W, H);
      g.font = '10px ' + colours.mono;
      g.textBaseline = 'top';
      lanes.forEach(function (name, i) {
        var y = 8 + i * laneH;
        if (i > 0) {
          g.strokeStyle = colours.line;
          g.beginPath();
          g.moveTo(0, Math.round(y) + 0.5);
          g.lineTo(W, Math.round(y) + 0.5);
          g.stroke();
        }
        g.fillStyle = colours.mute;
        g.fillText(name, 6, y + 2);
      });
      g.strokeStyle = colours.act;
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(W / 2, 0);
      g.lineTo(W / 2, H);
      g.stroke();
    }

    // Measures the tape, re-bases the belt's zero instant at now and recomposes everything.
    function layout() {
      var r = tape.getBoundingClientRect();
      W = Math.max(1, Math.round(r.width));
      H = Math.max(1, Math.round(r.height));
      laneH = Math.max(20, (H - 16) / lanes.length);
      lines = Math.max(1, Math.floor(laneH / lineH));
      V = pps * PACE[pace];
      origin = Date.now();
      readColours();
      drawFrame();
      fx.width = Math.ceil(W * dpr);
      fx.height = Math.ceil(H * dpr);
      var sw = stripW();
      strips[0].t0 = origin - ((W / 2) / V) * 1000;
      strips[1].t0 = strips[0].t0 + spanS() * 1000;
      strips.forEach(function (s) {
        s.c.width = Math.ceil(sw * dpr);
        s.c.height = Math.ceil(H * dpr);
        s.c.style.width = sw + 'px';
        s.c.style.height = H + 'px';
        placeStrip(s);
      });
      packets.forEach(function (p) {
        raster(p);
      });
      declutterAll();
      strips.forEach(function (s) {
        compose(s);
      });
      if (anim) anim.cancel();
      anim = belt.animate(
        [{ transform: 'translateX(' + W / 2 + 'px)' }, { transform: 'translateX(' + (W / 2 - TRAVEL_S * V) + 'px)' }],
        { duration: TRAVEL_S * 1000, easing: 'linear', fill: 'both' },
      );
      anim.pause();
      anim.currentTime = 0;
      running = false;
    }

    // ---- packets ----

    // Walks one row of a lane from its right end: a chip whose label would reach the next chip
    // is drawn without its label, narrow and under the labelled ones, and keeps its tooltip.
    // Gives the chips whose look changed.
    function declutter(lane, line) {
      var row = packets
        .filter(function (q) {
          return q.lane === lane && q.line === line;
        })
        .sort(function (a, b) {
          return b.due - a.due;
        });
      var next = Infinity;
      var changed = [];
      row.forEach(function (q) {
        var x = (q.due / 1000) * V;
        var bare = mode !== 'bars' && x + labelWidth(q) + GAP_PX > next;
        next = x;
        if (!!q.bare !== bare) {
          q.bare = bare;
          raster(q);
          changed.push(q);
        }
      });
      return changed;
    }

    function declutterAll() {
      var rows = {};
      packets.forEach(function (p) {
        rows[p.lane + ':' + p.line] = p;
      });
      Object.keys(rows).forEach(function (k) {
        declutter(rows[k].lane, rows[k].line);
      });
    }

    function lineFor(lane, due, w) {
      var gap = (w / V) * 1000;
      for (var l = 0; l < lines; l++) {
        var used = packets.some(function (p) {
          return p.lane === lane && p.line === l && Math.abs(p.due - due) < gap;
        });
        if (!used) return l;
      }
      return packets.length % lines;
    }

    function enter(info, due) {
      var kind = info.kind || '';
      var ms = kind === 'ping' ? info.last_rtt_ms : info.last_ms;
      var p = {
        target: info.target,
        due: due,
        lane: laneOf(kind, full),
        name: shortName(info.name || kind),
        sub: subText(Math.round(Number(ms) || 0), info.family),
        prev: info.last_status ? KT.statusCls(info.last_status) : '',
        cls: '',
        bare: false,
        armed: null,
        link: info.monitor ? '/monitors/' + Number(info.monitor) : '',
        title: '',
      };
      raster(p);
      p.line = lineFor(p.lane, due, p.w);
      packets.push(p);
      waiting.set(info.target, p);
      declutter(p.lane, p.line).forEach(repaint);
      repaint(p);
      return p;
    }

    function offer(run) {
      if (!run || typeof run !== 'object' || run.target === undefined) return;
      var had = known.get(run.target) || {};
      known.set(run.target, Object.assign({}, had, run));
      var due = Date.parse(run.at);
      var now = Date.now();
      if (!isFinite(due) || due <= now || due > now + windowS * 1000) return;
      if (waiting.has(run.target)) return;
      enter(known.get(run.target), due);
    }

    function land(p, look, now) {
      p.cls = look.cls;
      p.changed = look.changed;
      p.sub = look.sub;
      p.title = look.title;
      p.armed = null;
      raster(p);
      // A wider label may now reach into the next chip, or a narrower one free it.
      declutter(p.lane, p.line).forEach(repaint);
      repaint(p);
      if (!tape.classList.contains('no-fx')) {
        flashes.push({ p: p, at: now });
        startFrames();
      }
    }

    function takeResult(r) {
      if (!r || typeof r !== 'object' || r.target === undefined) return;
      var info = Object.assign({}, known.get(r.target) || {});
      if (!info.name && r.name) info.name = r.name;
      if (!info.kind && r.kind) info.kind = r.kind;
      if (!info.monitor && r.monitor) info.monitor = r.monitor;
      info.target = r.target;
      known.set(r.target, info);
      var now = Date.now();
      var p = waiting.get(r.target);
      if (!p) p = enter(info, now);
      waiting.delete(r.target);
      var ns = info.kind === 'ping' ? r.rtt : r.t_total;
      var sub = subText(Math.round((Number(ns) || 0) / 1e6), r.family);
      var cls = KT.statusCls(r.status || '');
      var look = {
        cls: cls,
        changed: !!p.prev && p.prev !== cls,
        sub: sub,
        title: [p.name, sub, r.status].filter(Boolean).join(' · '),
      };
      if (p.due <= now) land(p, look, now);
      else p.armed = look;
    }

    // ---- the tender, the flashes ----

    function tend() {
      if (!tape.isConnected) return stop();
      var now = Date.now();
      var go = canRun();
      if (go !== running) {
        running = go;
        if (go) {
          anim.currentTime = now - origin;
          anim.play();
        } else {
          anim.pause();
        }
      }
      if (!go) return;
      if (now - origin > (TRAVEL_S - 60) * 1000) layout();
      // Roll a strip the view has passed by 300 px ahead of the other.
      var viewLeft = now - ((W / 2) / V) * 1000;
      strips.forEach(function (s, i) {
        var other = strips[1 - i];
        if (s.t0 + spanS() * 1000 < viewLeft - (300 / V) * 1000 && s.t0 < other.t0) {
          s.t0 = other.t0 + spanS() * 1000;
          placeStrip(s);
          compose(s);
        }
      });
      packets.forEach(function (p) {
        if (p.armed && p.due <= now) land(p, p.armed, now);
      });
      var edge = now - ((W / 2 + DROP_PX) / V) * 1000;
      if (
        packets.some(function (p) {
          return p.due + (p.w / V) * 1000 < edge;
        })
      ) {
        packets = packets.filter(function (p) {
          if (p.due + (p.w / V) * 1000 >= edge) return true;
          if (waiting.get(p.target) === p) waiting.delete(p.target);
          return false;
        });
      }
    }

    function startFrames() {
      if (rafOn) return;
      rafOn = true;
      requestAnimationFrame(drawFlashes);
    }
    function drawFlashes() {
      var g = fx.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, W, H);
      var now = Date.now();
      var shown = beltNow();
      flashes = flashes.filter(function (f) {
        return now - f.at < FLASH_MS;
      });
      flashes.forEach(function (f) {
        var k = 1 - (now - f.at) / FLASH_MS;
        var p = f.p;
        var x = xOf(p.due, shown);
        g.lineWidth = 6 * k;
        g.strokeStyle = alpha(colours.act, 0.25 * k);
        g.beginPath();
        g.roundRect(x - 3 * k, yOf(p) - 3 * k, p.w + 6 * k, p.h + 6 * k, 5);
        g.stroke();
      });
      if (flashes.length) requestAnimationFrame(drawFlashes);
      else rafOn = false;
    }

    // ---- plan and stream ----

    function readPlan() {
      if (folded() || !tape.isConnected) return;
      KT.api('GET', '/api/v1/schedule?window=' + windowS).then(
        function (ans) {
          (ans && Array.isArray(ans.runs) ? ans.runs : []).forEach(offer);
        },
        function () {
          /* the next read tries again */
        },
      );
    }

    function liveDot(on) {
      var d = document.getElementById('live');
      if (d && d.classList.contains('on') !== on) d.classList.toggle('on', on);
    }
    function parsed(e) {
      lastEvent = Date.now();
      try {
        return JSON.parse(e.data);
      } catch (err) {
        return null;
      }
    }
    function connect() {
      retry = null;
      if (es || folded() || !tape.isConnected) return;
      es = new EventSource('/api/v1/stream');
      lastEvent = Date.now();
      es.onopen = function () {
        liveDot(true);
      };
      es.onerror = function () {
        liveDot(false);
        disconnect();
        if (!retry) retry = setTimeout(connect, 5000);
      };
      es.addEventListener('planned', function (e) {
        offer(parsed(e));
      });
      es.addEventListener('result', function (e) {
        takeResult(parsed(e));
      });
    }
    function disconnect() {
      if (es) es.close();
      es = null;
      liveDot(false);
    }
    function empty() {
      packets = [];
      waiting.clear();
      flashes = [];
      strips.forEach(function (s) {
        compose(s);
      });
    }

    // ---- pointer and gear ----

    function at(ev) {
      var r = tape.getBoundingClientRect();
      var px = ev.clientX - r.left;
      var py = ev.clientY - r.top;
      var now = beltNow();
      var under = null;
      for (var i = packets.length - 1; i >= 0; i--) {
        var p = packets[i];
        var x = xOf(p.due, now);
        var y = yOf(p);
        if (px >= x && px <= x + p.w && py >= y && py <= y + p.h) {
          if (!p.bare) return p;
          under = under || p;
        }
      }
      return under;
    }
    tape.addEventListener('mousemove', function (ev) {
      if (ev.target !== fx && ev.target !== frame && ev.target.closest('.gear, .gearmenu')) return;
      var p = at(ev);
      var title = p ? p.title || [p.name, p.sub].filter(Boolean).join(' · ') : '';
      if (tape.title !== title) tape.title = title;
      var cur = p && p.link ? 'pointer' : '';
      if (tape.style.cursor !== cur) tape.style.cursor = cur;
    });
    tape.addEventListener('click', function (ev) {
      if (ev.target.closest('.gear, .gearmenu')) return;
      var p = at(ev);
      if (p && p.link) location.href = p.link;
    });

    function buildMenu() {
      menu.textContent = '';
      var row = function (title, choices, current, pick) {
        var div = document.createElement('div');
        div.className = 'gearrow';
        var t = document.createElement('span');
        t.textContent = title;
        div.appendChild(t);
        choices.forEach(function (c) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'small' + (c === current ? ' on' : '');
          b.textContent = c;
          b.addEventListener('click', function (ev) {
            ev.stopPropagation();
            pick(c);
            buildMenu();
          });
          div.appendChild(b);
        });
        menu.appendChild(div);
      };
      row('pace', ['calm', 'normal', 'fast'], pace, function (c) {
        pace = c;
        KT.savePrefs({ tape_pace: c });
        layout();
      });
      row('show', ['monitors', 'bars'], mode, function (c) {
        mode = c;
        KT.savePrefs({ tape_mode: c });
        layout();
      });
    }
    gear.addEventListener('click', function (ev) {
      ev.stopPropagation();
      buildMenu();
      menu.hidden = !menu.hidden;
    });
    document.addEventListener('click', function (ev) {
      if (!menu.hidden && !menu.contains(ev.target)) menu.hidden = true;
    });

    // ---- life ----

    var tender = setInterval(tend, 100);
    var planTimer = setInterval(readPlan, 10000);
    var resizeTimer = null;
    function onResize() {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(layout, 120);
    }
    function onFocus() {
      if (es && Date.now() - lastEvent > 60000) {
        disconnect();
        connect();
      }
    }
    function onFold(ev) {
      var d = ev.detail || {};
      if (d.name !== section() || !section()) return;
      if (d.off) {
        disconnect();
        clearTimeout(retry);
        retry = null;
        empty();
      } else {
        layout();
        connect();
        readPlan();
      }
    }
    var themeWatch = new MutationObserver(function () {
      readColours();
      layout();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class'] });
    var scheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    var onScheme = function () {
      readColours();
      layout();
    };
    if (scheme && scheme.addEventListener) scheme.addEventListener('change', onScheme);
    function stop() {
      clearInterval(tender);
      clearInterval(planTimer);
      disconnect();
      clearTimeout(retry);
      themeWatch.disconnect();
      if (scheme && scheme.removeEventListener) scheme.removeEventListener('change', onScheme);
      window.removeEventListener('resize', onResize);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('kt:fold', onFold);
    }
    window.addEventListener('resize', onResize);
    window.addEventListener('focus', onFocus);
    document.addEventListener('kt:fold', onFold);

    layout();
    if (!folded()) {
      connect();
      readPlan();
    }
    tend();
    tape._ktTape = {
      offer: offer,
      takeResult: takeResult,
      packets: function () {
        return packets;
      },
      // Where a chip stands now, in the tape's own pixels, and the belt's speed.
      place: function (p) {
        return { x: xOf(p.due, beltNow()), y: yOf(p), speed: V };
      },
    };
  }

  KT.tapeName = shortName;
  KT.tapeLane = laneOf;
  KT.onWire(function (root) {
    var t = document.getElementById('tape');
    if (!t || t._ktTapeWired || (root !== document && !root.contains(t))) return;
    t._ktTapeWired = true;
    wireTape(t);
  });
})();
