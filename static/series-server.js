// The service's own page (GET /self): reads GET /api/v1/self for the live range or a picked
// window and draws the head, the dials, the nine charts and the two tables. The page carries no
// data of its own. Kind, file and status names come from the server: they reach the drawing
// only as text nodes or through KT.esc.
(function () {
  'use strict';
  if (typeof window === 'undefined' || !window.KT) return;
  var KT = window.KT;

  var RANGES = { '15m': 900e3, '1h': 3600e3, '6h': 21600e3, '24h': 86400e3, '7d': 604800e3, '30d': 2592000e3 };
  var LIMIT_MS = 20000;
  // The self reading's key for the count of concurrent tasks, and its label.
  var TASKS = 'goroutines';

  // ---- Pure parts ------------------------------------------------------------------------------

  function num(v) {
    return typeof v === 'number' && isFinite(v) ? v : 0;
  }

  function tOf(p) {
    var t = p && p.t;
    if (typeof t === 'number') return t;
    var ms = Date.parse(t);
    return isNaN(ms) ? 0 : ms;
  }

  // The points of a tail merged into what is held: older points before the first new one are
  // kept, the rest replaced; points before floor are dropped but the newest of them.
  function mergeTail(held, fresh, floor) {
    var first = fresh.length ? tOf(fresh[0]) : Infinity;
    var out = held.filter(function (p) {
      return tOf(p) < first;
    });
    out = out.concat(fresh);
    var before = 0;
    while (before < out.length && tOf(out[before]) < floor) before++;
    return before > 1 ? out.slice(before - 1) : out;
  }

  // "1 d 1 h", "1 h 1 min", "5 min"; "—" for none.
  function uptimeText(s) {
    s = Math.floor(num(s));
    if (s <= 0) return '—';
    var d = Math.floor(s / 86400);
    var h = Math.floor((s % 86400) / 3600);
    var m = Math.floor((s % 3600) / 60);
    if (d) return d + ' d ' + h + ' h';
    if (h) return h + ' h ' + m + ' min';
    return m + ' min';
  }

  function secondsText(v) {
    return v >= 10 ? Math.round(v) + ' s' : v.toFixed(1) + ' s';
  }

  // Wall time of one run of a kind, or "—" when none ran.
  function perRun(kind) {
    var runs = num(kind && kind.runs);
    if (!runs) return '—';
    return KT.fmtMs ? KT.fmtMs(num(kind.wall_ms) / runs) : Math.round(num(kind.wall_ms) / runs) + ' ms';
  }

  function bytes(v) {
    return KT.fmtBytes ? KT.fmtBytes(v) : String(Math.round(v));
  }

  function grouped(v) {
    return Math.round(v).toLocaleString();
  }

  function pct(v) {
    return (v < 100 ? v.toFixed(1) : String(Math.round(v))) + ' %';
  }

  // The charts: per line its label, colour class, field, and whether it carries its peak.
  function chartDefs(d) {
    var kinds = Object.keys((d && d.kinds) || {}).sort();
    var files = Object.keys((d && d.files) || {}).sort();
    var fleet = (d && d.fleet) || {};
    var sites = fleet.sites && typeof fleet.sites === 'object' ? fleet.sites : {};
    var statuses = Object.keys(sites)
      .filter(function (k) {
        return k !== 'total';
      })
      .sort();
    var cls = function (i) {
      return 's' + (i % 10);
    };
    var hasFleet = Object.keys(sites).length > 0 || !!fleet.hosts;
    return {
      cpu: { floor: 50, zero: true, fmt: function (v) { return pct(v / 10); }, lines: [{ label: 'process', cls: 's0', field: 'cpu_permille', peak: true }] },
      mem: { floor: 1, fmt: bytes, lines: [{ label: 'resident', cls: 's0', field: 'rss' }, { label: 'heap in use', cls: 's1', field: 'heap_alloc' }, { label: 'heap reserved', cls: 's2', field: 'heap_sys' }] },
      counts: { floor: 10, fmt: grouped, lines: [{ label: 'tasks', cls: 's0', field: TASKS, peak: true }, { label: 'threads', cls: 's1', field: 'threads' }, { label: 'descriptors', cls: 's2', field: 'fds' }] },
      sched: { floor: 5, zero: true, fmt: grouped, lines: [{ label: 'slide (ms)', cls: 's0', field: 'slide_ms', peak: true }, { label: 'queue', cls: 's1', field: 'queue', peak: true }, { label: 'skipped', cls: 's2', field: 'skipped', onlyPeak: true }, { label: 'postponed', cls: 's3', field: 'postponed', onlyPeak: true }] },
      kinds: { floor: 1, fmt: secondsText, legend: true, lines: kinds.map(function (k, i) { return { label: k, cls: cls(i), field: 'kinds.' + k + '.wall_ms', scale: 1 / 1000 }; }) },
      files: { floor: 1, fmt: bytes, legend: true, lines: files.map(function (f, i) { return { label: f, cls: cls(i), field: 'files.' + f }; }) },
      fleet: { floor: 10, fmt: grouped, lines: hasFleet ? [{ label: 'sites', cls: 's0', field: 'fleet.sites.total' }, { label: 'hosts', cls: 's1', field: 'fleet.hosts.total' }, { label: 'targets', cls: 's2', field: 'fleet.targets' }] : [] },
      statuses: { floor: 5, zero: true, fmt: grouped, legend: true, lines: statuses.map(function (s, i) { return { label: s, cls: cls(i), field: 'fleet.sites.' + s }; }) },
      storage: { floor: 1, storage: true, fmt: function (v) { return v > 1000 ? bytes(v) : v.toFixed(1); }, lines: [{ label: 'free', cls: 's0', field: 'free_bytes' }, { label: 'write (ms)', cls: 's1', field: 'write_ms', peak: true }] },
    };
  }

  // A line's value at a point: the mean of its field (or its peak for a line drawn from peaks).
  function valueAt(p, line, which) {
    var src = which === 'max' || line.onlyPeak ? p.max : p.avg;
    var v = src && src[line.field];
    if (typeof v !== 'number') return null;
    return v * (line.scale || 1);
  }

  // ---- Drawing ---------------------------------------------------------------------------------

  function onAt(def, v) {
    return def.zero ? v !== null : v > 0;
  }

  function fx(v) {
    return Math.round(v * 10) / 10;
  }

  // A chart's own markup inside the engine's frame: a band from the peak down to the mean where
  // some peak stands above its mean, then each line, with its dots while it has three or fewer.
  function chartMarks(def, points, drawn, x, y) {
    var out = '';
    drawn.forEach(function (line) {
      if (!line.peak) return;
      var upper = [];
      var lower = [];
      var above = false;
      points.forEach(function (p) {
        var v = valueAt(p, line);
        var hi = valueAt(p, line, 'max');
        if (v === null || hi === null) return;
        if (hi > v) above = true;
        upper.push(fx(x(tOf(p))) + ' ' + fx(y(hi)));
        lower.unshift(fx(x(tOf(p))) + ' ' + fx(y(v)));
      });
      if (above && upper.length >= 2) out += '<path class="band ' + line.cls + '" d="M' + upper.concat(lower).join('L') + 'Z"/>';
    });
    drawn.forEach(function (line) {
      var path = '';
      var pen = false;
      var dots = [];
      points.forEach(function (p) {
        var v = valueAt(p, line);
        if (!onAt(def, v)) {
          pen = false;
          return;
        }
        path += (pen ? 'L' : 'M') + fx(x(tOf(p))) + ' ' + fx(y(v));
        pen = true;
        dots.push([fx(x(tOf(p))), fx(y(v))]);
      });
      if (path) out += '<path class="line ' + line.cls + '" fill="none" d="' + path + '"/>';
      if (dots.length <= 3) {
        dots.forEach(function (d) {
          out += '<circle class="dot ' + line.cls + '" cx="' + d[0] + '" cy="' + d[1] + '" r="3"/>';
        });
      }
    });
    return out;
  }

  // One chart block through the chart engine: its lines are the ones with a measure in the
  // window, picked from its legend; the frame, window gestures, crosshair and tooltip are the
  // engine's. c.geo and c.rows are what the gestures read.
  function drawChart(c, def, all, win, redraw) {
    var v = win.view();
    var points = KT.slice(all, tOf, v.a, v.b);
    var present = def.lines.filter(function (line) {
      return points.some(function (p) {
        return onAt(def, valueAt(p, line));
      });
    });
    var keyed = function (line) {
      return { key: line.field, label: line.label, cls: line.cls };
    };
    if (def.legend) {
      KT.legend(c.leg, present.map(keyed), c.el, redraw);
    } else if (c.leg) {
      // The fixed charts keep their written legend: one key per line, in the same order.
      KT.pickSeries(
        c.el,
        c.leg,
        def.lines.map(function (line) {
          return line.field;
        }),
        redraw,
      );
    }
    if (!present.length) {
      c.geo = KT.frame(c.svg, v.a, v.b, def.floor, def.fmt, null);
      KT.emptyChart(c.svg, 'nothing measured in this range', true);
      c.rows = null;
      return;
    }
    var drawn = present.filter(function (line) {
      return !KT.hiddenSeries(c.el, line.field);
    });
    var top = def.floor;
    points.forEach(function (p) {
      drawn.forEach(function (line) {
        top = Math.max(top, num(valueAt(p, line)), line.peak ? num(valueAt(p, line, 'max')) : 0);
      });
    });
    c.geo = KT.frame(c.svg, v.a, v.b, top * 1.15, def.fmt, function (x, y) {
      return chartMarks(def, points, drawn, x, y);
    });
    // The tooltip: the nearest point's time and each drawn line's written value.
    c.rows = function (t) {
      var p = KT.nearest(points, t, tOf);
      if (!p || !drawn.length) return '';
      var out = '<b>' + KT.esc(win.stamp(tOf(p))) + '</b>';
      drawn.forEach(function (line) {
        var val = valueAt(p, line);
        out += KT.tipRow(line.cls, line.label, val === null ? '—' : def.fmt(val));
      });
      return out;
    };
  }

  function cell(tr, text) {
    var td = document.createElement('td');
    td.textContent = text;
    tr.appendChild(td);
  }

  function drawHead(box, d) {
    var tag = box.querySelector('[data-self="status"]');
    var status = d.status || 'unknown';
    tag.textContent = status;
    tag.className = 'tag ' + ({ ok: 'ok', down: 'down', degraded: 'warn' }[status] || 'unknown');
    box.querySelector('[data-self="errors"]').textContent = [d.error, d.storage_error]
      .filter(function (e) {
        return e;
      })
      .join(' · ');
    var n = d.now || {};
    var s = d.storage_now || {};
    var dials = [
      ['CPU', pct(num(n.cpu_permille) / 10), n.cpu_cores ? pct(num(n.cpu_share) * 100).replace(' %', '%') + ' of ' + n.cpu_cores + ' cores' : ''],
      ['Memory', bytes(num(n.rss)), n.mem_total ? pct(num(n.mem_share) * 100).replace(' %', '%') + ' of the machine' : ''],
      ['tasks', grouped(num(n[TASKS])), grouped(num(n.threads)) + ' threads'],
      ['Descriptors', grouped(num(n.fds)), n.fds_max ? 'of ' + grouped(n.fds_max) : ''],
      ['Databases', bytes(num(n.db_bytes)), s.free_bytes ? bytes(s.free_bytes) + ' free' : ''],
      ['Write', num(s.write_ms).toFixed(1) + ' ms', 'synced, on the state directory'],
      ['Scheduler', grouped(num(n.queue)) + ' waiting', 'slide ' + grouped(num(n.slide_ms)) + ' ms · ' + grouped(num(n.skipped)) + ' skipped · ' + grouped(num(n.postponed)) + ' postponed'],
      ['Running for', uptimeText(n.uptime_s), ''],
    ];
    var row = box.querySelector('[data-self="dials"]');
    row.textContent = '';
    dials.forEach(function (dl) {
      var el = document.createElement('div');
      el.className = 'dial';
      var b = document.createElement('b');
      b.textContent = dl[1];
      var l = document.createElement('span');
      l.textContent = dl[0];
      var sm = document.createElement('small');
      sm.className = 'dim';
      sm.textContent = dl[2];
      el.appendChild(b);
      el.appendChild(l);
      el.appendChild(sm);
      row.appendChild(el);
    });
    var kinds = d.kinds || {};
    var kb = box.querySelector('[data-self="kinds"]');
    kb.textContent = '';
    var names = Object.keys(kinds).sort(function (a, b) {
      return num(kinds[b].wall_ms) - num(kinds[a].wall_ms);
    });
    names.forEach(function (k) {
      var tr = document.createElement('tr');
      cell(tr, k);
      cell(tr, grouped(num(kinds[k].runs)));
      cell(tr, secondsText(num(kinds[k].wall_ms) / 1000));
      cell(tr, perRun(kinds[k]));
      kb.appendChild(tr);
    });
    if (!names.length) {
      var none = document.createElement('tr');
      cell(none, 'no check ran in the last window');
      none.firstChild.colSpan = 4;
      kb.appendChild(none);
    }
    var files = d.files || {};
    var fb = box.querySelector('[data-self="files"]');
    fb.textContent = '';
    Object.keys(files)
      .sort(function (a, b) {
        return num(files[b]) - num(files[a]);
      })
      .forEach(function (f) {
        var tr = document.createElement('tr');
        cell(tr, f);
        cell(tr, bytes(num(files[f])));
        fb.appendChild(tr);
      });
  }

  // ---- Loading ---------------------------------------------------------------------------------

  function selfPage(box) {
    if (box._ktSelf) return;
    box._ktSelf = true;
    var st = { series: [], storage: [], data: null, ctl: null, bucket: 0, last: 0 };
    // The page's own pace: a tail at most once per this many milliseconds.
    var every = (Number(box.getAttribute('data-refresh')) || 30) * 1000;
    var win = null;
    var charts = Array.prototype.map.call(box.querySelectorAll('[data-chart]'), function (el) {
      var tip = el.querySelector('.tip');
      if (!tip) {
        tip = document.createElement('div');
        tip.className = 'tip';
        tip.hidden = true;
        el.appendChild(tip);
      }
      return { el: el, name: el.getAttribute('data-chart'), svg: el.querySelector('svg'), leg: el.querySelector('.legend'), tip: tip, geo: null, rows: null };
    });

    function hoverAll(t) {
      charts.forEach(function (c) {
        if (t === null || t === undefined || !c.geo) KT.crosshair(c.svg, null);
        else KT.crosshair(c.svg, c.geo, c.geo.x(t));
      });
    }

    function gestures(c) {
      win.wire(c, hoverAll);
    }

    function draw() {
      var d = st.data;
      if (!d) return;
      drawHead(box, d);
      var defs = chartDefs(d);
      charts.forEach(function (c) {
        var def = defs[c.name];
        if (!def || !c.svg) return;
        try {
          drawChart(c, def, def.storage ? st.storage : st.series, win, draw);
          gestures(c);
        } catch (e) {
          console.error(e);
        }
      });
    }

    // mode 'tail' asks only for what is newer than the newest point held, at the page's pace;
    // anything else reloads the whole range or the picked window.
    function load(mode, forced) {
      var tailing = mode === 'tail' && !forced;
      if (tailing && (st.ctl || Date.now() - st.last < every)) return;
      st.last = Date.now();
      if (st.ctl) st.ctl.abort();
      var ctl = new AbortController();
      st.ctl = ctl;
      var late = setTimeout(function () {
        ctl.abort();
      }, LIMIT_MS);
      var picked = win.win ? { from: Math.round(win.win.a), to: Math.round(win.win.b) } : null;
      var range = win.range;
      var span = picked ? picked.to - picked.from : RANGES[range] || win.fullSpan();
      var bucket = KT.niceBucket(span);
      var newest = st.series.length ? tOf(st.series[st.series.length - 1]) : 0;
      var tail = tailing && !picked && newest && bucket === st.bucket && Date.now() - newest < span;
      var q = picked
        ? 'from=' + picked.from + '&to=' + picked.to
        : tail
          ? 'from=' + (newest - bucket)
          : 'since=-' + encodeURIComponent(range);
      KT.getJSON('/api/v1/self?' + q + '&bucket=' + bucket, ctl.signal)
        .then(function (d) {
          if (st.ctl !== ctl) return;
          var fresh = KT.timed(d.series);
          var freshStorage = KT.timed(d.storage_series);
          var until = Date.parse(d.until) || Date.now();
          var changed = true;
          if (tail) {
            var before = st.series.length;
            var floor = until - span - bucket;
            st.series = mergeTail(st.series, fresh, floor);
            st.storage = mergeTail(st.storage, freshStorage, floor);
            changed = st.series.length !== before || tOf(st.series[st.series.length - 1]) !== newest;
          } else {
            st.series = fresh;
            st.storage = freshStorage;
          }
          if (!picked) {
            win.T1 = until;
            win.T0 = until - span;
          }
          st.bucket = bucket;
          st.data = d;
          if (changed && KT.live && KT.live.pulse) KT.live.pulse();
          if (tail && !changed) return;
          draw();
        })
        .catch(function () {})
        .then(function () {
          clearTimeout(late);
          if (st.ctl === ctl) st.ctl = null;
        });
    }

    // The range chips, "back to live" and the picked window's span are the shared window's.
    win = KT.timeline(box, { draw: draw, load: load });
    box._redraw = draw;
    KT.chartRuns(box, function () {
      if (st.ctl) st.ctl.abort();
    });
    load('full', true);
    win.tick();
  }

  selfPage.mergeTail = mergeTail;
  selfPage.uptimeText = uptimeText;
  selfPage.perRun = perRun;
  selfPage.secondsText = secondsText;
  selfPage.chartDefs = chartDefs;
  KT.selfPage = selfPage;

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll('#selfpage'), selfPage);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
