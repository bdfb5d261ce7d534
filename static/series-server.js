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

  var SVGNS = 'http://www.w3.org/2000/svg';

  function svgEl(name, attrs) {
    var e = document.createElementNS(SVGNS, name);
    Object.keys(attrs).forEach(function (k) {
      e.setAttribute(k, attrs[k]);
    });
    return e;
  }

  function drawChart(block, def, points, win) {
    var svg = block.querySelector('svg');
    if (!svg) return;
    var W = 600;
    var H = 160;
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.textContent = '';
    var drawn = def.lines.filter(function (line) {
      return points.some(function (p) {
        var v = valueAt(p, line);
        return def.zero ? v !== null : v > 0;
      });
    });
    if (def.legend) {
      var legend = block.querySelector('.legend');
      legend.textContent = '';
      drawn.forEach(function (line) {
        var k = document.createElement('span');
        k.className = 'k ' + line.cls;
        k.textContent = line.label;
        legend.appendChild(k);
      });
    }
    block._ktChart = { def: def, points: points, win: win, lines: drawn };
    wireTip(block);
    if (!drawn.length) {
      var t = svgEl('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle', class: 'empty' });
      t.textContent = 'nothing measured in this range';
      svg.appendChild(t);
      return;
    }
    var top = def.floor;
    points.forEach(function (p) {
      drawn.forEach(function (line) {
        top = Math.max(top, num(valueAt(p, line)), line.peak ? num(valueAt(p, line, 'max')) : 0);
      });
    });
    top *= 1.15;
    var span = Math.max(1, win.to - win.from);
    var x = function (t) {
      return ((t - win.from) / span) * W;
    };
    var y = function (v) {
      return H - (v / top) * H;
    };
    // A line with its peak: a band from the peak down to the mean behind it, when some peak
    // stands above its mean.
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
        upper.push(x(tOf(p)).toFixed(1) + ' ' + y(hi).toFixed(1));
        lower.unshift(x(tOf(p)).toFixed(1) + ' ' + y(v).toFixed(1));
      });
      if (!above || upper.length < 2) return;
      svg.appendChild(svgEl('path', { d: 'M' + upper.concat(lower).join('L') + 'Z', class: 'band ' + line.cls }));
    });
    drawn.forEach(function (line) {
      var path = '';
      var pen = false;
      var dots = [];
      points.forEach(function (p) {
        var v = valueAt(p, line);
        var on = def.zero ? v !== null : v > 0;
        if (!on) {
          pen = false;
          return;
        }
        path += (pen ? 'L' : 'M') + x(tOf(p)).toFixed(1) + ' ' + y(v).toFixed(1);
        pen = true;
        dots.push([x(tOf(p)), y(v)]);
      });
      svg.appendChild(svgEl('path', { d: path, class: 'line ' + line.cls, fill: 'none' }));
      if (dots.length <= 3) {
        dots.forEach(function (d) {
          svg.appendChild(svgEl('circle', { cx: d[0].toFixed(1), cy: d[1].toFixed(1), r: 3, class: 'dot ' + line.cls }));
        });
      }
    });
  }

  // The tooltip: the nearest point's time and each drawn line's written value, as text.
  function wireTip(block) {
    if (block._ktTip) return;
    block._ktTip = true;
    var svg = block.querySelector('svg');
    var tip = document.createElement('div');
    tip.className = 'tip';
    tip.hidden = true;
    block.appendChild(tip);
    svg.addEventListener('mouseleave', function () {
      tip.hidden = true;
    });
    svg.addEventListener('mousemove', function (ev) {
      var c = block._ktChart;
      if (!c || !c.points.length) return;
      var r = svg.getBoundingClientRect();
      var t = c.win.from + ((ev.clientX - r.left) / Math.max(1, r.width)) * (c.win.to - c.win.from);
      var best = c.points[0];
      c.points.forEach(function (p) {
        if (Math.abs(tOf(p) - t) < Math.abs(tOf(best) - t)) best = p;
      });
      tip.textContent = '';
      var head = document.createElement('b');
      head.textContent = new Date(tOf(best)).toLocaleString();
      tip.appendChild(head);
      c.lines.forEach(function (line) {
        var v = valueAt(best, line);
        var row = document.createElement('div');
        row.className = 'k ' + line.cls;
        row.textContent = line.label + ': ' + (v === null ? '—' : c.def.fmt(v));
        tip.appendChild(row);
      });
      tip.hidden = false;
    });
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
    var st = { range: '6h', picked: null, series: [], storage: [], data: null, ctl: null, bucket: 0, win: null, last: 0 };
    // The page's own pace: a tail at most once per this many milliseconds.
    var every = (Number(box.getAttribute('data-refresh')) || 30) * 1000;

    function bucketFor(span) {
      if (KT.niceBucket) return KT.niceBucket(span);
      return Math.max(1000, Math.round(span / 1000 / 1000) * 1000);
    }

    function draw() {
      var d = st.data;
      if (!d) return;
      drawHead(box, d);
      var defs = chartDefs(d);
      Array.prototype.forEach.call(box.querySelectorAll('[data-chart]'), function (block) {
        var def = defs[block.getAttribute('data-chart')];
        if (!def) return;
        try {
          drawChart(block, def, def.storage ? st.storage : st.series, st.win);
        } catch (e) {
          console.error(e);
        }
      });
      var span = box.querySelector('[data-self="span"]');
      span.textContent = st.picked ? new Date(st.win.from).toLocaleString() + ' – ' + new Date(st.win.to).toLocaleString() : '';
    }

    function load(force) {
      if (st.ctl && !force) return;
      if (!force && Date.now() - st.last < every) return;
      st.last = Date.now();
      if (st.ctl) st.ctl.abort();
      var ctl = new AbortController();
      st.ctl = ctl;
      var late = setTimeout(function () {
        ctl.abort();
      }, LIMIT_MS);
      var span = st.picked ? st.picked.to - st.picked.from : RANGES[st.range];
      var bucket = bucketFor(span);
      var newest = st.series.length ? tOf(st.series[st.series.length - 1]) : 0;
      var tail = !force && !st.picked && newest && bucket === st.bucket && Date.now() - newest < span;
      var q = st.picked
        ? 'from=' + st.picked.from + '&to=' + st.picked.to
        : tail
          ? 'from=' + (newest - bucket)
          : 'since=-' + st.range;
      fetch('/api/v1/self?' + q + '&bucket=' + bucket, { credentials: 'same-origin', headers: { 'X-Requested-With': 'fetch' }, signal: ctl.signal })
        .then(function (res) {
          if (!res.ok) throw new Error('HTTP ' + res.status);
          return res.json();
        })
        .then(function (d) {
          if (st.ctl !== ctl) return;
          var fresh = Array.isArray(d.series) ? d.series : [];
          var freshStorage = Array.isArray(d.storage_series) ? d.storage_series : [];
          var until = Date.parse(d.until) || Date.now();
          var changed = true;
          if (tail) {
            var before = st.series.length;
            var floor = until - span - bucket;
            st.series = mergeTail(st.series, fresh, floor);
            st.storage = mergeTail(st.storage, freshStorage, floor);
            changed = st.series.length !== before || tOf(st.series[st.series.length - 1]) !== newest;
            st.win = { from: until - span, to: until };
          } else {
            st.series = fresh;
            st.storage = freshStorage;
            st.win = { from: Date.parse(d.since) || until - span, to: until };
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

    Array.prototype.forEach.call(box.querySelectorAll('[data-range]'), function (chip) {
      chip.addEventListener('click', function () {
        st.range = chip.getAttribute('data-range');
        st.picked = null;
        Array.prototype.forEach.call(box.querySelectorAll('[data-range]'), function (c) {
          c.classList.toggle('on', c === chip);
        });
        load(true);
      });
    });
    var back = box.querySelector('[data-live-back]');
    if (back) {
      back.addEventListener('click', function () {
        st.picked = null;
        back.hidden = true;
        load(true);
      });
    }
    load(true);
    if (KT.live && KT.live.on) {
      KT.live.on(
        function () {
          if (!st.picked) load(false);
        },
        box,
        'self',
      );
    }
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
