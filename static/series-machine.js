// A monitored machine on charts: its dials and one-second sparklines, its metric charts, the
// CPU and memory of its accounts, its volumes, sensors, core frequencies, firewall and
// name-server counters, the readings of one agent-fed check and the services checked on it.
// What a machine measures and how to read it is the table below; the frame, the shared window
// and the legend rule are the chart engine's. Wires every ".machine[data-host]" box once.
(function () {
  'use strict';
  var KT = window.KT;
  if (!KT || !KT.frame) return;

  var MIB = 1048576;
  var HEAVY_EVERY = 10000;
  var PULSE_KEPT = 300000;
  var ROWS_MAX = 12;
  var CHIPS_MAX = 12;
  var COLOURS = 16;

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }
  function T(p) {
    return KT.tOf(p);
  }
  function fx(v) {
    return Math.round(v * 10) / 10;
  }
  function store(key, value) {
    try {
      if (value === undefined) return window.localStorage.getItem(key);
      window.localStorage.setItem(key, value);
    } catch (e) {
      // the choice then lasts for the page's life only
    }
    return null;
  }

  // ---- Units ------------------------------------------------------------------------------------

  function whole(v) {
    return String(Math.round(v));
  }
  function oneBelow10(v) {
    return Math.abs(v) < 10 ? v.toFixed(1) : String(Math.round(v));
  }
  function pctWhole(v) {
    return Math.round(v) + '%';
  }
  function pctOne(v) {
    return oneBelow10(v) + '%';
  }
  function perSec(v) {
    return oneBelow10(v) + '/s';
  }
  function bits(v) {
    return KT.fmtBits(v);
  }
  function mhz(v) {
    return v >= 1000 ? (v / 1000).toFixed(2) + ' GHz' : Math.round(v) + ' MHz';
  }
  function cpuThread(v) {
    return (v < 10000 ? (v / 10).toFixed(1) : String(Math.round(v / 10))) + ' %';
  }
  function rate(v) {
    if (v >= 100) return Math.round(v) + '/s';
    if (v >= 10) return v.toFixed(1) + '/s';
    return v.toFixed(2) + '/s';
  }
  function grouped(v) {
    return Math.round(v).toLocaleString();
  }

  function field(name, scale) {
    return function (p) {
      return num(p[name]) / (scale || 1);
    };
  }
  function s(key, label, cls, get, more) {
    var o = { key: key, label: label, cls: cls, get: get };
    if (more) Object.keys(more).forEach(function (k) {
      o[k] = more[k];
    });
    return o;
  }

  function detailed(p) {
    return num(p.mem_free) > 0 || num(p.mem_cached) > 0 || num(p.mem_buffers) > 0;
  }
  function memUsed(p) {
    if (detailed(p)) return Math.max(0, num(p.mem_total) - num(p.mem_free) - num(p.mem_buffers) - num(p.mem_cached));
    return num(p.mem_used);
  }
  function memFree(p) {
    return detailed(p) ? num(p.mem_free) : Math.max(0, num(p.mem_total) - num(p.mem_used));
  }

  // What a machine measures, by chart kind.
  var KINDS = {
    cpu: {
      unit: pctWhole,
      top: 100,
      series: [s('busy', 'busy', 'total', field('cpu', 10), { peak: field('cpu_max', 10) }), s('iowait', 'iowait', 'tx', field('iowait', 10))],
    },
    load: { unit: oneBelow10, series: [s('1m', '1m', 'l1', field('load', 100)), s('5m', '5m', 'l5', field('load5', 100)), s('15m', '15m', 'l15', field('load15', 100))] },
    mem: {
      unit: KT.fmtBytes,
      stacked: true,
      tall: true,
      series: [
        s('used', 'used', 'm-used', memUsed),
        s('buffers', 'buffers', 'm-buf', field('mem_buffers')),
        s('cached', 'cached', 'm-cache', field('mem_cached')),
        s('free', 'free', 'm-free', memFree),
        s('available', 'available', 'm-avail', function (p) {
          return Math.max(0, num(p.mem_total) - num(p.mem_avail));
        }, { line: true, shows: field('mem_avail') }),
        s('swap', 'swap', 'm-swap', field('swap_used'), { down: true }),
      ],
    },
    net: {
      unit: bits,
      mirror: true,
      series: [s('out', 'out', 'up', field('net_tx'), { peak: field('net_tx_max') }), s('in', 'in', 'dl', field('net_rx'), { peak: field('net_rx_max'), down: true })],
    },
    disk: { unit: KT.fmtRate, mirror: true, series: [s('read', 'read', 'up', field('disk_r')), s('write', 'write', 'dn', field('disk_w'), { down: true })] },
    temp: { unit: function (v) { return Math.round(v) + ' °C'; }, optional: true, series: [s('max', 'max', 'total', field('temp'))] },
    psi: {
      unit: pctOne,
      top: 100,
      optional: true,
      series: [
        s('CPU', 'CPU', 'l1', field('psi_cpu', 10)),
        s('memory', 'memory', 'm-used', field('psi_mem', 10)),
        s('I/O', 'I/O', 'l15', field('psi_io', 10)),
        s('I/O · all stalled', 'I/O · all stalled', 'tx', field('psi_io_full', 10)),
        s('memory · all stalled', 'memory · all stalled', 'sl3', field('psi_mem_full', 10)),
      ],
    },
    procs: { unit: whole, optional: true, series: [s('running', 'running', 'l1', field('procs_running')), s('blocked on I/O', 'blocked on I/O', 'l15', field('procs_blocked'))] },
    sockets: {
      unit: whole,
      optional: true,
      series: [
        s('v4 in use', 'v4 in use', 'l1', field('tcp4_inuse')),
        s('v4 TIME_WAIT', 'v4 TIME_WAIT', 'l5', field('tcp4_tw')),
        s('v4 orphan', 'v4 orphan', 'l15', field('tcp4_orphan')),
        s('v6 in use', 'v6 in use', 'u4', field('tcp6_inuse')),
        s('v6 TIME_WAIT', 'v6 TIME_WAIT', 'u5', field('tcp6_tw')),
        s('v6 orphan', 'v6 orphan', 'u6', field('tcp6_orphan')),
      ],
    },
    tcp: {
      unit: perSec,
      optional: true,
      series: [
        s('retransmits', 'retransmits', 'l1', field('tcp_retrans')),
        s('accepted', 'accepted', 'l5', field('tcp_passive')),
        s('opened', 'opened', 'l15', field('tcp_active')),
        s('refused', 'refused', 'tx', field('tcp_fails')),
        s('listen overflow', 'listen overflow', 'u4', field('listen_overflow')),
        s('listen drops', 'listen drops', 'u5', field('listen_drops')),
      ],
    },
    neterr: { unit: perSec, optional: true, series: [s('errors', 'errors', 'tx', field('net_errs')), s('dropped', 'dropped', 'l15', field('net_drops'))] },
    fds: { unit: whole, optional: true, series: [s('open', 'open', 'l1', field('fds'))] },
    freq: { unit: mhz, optional: true, series: [s('mean', 'average', 'l1', field('cpu_mhz')), s('min', 'slowest core', 'l15', field('cpu_mhz_min'))] },
    ecc: { unit: whole, optional: true, series: [s('corrected', 'corrected', 'l5', field('ecc_ce')), s('UNCORRECTED', 'UNCORRECTED', 'l15', field('ecc_ue'))] },
  };

  var MODE_HELP = {
    busy: 'only the accounts that took at least a hundredth of the machine — of its CPUs, or of its memory — at some point in this window',
    active: 'every account that did something in this window',
    all: 'every account of the machine, idle ones included',
  };
  var TOTAL_TITLE = 'every account added up, peaks included — what all of them together did to the machine · off by default: it dwarfs the individual lines';

  // ---- Helpers over point lists -----------------------------------------------------------------

  var timed = KT.timed;
  function newest(points) {
    return points && points.length ? points[points.length - 1].t : null;
  }
  function fromOn(held, fresh, from) {
    if (!fresh.length) return held;
    var first = from === undefined ? fresh[0].t : from;
    return held
      .filter(function (p) {
        return p.t < first;
      })
      .concat(fresh);
  }
  function inside(points, a, b) {
    return points.filter(function (p) {
      return p.t >= a && p.t <= b;
    });
  }

  // A named list merged by name: fresh lines join, held ones take the fresh points from their
  // first on; every line drops what scrolled out, and an emptied line disappears.
  function mergeNamed(held, fresh, nameOf, keep, floor) {
    var by = new Map();
    held.forEach(function (l) {
      by.set(nameOf(l), l);
    });
    fresh.forEach(function (f) {
      var h = by.get(nameOf(f));
      if (!h) {
        by.set(nameOf(f), f);
        held.push(f);
        return;
      }
      h.pts = fromOn(h.pts, f.pts);
      keep(h, f);
    });
    return held.filter(function (l) {
      l.pts = KT.keepOne(l.pts, T, floor);
      return l.pts.length > 0;
    });
  }
  function lines(list, nameKey) {
    return (Array.isArray(list) ? list : [])
      .filter(function (l) {
        return l && typeof l === 'object';
      })
      .map(function (l) {
        var o = {};
        Object.keys(l).forEach(function (k) {
          o[k] = l[k];
        });
        o.name = String(l[nameKey] === undefined || l[nameKey] === null ? '' : l[nameKey]);
        o.pts = timed(l.pts);
        return o;
      });
  }

  // At most 12 tooltip rows: rows at or below zero go first, then the rest is cut.
  function capRows(rows) {
    if (rows.length <= ROWS_MAX) return rows.map(function (r) {
      return r.html;
    }).join('');
    var kept = rows.filter(function (r) {
      return r.v > 0;
    });
    var cut = rows.length - Math.min(ROWS_MAX, kept.length);
    var out = kept.slice(0, ROWS_MAX).map(function (r) {
      return r.html;
    });
    return out.join('') + '<br>' + KT.esc('+ ' + cut + ' more');
  }

  function pendingStroke(pts, get, bucket, vb, x, y, cls) {
    if (!pts.length) return '';
    var last = pts[pts.length - 1];
    if (!(vb - last.t > 1.5 * bucket)) return '';
    var Y = fx(y(get(last)));
    return '<path class="pending ' + cls + '" d="M' + fx(x(last.t)) + ' ' + Y + 'L' + fx(x(vb)) + ' ' + Y + '"/>';
  }
  function linePath(pts, get, x, y, cls) {
    if (!pts.length) return '';
    var d = '';
    pts.forEach(function (p, i) {
      d += (i ? 'L' : 'M') + fx(x(p.t)) + ' ' + fx(y(get(p)));
    });
    return '<path class="line ' + cls + '" d="' + d + '"/>';
  }
  function bandPath(pts, lo, hi, x, y, cls) {
    if (!pts.length) return '';
    var d = '';
    pts.forEach(function (p, i) {
      d += (i ? 'L' : 'M') + fx(x(p.t)) + ' ' + fx(y(hi(p)));
    });
    for (var i = pts.length - 1; i >= 0; i--) d += 'L' + fx(x(pts[i].t)) + ' ' + fx(y(lo(pts[i])));
    return '<path class="band ' + cls + '" d="' + d + 'Z"/>';
  }

  // ---- Dials and sparklines ---------------------------------------------------------------------

  function arcPoint(p, r) {
    var a = Math.PI - (Math.max(0, Math.min(100, p)) / 100) * Math.PI;
    return [fx(60 + r * Math.cos(a)), fx(58 - r * Math.sin(a))];
  }
  function arc(from, to, r, cls) {
    var a = arcPoint(from, r);
    var b = arcPoint(to, r);
    return '<path class="' + cls + '" d="M' + a[0] + ' ' + a[1] + 'A' + r + ' ' + r + ' 0 0 1 ' + b[0] + ' ' + b[1] + '"/>';
  }
  function dialClass(v) {
    return v >= 90 ? 'down' : v >= 70 ? 'warn' : 'ok';
  }
  function dialText(v) {
    return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + '%';
  }
  // A half circle of radius 42 about (60, 58), 1.8° per percent; v null: no reading.
  function dialMarkup(v, arcs) {
    var out = '<svg viewBox="0 0 120 70" class="dialsvg">' + arc(0, 100, 42, 'track');
    [0, 25, 50, 75, 100].forEach(function (p) {
      var a = arcPoint(p, 46);
      var b = arcPoint(p, 50);
      out += '<line class="tick" x1="' + a[0] + '" y1="' + a[1] + '" x2="' + b[0] + '" y2="' + b[1] + '"/>';
    });
    if (v === null) return out + '<text class="fig" x="60" y="56" text-anchor="middle">—</text></svg>';
    return (
      out +
      '<g class="arcs">' +
      dialArcs(v, arcs) +
      '</g><line class="needle" x1="60" y1="58" x2="24" y2="58"/><text class="fig" x="60" y="56" text-anchor="middle"></text></svg>'
    );
  }
  function dialArcs(v, arcs) {
    var out = '';
    var cls = dialClass(v);
    (arcs || [[v, 42]]).forEach(function (a) {
      if (a[0] > 0.3 || !arcs) out += arc(0, Math.min(100, a[0]), a[1], 'arc ' + cls);
    });
    return out;
  }
  // The needle of a dial already drawn turns to the new value, so it glides there.
  function setDial(el, v, arcs) {
    if (v === null) {
      el.innerHTML = dialMarkup(null);
      return;
    }
    var needle = el.querySelector('.needle');
    if (!needle) {
      el.innerHTML = dialMarkup(v, arcs);
      needle = el.querySelector('.needle');
    } else {
      el.querySelector('g.arcs').innerHTML = dialArcs(v, arcs);
    }
    var cls = dialClass(v);
    needle.setAttribute('class', 'needle ' + cls);
    needle.style.transform = 'rotate(' + fx(Math.max(0, Math.min(100, v)) * 1.8) + 'deg)';
    var fig = el.querySelector('text.fig');
    fig.setAttribute('class', 'fig ' + cls);
    fig.textContent = dialText(v);
  }

  function wireMachine(box) {
    if (box._ktMachine) return;
    box._ktMachine = true;
    var host = box.getAttribute('data-host') || '';
    var site = box.getAttribute('data-site') || '';
    var threads = Math.max(1, num(box.getAttribute('data-threads')) || 1);
    var uplink = num(box.getAttribute('data-uplink'));
    var base = site
      ? '/api/v1/sites/' + encodeURIComponent(site) + '/metrics'
      : '/api/v1/hosts/' + encodeURIComponent(host) + '/metrics';

    var charts = [];
    KT.$$('.mchart', box).forEach(function (el) {
      var c = {
        el: el,
        svg: el.querySelector('svg'),
        tip: el.querySelector('.tip'),
        leg: el.querySelector('.legend, .mleg, .uleg, .svcleg, .tleg, .kleg, .fleg'),
        head: el.querySelector('h3'),
        geo: null,
        rows: null,
      };
      var kind = el.getAttribute('data-kind');
      if (el.hasAttribute('data-svc')) {
        c.type = 'svc';
        try {
          c.svc = JSON.parse(el.getAttribute('data-svc'));
          if (!Array.isArray(c.svc)) c.svc = null;
        } catch (e) {
          c.svc = null;
        }
      } else if (kind === 'mounts' || kind === 'temps' || kind === 'nft' || kind === 'freq') c.type = kind;
      else if (el.hasAttribute('data-readings')) c.type = 'readings';
      else if (el.hasAttribute('data-bind')) {
        c.type = 'bind';
        c.names = el
          .getAttribute('data-bind')
          .split(',')
          .map(function (n) {
            return n.trim();
          })
          .filter(Boolean);
      } else if (kind && KINDS[kind]) c.type = 'metric';
      else if (el.getAttribute('data-umode') === 'cpu' || el.getAttribute('data-umode') === 'rss') c.type = 'users';
      else return;
      c.kind = kind;
      charts.push(c);
    });
    var has = function (type) {
      return charts.some(function (c) {
        return c.type === type;
      });
    };
    var readingsEl = box.querySelector('.mchart[data-readings]');
    var dials = KT.$$('[data-dial]', box);
    var sparks = KT.$$('[data-spark]', box);
    var lives = KT.$$('[data-live]', box);

    var st = {
      series: [],
      bucket: 1000,
      sil: [],
      users: [],
      ubucket: 5000,
      total: null,
      totalHidden: !(KT.prefs && KT.prefs.users_total),
      totalFetched: false,
      mounts: [],
      temps: [],
      cores: [],
      readings: { unit: 'count', series: [] },
      bind: null,
      nft: [],
      services: [],
      pulse: [],
      lastHeavy: 0,
      colours: new Map(),
      umode: store('kt.users') || 'busy',
      fmode: store('kt.freq') || 'summary',
      nmode: 'busy',
      fam: {},
    };
    if (!MODE_HELP[st.umode]) st.umode = 'busy';
    if (st.fmode !== 'cores') st.fmode = 'summary';
    // One selection, one search and one mode for the CPU and the memory account charts.
    var ust = { _sel: new Set(), _off: new Set(), search: '', open: false };
    var nst = { _sel: new Set(), _off: new Set(), search: '', open: false };
    var wantUser = null;
    var hashUser = /(?:^#|&)user=([^&]*)/.exec(location.hash || '');
    if (hashUser) {
      try {
        wantUser = decodeURIComponent(hashUser[1]);
      } catch (e) {
        wantUser = null;
      }
    }

    var win = null;
    var ctl = null;
    var seq = 0;

    // Colours follow first appearance on a live window and stay through zooms; a line first
    // met in a picked window takes the last colour until the window is live again.
    function colourOf(name) {
      if (!st.colours.has(name)) {
        if (win && win.win) return 'u' + (COLOURS - 1);
        st.colours.set(name, st.colours.size % COLOURS);
      }
      return 'u' + st.colours.get(name);
    }
    function live() {
      return !win.win;
    }
    // The machine has gone quiet when, on a live window, its last silence reaches the end.
    function quietSince() {
      if (!live() || !st.sil.length) return null;
      var last = st.sil[st.sil.length - 1];
      return last[1] >= win.T1 - 1000 ? last[0] : null;
    }
    function lastMemTotal() {
      for (var i = st.series.length - 1; i >= 0; i--) {
        if (num(st.series[i].mem_total) > 0) return num(st.series[i].mem_total);
      }
      return 0;
    }

    // ---- Loads ----------------------------------------------------------------------------------

    function sig() {
      var ls = st.sil[st.sil.length - 1];
      return [st.series.length, newest(st.series), newest(st.pulse), ls ? ls.join('-') : ''].join('|');
    }
    function newestAccount() {
      var n = null;
      st.users.forEach(function (u) {
        var t = newest(u.pts);
        if (t !== null && (n === null || t > n)) n = t;
      });
      return n;
    }

    function load(mode, forced) {
      if (ctl && !forced) return;
      var now = Date.now();
      var want = KT.niceBucket(win.win ? win.win.b - win.win.a : win.fullSpan());
      var held = newest(st.series);
      if (mode === 'tail' && (held === null || want !== st.bucket || held < now - win.fullSpan())) mode = 'full';
      var ub = Math.max(want, 10000);
      var heavy = mode === 'full' || now - st.lastHeavy > HEAVY_EVERY;
      var heavyStart = st.lastHeavy ? st.lastHeavy - st.ubucket : null;
      var extras = '';
      var wantTotal = has('users') && !st.totalHidden;
      if (heavy) {
        if (has('users')) extras += '&users=1' + (wantTotal ? '&users_total=1' : '');
        if (has('mounts')) extras += '&mounts=1';
      }
      if (has('temps')) extras += '&temps=1';
      if (has('freq')) extras += '&cores=1';
      if (heavy) {
        if (readingsEl) extras += '&readings=' + encodeURIComponent(readingsEl.getAttribute('data-readings'));
        if (has('bind')) extras += '&bind=1';
        if (has('nft')) extras += '&nft=1';
        if (has('svc')) extras += '&services=1';
      }
      if (dials.length || sparks.length || lives.length) extras += '&pulse=' + Math.round(newest(st.pulse) || 0);
      var from = null;
      var url;
      if (mode === 'full') {
        url = base + '?' + (win.win ? 'from=' + Math.round(win.win.a) + '&to=' + Math.round(win.win.b) : 'since=-' + encodeURIComponent(win.range));
        url += '&bucket=' + want + '&ubucket=' + ub + extras;
      } else {
        ub = st.ubucket;
        var start = held - st.bucket / 2;
        var na = newestAccount();
        var ustart = na === null ? start : na - ub / 2;
        from = Math.min(start, ustart);
        if (heavy && heavyStart !== null) from = Math.min(from, heavyStart);
        url = base + '?from=' + Math.round(from) + '&bucket=' + st.bucket + '&ubucket=' + ub + extras;
      }
      if (heavy) st.lastHeavy = now;
      if (ctl) ctl.abort();
      var c = new AbortController();
      ctl = c;
      var my = ++seq;
      var timer = setTimeout(function () {
        c.abort();
      }, 20000);
      return KT.getJSON(url, c.signal)
        .then(function (ans) {
          if (my !== seq || !ans || typeof ans !== 'object') return;
          var before = sig();
          if (mode === 'full') takeFull(ans, want, ub, wantTotal);
          else takeTail(ans, from);
          pickHashUser();
          var changed = mode === 'full' || sig() !== before;
          if (changed && mode === 'tail') KT.live.pulse();
          if (!changed) return;
          draw();
        })
        .catch(function (e) {
          if (e && e.name === 'AbortError') return;
          console.error('host series', e);
        })
        .finally(function () {
          clearTimeout(timer);
          if (ctl === c) ctl = null;
        });
    }

    function takeHeavy(ans, merge, floor) {
      var pick = function (key, list, nameKey, keep) {
        if (!Array.isArray(ans[key])) return list;
        var fresh = lines(ans[key], nameKey);
        return merge ? mergeNamed(list, fresh, function (l) {
          return l.name;
        }, keep, floor) : fresh;
      };
      st.users = pick('users', st.users, 'user', function (h, f) {
        if (Array.isArray(f.sites) && f.sites.length) h.sites = f.sites;
      });
      st.mounts = pick('mounts', st.mounts, 'path', function (h, f) {
        h.total = f.total;
      });
      st.temps = pick('temps', st.temps, 'name', function (h, f) {
        h.peak = Math.max(num(h.peak), num(f.peak));
      });
      st.cores = pick('cores', st.cores, 'name', function () {});
      st.nft = pick('nft', st.nft, 'name', function (h, f) {
        h.total = f.total;
      });
      if (ans.readings && typeof ans.readings === 'object') {
        var fresh = lines(ans.readings.series, 'name');
        st.readings = {
          unit: ans.readings.unit || st.readings.unit || 'count',
          series: merge ? mergeNamed(st.readings.series, fresh, function (l) {
            return l.name;
          }, function () {}, floor) : fresh,
        };
      }
      if (ans.bind && typeof ans.bind === 'object') {
        var rates = {};
        var held = merge && st.bind ? st.bind.rates : {};
        var got = ans.bind.rates && typeof ans.bind.rates === 'object' ? ans.bind.rates : {};
        Object.keys(held).forEach(function (k) {
          rates[k] = held[k];
        });
        Object.keys(got).forEach(function (k) {
          var pts = timed(got[k]);
          rates[k] = merge && rates[k] ? KT.keepOne(fromOn(rates[k], pts), T, floor) : pts;
        });
        st.bind = { rates: rates, zones: ans.bind.zones, version: ans.bind.version };
      }
      if (Array.isArray(ans.services)) {
        var svc = ans.services
          .filter(function (e) {
            return e && typeof e === 'object';
          })
          .map(function (e) {
            return { target: num(e.target), family: num(e.family), pts: timed(e.pts), spans: Array.isArray(e.spans) ? e.spans : [] };
          });
        if (!merge) st.services = svc;
        else {
          svc.forEach(function (e) {
            var h = st.services.find(function (x) {
              return x.target === e.target && x.family === e.family;
            });
            if (!h) st.services.push(e);
            else h.pts = KT.keepOne(fromOn(h.pts, e.pts), T, floor);
          });
        }
      }
      if (ans.users_total && typeof ans.users_total === 'object') {
        var tp = timed(ans.users_total.pts);
        st.total = merge && st.total ? { pts: KT.keepOne(fromOn(st.total.pts, tp), T, floor) } : { pts: tp };
      }
    }

    function takePulse(ans) {
      if (!Array.isArray(ans.pulse)) return;
      var fresh = timed(ans.pulse);
      var all = fromOn(st.pulse, fresh);
      var cut = (newest(all) || 0) - PULSE_KEPT;
      st.pulse = all.filter(function (p) {
        return p.t >= cut;
      });
    }

    function takeFull(ans, want, ub, askedTotal) {
      st.bucket = want;
      st.ubucket = ub;
      st.series = timed(ans.series);
      st.sil = Array.isArray(ans.silences) ? ans.silences.slice() : [];
      win.T0 = T({ t: ans.since });
      win.T1 = T({ t: ans.until });
      if (has('users')) {
        st.users = [];
        st.total = null;
      }
      takeHeavy(ans, false, 0);
      if (askedTotal) st.totalFetched = true;
      takePulse(ans);
      if (live()) {
        st.users.forEach(function (u) {
          colourOf(u.name);
        });
      }
    }

    function takeTail(ans, from) {
      st.sil = KT.mergeSilences(st.sil, Array.isArray(ans.silences) ? ans.silences : [], from);
      var fresh = timed(ans.series);
      if (fresh.length) st.series = fromOn(st.series, fresh, fresh[0].t - st.bucket / 2);
      win.T1 = T({ t: ans.until });
      win.T0 = win.T1 - win.fullSpan();
      st.series = KT.keepOne(st.series, T, win.T0 - st.bucket);
      takeHeavy(ans, true, win.T0 - st.ubucket);
      takePulse(ans);
      st.users.forEach(function (u) {
        colourOf(u.name);
      });
    }

    // "#user=<login>" lands on that account once it is listed.
    function pickHashUser() {
      if (wantUser === null) return;
      var found = st.users.some(function (u) {
        return u.name === wantUser;
      });
      if (!found) return;
      ust._sel = new Set([wantUser]);
      ust._off = new Set();
      ust.search = wantUser;
      var name = wantUser;
      wantUser = null;
      setTimeout(function () {
        KT.$$('.usearch', box).forEach(function (i) {
          i.value = name;
        });
        var cpu = box.querySelector('.mchart[data-umode="cpu"]');
        if (cpu && cpu.scrollIntoView) cpu.scrollIntoView({ block: 'center' });
      }, 0);
    }

    // ---- Drawing --------------------------------------------------------------------------------

    function headline(c, html) {
      if (!c.head || c._ktHead === html) return;
      c._ktHead = html;
      var hl = c.head.querySelector('.hl');
      if (!hl) {
        hl = document.createElement('span');
        hl.className = 'hl';
        c.head.appendChild(document.createTextNode(' '));
        c.head.appendChild(hl);
      }
      hl.innerHTML = html;
    }
    function quietHeadline(c, since) {
      headline(c, '<span class="n c-down">' + KT.esc('nothing received since ' + new Date(since).toLocaleTimeString()) + '</span>');
    }

    function gestures(c) {
      win.wire(c, hoverAll, function (r, t) {
        return r ? '<b>' + KT.esc(win.stamp(t)) + '</b>' + r : '';
      });
    }
    function hoverAll(t) {
      charts.forEach(function (c) {
        if (!c.svg) return;
        if (t === null || t === undefined || !c.geo || c.el.hidden) KT.crosshair(c.svg, null);
        else KT.crosshair(c.svg, c.geo, c.geo.x(t));
      });
    }
    function empty(c, v, message, max, unit, opts) {
      c.rows = null;
      c.geo = KT.frame(c.svg, v.a, v.b, max || 1, unit || String, null, opts);
      KT.emptyChart(c.svg, message, true);
      gestures(c);
    }

    function drawOne(c) {
      try {
        if (!c.svg) return;
        if (c.type === 'svc') drawServices(c);
        else if (c.type === 'metric') drawMetric(c);
        else if (c.type === 'users') drawUsers(c);
        else if (c.type === 'mounts') drawMounts(c);
        else if (c.type === 'temps') drawTemps(c);
        else if (c.type === 'nft') drawNft(c);
        else if (c.type === 'freq') drawFreq(c);
        else if (c.type === 'readings') drawReadings(c);
        else if (c.type === 'bind') drawBind(c);
      } catch (e) {
        console.error('chart draw', e);
      }
    }

    function draw() {
      box._silences = st.sil;
      var q = quietSince();
      // Sizes change with the window, a fold or a chart's own shape; measuring them on every
      // draw would force a layout per chart.
      charts.forEach(function (c) {
        if (!c.svg || c.el.hidden) return;
        var shape = c.el.className;
        if (!c.size || c.shape !== shape) {
          c.size = { w: c.svg.clientWidth, h: c.svg.clientHeight };
          c.shape = shape;
        }
        if (c.size.w && c.size.h) c.svg._ktSize = c.size;
      });
      var paint = function (c) {
        drawOne(c);
        if (q !== null && c.type !== 'svc' && !c.el.hidden) quietHeadline(c, q);
      };
      charts.forEach(paint);
      // A section shown only now was measured while hidden: its charts are drawn again.
      sections().forEach(function (body) {
        charts.forEach(function (c) {
          if (body.contains(c.el)) paint(c);
        });
      });
      pulseView(q);
      win.paint();
    }

    // A foldable section whose every chart and table is hidden hides its header and body.
    // Answers the bodies that were hidden and are shown now.
    function sections() {
      var shown = [];
      KT.$$('.grouphead[data-fold]', box).forEach(function (h) {
        var name = h.getAttribute('data-fold');
        var bodies = KT.$$('[data-fold-body="' + CSS.escape(name) + '"]', box);
        var items = [];
        bodies.forEach(function (b) {
          items = items.concat(KT.$$('.mchart, table', b));
        });
        var allHidden = items.length > 0 && items.every(function (i) {
          return i.hidden;
        });
        h.hidden = allHidden;
        bodies.forEach(function (b) {
          var was = b.hidden;
          b.hidden = allHidden || KT.isFolded(name);
          if (was && !b.hidden) {
            shown.push(b);
            forgetSizes();
          }
        });
      });
      return shown;
    }

    function metricSeries(kind) {
      return KINDS[kind].series;
    }
    function sensorsHaveData() {
      return st.temps.some(function (l) {
        return l.pts.length;
      });
    }

    function drawMetric(c) {
      var k = KINDS[c.kind];
      var v = win.view();
      var all = metricSeries(c.kind);
      if (k.optional) {
        var any = st.series.some(function (p) {
          return all.some(function (x) {
            return x.get(p) > 0;
          });
        });
        if (!any || (c.kind === 'temp' && sensorsHaveData())) {
          c.el.hidden = true;
          return;
        }
      }
      c.el.hidden = false;
      c.el.classList.toggle('tall', !!k.tall);
      var pts = KT.slice(st.series, T, v.a, v.b);
      var win_pts = inside(pts, v.a, v.b);
      var shown = all.filter(function (x) {
        if (x.key === 'swap') {
          return win_pts.some(function (p) {
            return num(p.swap_used) > 0;
          });
        }
        if (!k.optional || k.stacked) return true;
        return win_pts.some(function (p) {
          return x.get(p) > 0;
        });
      });
      KT.legend(
        c.leg,
        shown.map(function (x) {
          return { key: x.key, label: x.label, cls: x.cls };
        }),
        c.el,
        function () {
          drawOne(c);
        },
      );
      if (!win_pts.length) {
        headline(c, '');
        return empty(c, v, 'no sample in this range', 1, k.unit);
      }
      var visible = shown.filter(function (x) {
        return !KT.hiddenSeries(c.el, x.key);
      });
      var up = visible.filter(function (x) {
        return !x.down;
      });
      var down = visible.filter(function (x) {
        return x.down;
      });
      var opts = {};
      var top;
      var last = win_pts[win_pts.length - 1];
      if (k.stacked) {
        top = num(last.mem_total) || 1;
        if (down.length && num(last.swap_total) > 0) {
          opts.mirror = true;
          opts.downMax = num(last.swap_total);
        }
      } else if (k.mirror) {
        var hiUp = 0;
        var hiDown = 0;
        win_pts.forEach(function (p) {
          up.forEach(function (x) {
            hiUp = Math.max(hiUp, x.get(p), x.peak ? x.peak(p) : 0);
          });
          down.forEach(function (x) {
            hiDown = Math.max(hiDown, x.get(p), x.peak ? x.peak(p) : 0);
          });
        });
        top = hiUp > 0 ? hiUp * 1.06 : 1;
        opts.mirror = true;
        opts.downMax = hiDown > 0 ? hiDown * 1.06 : top;
      } else {
        var hi = 0;
        win_pts.forEach(function (p) {
          visible.forEach(function (x) {
            hi = Math.max(hi, x.get(p), x.peak ? x.peak(p) : 0);
          });
        });
        top = k.top || 1;
        if (!k.top || hi > k.top) top = Math.max(top, hi) * 1.06;
      }
      var bucket = st.bucket;
      c.geo = KT.frame(
        c.svg,
        v.a,
        v.b,
        top,
        k.unit,
        function (x, y) {
          var out = '';
          if (k.stacked) {
            var cols = KT.columns(pts, v.a, v.b, x);
            var bands = visible.filter(function (b) {
              return !b.line && !b.down;
            });
            // Each band one closed path over the columns, laid on the bands below it.
            var below = cols.map(function () {
              return 0;
            });
            var edge = function (level) {
              var d = '';
              cols.forEach(function (col, i) {
                var Y = fx(y(level[i]));
                d += (i ? 'L' : 'M') + fx(col.x0) + ' ' + Y + 'L' + fx(col.x1) + ' ' + Y;
              });
              return d;
            };
            var back = function (level) {
              var d = '';
              for (var i = cols.length - 1; i >= 0; i--) {
                var Y = fx(y(level[i]));
                d += 'L' + fx(cols[i].x1) + ' ' + Y + 'L' + fx(cols[i].x0) + ' ' + Y;
              }
              return d;
            };
            if (cols.length) {
              bands.forEach(function (b) {
                var topLevel = cols.map(function (col, i) {
                  return below[i] + Math.max(0, col.mean(b));
                });
                out += '<path class="fill ' + b.cls + '" d="' + edge(topLevel) + back(below) + 'Z"/>';
                below = topLevel;
              });
              down.forEach(function (b) {
                var zero = cols.map(function () {
                  return 0;
                });
                var depth = cols.map(function (col) {
                  return -Math.max(0, col.mean(b));
                });
                out += '<path class="fill ' + b.cls + '" d="' + edge(zero) + back(depth) + 'Z"/>';
              });
            }
            visible.forEach(function (b) {
              if (b.line) out += linePath(pts, b.get, x, y, b.cls);
            });
          } else if (k.mirror) {
            var cols2 = KT.columns(pts, v.a, v.b, x);
            visible.forEach(function (b) {
              var sign = b.down ? -1 : 1;
              var area = function (get) {
                var d = '';
                cols2.forEach(function (col) {
                  var Y = fx(y(sign * get(col)));
                  d += (d ? 'L' : 'M') + fx(col.x0) + ' ' + Y + 'L' + fx(col.x1) + ' ' + Y;
                });
                if (!d) return '';
                return d + 'L' + fx(cols2[cols2.length - 1].x1) + ' ' + fx(y(0)) + 'L' + fx(cols2[0].x0) + ' ' + fx(y(0)) + 'Z';
              };
              if (b.peak) {
                out += '<path class="peak ' + b.cls + '" d="' + area(function (col) {
                  return col.hi({ get: b.get, hi: b.peak });
                }) + '"/>';
              }
              out += '<path class="fill ' + b.cls + '" d="' + area(function (col) {
                return col.mean(b);
              }) + '"/>';
            });
          } else {
            visible.forEach(function (b) {
              if (b.peak) out += bandPath(pts, b.get, b.peak, x, y, b.cls);
              out += linePath(pts, b.get, x, y, b.cls);
              out += pendingStroke(pts, b.get, bucket, v.b, x, y, b.cls);
            });
          }
          return out;
        },
        opts,
      );
      var lastOf = function (x) {
        return x.shows ? x.shows(last) : x.get(last);
      };
      var hl = (k.stacked ? visible.filter(function (x) {
        return x.key === 'used' || x.key === 'available';
      }) : visible).map(function (x) {
        return (k.stacked ? KT.esc(x.label) + ' ' : '') + '<b class="' + KT.esc(x.cls) + '">' + KT.esc(k.unit(lastOf(x))) + '</b>';
      });
      headline(c, hl.join(' · '));
      c.rows = function (t) {
        var p = KT.nearest(win_pts, t, T);
        if (!p) return '';
        return visible
          .map(function (x) {
            var val = x.shows ? x.shows(p) : x.get(p);
            var txt = k.unit(val);
            if (x.peak && x.peak(p) > val) txt += ' (max ' + k.unit(x.peak(p)) + ')';
            return KT.tipRow(x.cls, x.label, txt);
          })
          .join('');
      };
      gestures(c);
    }

    // ---- Named lines ----------------------------------------------------------------------------

    // The common driver: colours per name, a tall chart above 4 lines, the axis from 0 (or a
    // floor below the lowest value) to the highest × headroom, pending strokes, capped rows.
    function drawNamed(c, cfg) {
      var v = win.view();
      c.el.classList.toggle('tall', cfg.lines.length > 4);
      cfg.lines.forEach(function (l) {
        l.cls = l.cls || colourOf((cfg.prefix || '') + l.name);
        l.win = KT.slice(l.pts, T, v.a, v.b);
      });
      if (cfg.legend !== false) {
        KT.legend(
          c.leg,
          (cfg.chips || []).concat(
            cfg.lines.map(function (l) {
              return { key: l.name, label: cfg.chipLabel ? cfg.chipLabel(l) : l.label || l.name, cls: l.cls };
            }),
          ),
          c.el,
          function () {
            drawOne(c);
          },
        );
      }
      var shown = cfg.lines.filter(function (l) {
        return (cfg.shown ? cfg.shown(l) : !KT.hiddenSeries(c.el, l.name)) && l.win.length;
      });
      var any = cfg.lines.some(function (l) {
        return inside(l.win, v.a, v.b).length;
      });
      if (!any) {
        headline(c, '');
        return empty(c, v, cfg.empty, cfg.least, cfg.unit);
      }
      var hi = 0;
      var lo = Infinity;
      shown.forEach(function (l) {
        inside(l.win, v.a, v.b).forEach(function (p) {
          var val = cfg.value(p);
          hi = Math.max(hi, val, cfg.peak ? cfg.peak(p) : 0);
          lo = Math.min(lo, val);
        });
      });
      if (cfg.minTop) hi = Math.max(hi, cfg.minTop());
      var top = Math.max(cfg.least, hi) * (cfg.headroom || 1.15);
      var floor = 0;
      if (cfg.step && isFinite(lo)) floor = Math.max(0, Math.floor(lo / cfg.step) * cfg.step - cfg.step);
      c.geo = KT.frame(
        c.svg,
        v.a,
        v.b,
        top,
        cfg.unit,
        function (x, y) {
          var out = cfg.behind ? cfg.behind(x, y) : '';
          shown.forEach(function (l) {
            if (cfg.peak) out += bandPath(l.win, cfg.value, cfg.peak, x, y, l.cls);
            out += linePath(l.win, cfg.value, x, y, l.cls);
            if (cfg.pendingAt) out += pendingStroke(l.win, cfg.value, cfg.pendingAt, v.b, x, y, l.cls);
          });
          return out + (cfg.over ? cfg.over(x, y) : '');
        },
        floor > 0 ? { min: floor } : undefined,
      );
      c.rows = function (t) {
        var rows = [];
        if (cfg.extraRows) rows = rows.concat(cfg.extraRows(t));
        shown.forEach(function (l) {
          var p = KT.nearest(l.win, t, T);
          if (!p) return;
          var val = cfg.value(p);
          rows.push({ v: val, html: KT.tipRow(l.cls, l.label || l.name, cfg.rowText ? cfg.rowText(l, p) : cfg.unit(val), cfg.note ? cfg.note(l) : undefined) });
        });
        if (cfg.sortRows) rows.sort(function (a, b) {
          return b.v - a.v;
        });
        return capRows(rows);
      };
      if (cfg.headline) headline(c, cfg.headline(shown));
      gestures(c);
    }

    function lastVal(l, get) {
      var p = l.win && l.win.length ? l.win[l.win.length - 1] : l.pts[l.pts.length - 1];
      return p ? get(p) : 0;
    }

    function drawMounts(c) {
      var ls = st.mounts.map(function (m) {
        return { name: m.name, pts: m.pts, total: m.total };
      });
      var pct = function (p) {
        return num(p.pct);
      };
      drawNamed(c, {
        lines: ls,
        prefix: 'mount:',
        value: pct,
        unit: pctWhole,
        least: 100,
        headroom: 1,
        pendingAt: st.ubucket,
        empty: 'no volume in this range',
        chips: [
          { key: 'thr80', label: '80 % warning', cls: 'thr warn' },
          { key: 'thr90', label: '90 % alert', cls: 'thr down' },
        ],
        chipLabel: function (l) {
          return l.name + ' ' + Math.round(lastVal(l, pct)) + ' % · ' + KT.fmtBytes(num(l.total));
        },
        over: function (x, y) {
          var out = '';
          [[80, 'thr warn'], [90, 'thr down']].forEach(function (t) {
            out += '<line class="' + t[1] + '" x1="' + fx(x(win.view().a)) + '" x2="' + fx(x(win.view().b)) + '" y1="' + fx(y(t[0])) + '" y2="' + fx(y(t[0])) + '"/>';
          });
          return out;
        },
        rowText: function (l, p) {
          return Math.round(num(p.pct)) + ' % · ' + KT.fmtBytes(num(p.used));
        },
        headline: function (shown) {
          var best = null;
          shown.forEach(function (l) {
            if (!best || lastVal(l, pct) > lastVal(best, pct)) best = l;
          });
          return best ? KT.esc(best.name) + ' <b>' + Math.round(lastVal(best, pct)) + '%</b>' : '';
        },
      });
    }

    function drawTemps(c) {
      if (!sensorsHaveData()) {
        c.el.hidden = true;
        return;
      }
      c.el.hidden = false;
      var val = function (p) {
        return num(p.c);
      };
      var unit = function (v) {
        return Math.round(v) + ' °C';
      };
      drawNamed(c, {
        lines: st.temps.map(function (l) {
          return { name: l.name, pts: l.pts };
        }),
        prefix: 'temp:',
        value: val,
        unit: unit,
        least: 60,
        headroom: 1.05,
        step: 10,
        empty: 'no reading in this range',
        sortRows: true,
        headline: function (shown) {
          var best = null;
          shown.forEach(function (l) {
            if (!best || lastVal(l, val) > lastVal(best, val)) best = l;
          });
          return best ? KT.esc(best.name) + ' <b>' + unit(lastVal(best, val)) + '</b>' : '';
        },
      });
    }

    function drawReadings(c) {
      var unitName = st.readings.unit || 'count';
      var units = {
        count: whole,
        devices: whole,
        days: function (v) {
          return Math.round(v) + ' d';
        },
        '°C': function (v) {
          return Math.round(v) + ' °C';
        },
        '%': function (v) {
          return Math.round(v) + ' %';
        },
      };
      var unit = units[unitName] || whole;
      var val = function (p) {
        return num(p.v);
      };
      drawNamed(c, {
        lines: st.readings.series.map(function (l) {
          return { name: l.name, pts: l.pts };
        }),
        prefix: 'reading:',
        value: val,
        unit: unit,
        least: unitName === '%' ? 100 : unitName === '°C' ? 60 : 4,
        headroom: unitName === '%' ? 1 : 1.15,
        step: unitName === '°C' ? 10 : 0,
        empty: unitName === 'count' ? 'every count at zero in this range' : 'no reading in this range',
        chipLabel: function (l) {
          return l.name + ' ' + unit(lastVal(l, val));
        },
        headline: function (shown) {
          return shown
            .slice(0, 4)
            .map(function (l) {
              return KT.esc(l.name) + ' <b>' + KT.esc(unit(lastVal(l, val))) + '</b>';
            })
            .join(' · ');
        },
      });
    }

    function drawBind(c) {
      var rates = (st.bind && st.bind.rates) || {};
      var ls = c.names
        .filter(function (n) {
          return Array.isArray(rates[n]) && rates[n].length;
        })
        .map(function (n) {
          return { name: n, pts: rates[n] };
        });
      if (!ls.length) {
        c.el.hidden = true;
        return;
      }
      c.el.hidden = false;
      var note = c.el.querySelector('.bindnote');
      if (note && st.bind) {
        note.textContent = (st.bind.zones !== undefined && st.bind.zones !== null ? st.bind.zones + ' zones · ' : '') + (st.bind.version || '');
      }
      drawNamed(c, {
        lines: ls,
        prefix: 'bind:',
        value: function (p) {
          return num(p.v);
        },
        unit: rate,
        least: 0.5,
        empty: 'nothing in this range',
      });
    }

    function drawFreq(c) {
      var v = win.view();
      var coreLines = st.cores.filter(function (l) {
        return inside(l.pts, v.a, v.b).length;
      });
      var mean = inside(st.series, v.a, v.b).some(function (p) {
        return num(p.cpu_mhz) > 0;
      });
      if (!coreLines.length && !mean) {
        c.el.hidden = true;
        return;
      }
      c.el.hidden = false;
      var modes = c.el.querySelector('.fmodes');
      if (!modes && c.leg) {
        modes = document.createElement('span');
        modes.className = 'chips fmodes';
        [['summary', 'summary'], ['cores', 'cores']].forEach(function (m) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'chip';
          b.setAttribute('data-fmode', m[0]);
          b.textContent = m[1];
          b.addEventListener('click', function (ev) {
            ev.preventDefault();
            st.fmode = m[0];
            store('kt.freq', m[0]);
            drawOne(c);
          });
          modes.appendChild(b);
        });
        c.leg.parentNode.insertBefore(modes, c.leg);
      }
      if (modes) {
        KT.$$('[data-fmode]', modes).forEach(function (b) {
          b.classList.toggle('on', b.getAttribute('data-fmode') === st.fmode);
        });
      }
      var val = function (p) {
        return num(p.c);
      };
      var ls;
      if (st.fmode === 'cores' && st.cores.length) {
        ls = st.cores.map(function (l) {
          return { name: l.name, pts: l.pts };
        });
      } else if (st.cores.length) {
        // Per instant the average, the fastest and the slowest core.
        var by = new Map();
        st.cores.forEach(function (l) {
          l.pts.forEach(function (p) {
            var e = by.get(p.t);
            if (!e) {
              e = { t: p.t, sum: 0, n: 0, hi: 0, lo: Infinity };
              by.set(p.t, e);
            }
            e.sum += num(p.c);
            e.n++;
            e.hi = Math.max(e.hi, num(p.c));
            e.lo = Math.min(e.lo, num(p.c));
          });
        });
        var inst = Array.from(by.values()).sort(function (a, b) {
          return a.t - b.t;
        });
        ls = [
          { name: 'average', cls: 'l1', pts: inst.map(function (e) { return { t: e.t, c: e.sum / e.n }; }) },
          { name: 'fastest core', cls: 'l5', pts: inst.map(function (e) { return { t: e.t, c: e.hi }; }) },
          { name: 'slowest core', cls: 'l15', pts: inst.map(function (e) { return { t: e.t, c: e.lo }; }) },
        ];
      } else {
        ls = [
          { name: 'average', cls: 'l1', pts: st.series.filter(function (p) { return num(p.cpu_mhz) > 0; }).map(function (p) { return { t: p.t, c: num(p.cpu_mhz) }; }) },
          { name: 'slowest core', cls: 'l15', pts: st.series.filter(function (p) { return num(p.cpu_mhz_min) > 0; }).map(function (p) { return { t: p.t, c: num(p.cpu_mhz_min) }; }) },
        ].filter(function (l) {
          return l.pts.length;
        });
      }
      var summary = !(st.fmode === 'cores' && st.cores.length);
      drawNamed(c, {
        lines: ls,
        prefix: 'core:',
        value: val,
        unit: mhz,
        least: 1000,
        headroom: 1.05,
        step: 250,
        empty: 'no reading in this range',
        headline: function (shown) {
          if (!summary) return '';
          return shown
            .map(function (l) {
              return KT.esc(l.name) + ' <b>' + mhz(lastVal(l, val)) + '</b>';
            })
            .join(' · ');
        },
      });
    }

    // ---- Filtered legends (accounts and firewall counters) --------------------------------------

    function filteredLegend(c, cfg) {
      var leg = c.leg;
      if (!leg) return;
      if (!leg._ktFiltered) {
        leg._ktFiltered = true;
        leg.textContent = '';
        var modes = document.createElement('span');
        modes.className = 'chips lmodes';
        cfg.modes.forEach(function (m) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'chip';
          b.setAttribute('data-lmode', m[0]);
          b.textContent = m[1];
          if (m[2]) b.title = m[2];
          b.addEventListener('click', function (ev) {
            ev.preventDefault();
            cfg.setMode(m[0]);
          });
          modes.appendChild(b);
        });
        var search = document.createElement('input');
        search.type = 'search';
        search.className = cfg.searchClass;
        search.placeholder = cfg.placeholder;
        search.value = cfg.state.search || '';
        search.addEventListener('input', function () {
          cfg.state.search = search.value;
          cfg.redraw();
        });
        search.addEventListener('keydown', function (ev) {
          if (ev.key !== 'Escape') return;
          search.value = '';
          cfg.state.search = '';
          cfg.redraw();
        });
        var count = document.createElement('span');
        count.className = 'lcount dim';
        var keys = document.createElement('span');
        keys.className = 'lkeys';
        leg.append(modes, search, count, keys);
      }
      KT.$$('[data-lmode]', leg).forEach(function (b) {
        b.classList.toggle('on', b.getAttribute('data-lmode') === cfg.mode);
      });
      var input = leg.querySelector('input[type="search"]');
      if (input && document.activeElement !== input && input.value !== (cfg.state.search || '')) input.value = cfg.state.search || '';
      var listed = cfg.listed;
      var searching = !!(cfg.state.search || '').trim();
      leg.querySelector('.lcount').textContent =
        cfg.all + ' ' + cfg.noun + ' · ' + (searching ? listed.length + ' match' : cfg.drawn + ' drawn');
      var keysEl = leg.querySelector('.lkeys');
      var open = cfg.state.open;
      var chips = open ? listed : listed.slice(0, CHIPS_MAX);
      var key = JSON.stringify([
        cfg.first ? cfg.first.label + cfg.first.on : '',
        chips.map(function (l) {
          return [l.name, l.cls, cfg.chipTitle ? cfg.chipTitle(l) : ''];
        }),
        listed.length,
        open,
      ]);
      if (keysEl._ktKey !== key) {
        keysEl._ktKey = key;
        keysEl.textContent = '';
        if (cfg.first) {
          var f = document.createElement('span');
          f.className = 'chip ltotal' + (cfg.first.on ? ' on' : '');
          f.textContent = cfg.first.label;
          f.title = cfg.first.title;
          f.addEventListener('click', function (ev) {
            ev.preventDefault();
            cfg.first.toggle();
          });
          keysEl.appendChild(f);
        }
        chips.forEach(function (l) {
          var k = document.createElement('span');
          k.className = 'k ' + l.cls;
          k.setAttribute('data-sk', l.name);
          k.textContent = cfg.chipText ? cfg.chipText(l) : l.name;
          if (cfg.chipTitle) k.title = cfg.chipTitle(l);
          if (cfg.chipLink) {
            var href = cfg.chipLink(l);
            if (href) {
              var a = document.createElement('a');
              a.className = 'go small';
              a.href = href;
              a.textContent = '→';
              a.addEventListener('click', function (ev) {
                ev.stopPropagation();
              });
              k.appendChild(document.createTextNode(' '));
              k.appendChild(a);
            }
          }
          keysEl.appendChild(k);
        });
        if (!listed.length) {
          var none = document.createElement('span');
          none.className = 'dim';
          none.textContent = 'nothing matches';
          keysEl.appendChild(none);
        }
        if (listed.length > CHIPS_MAX) {
          var more = document.createElement('a');
          more.href = '#';
          more.className = 'lmore';
          more.textContent = open ? 'fold' : '+ ' + (listed.length - CHIPS_MAX) + ' more';
          more.title = open ? 'list only the first ' + CHIPS_MAX : 'list every line this mode keeps';
          more.addEventListener('click', function (ev) {
            ev.preventDefault();
            cfg.state.open = !cfg.state.open;
            cfg.redraw();
          });
          keysEl.appendChild(more);
        }
      }
      KT.pickSeries(
        cfg.state,
        keysEl,
        chips.map(function (l) {
          return l.name;
        }),
        cfg.redraw,
      );
      // A chip's own title (the sites an account serves, a counter's total) says more than
      // the picking help.
      if (cfg.chipTitle) {
        KT.$$('.k', keysEl).forEach(function (k, i) {
          if (chips[i]) k.title = cfg.chipTitle(chips[i]);
        });
      }
    }

    // ---- Accounts -------------------------------------------------------------------------------

    function sitesTitle(u) {
      var sites = Array.isArray(u.sites) ? u.sites : [];
      if (!sites.length) return 'serves no site of this host';
      var out = 'serves ' + sites.slice(0, 12).join(', ');
      if (sites.length > 12) out += ' and ' + (sites.length - 12) + ' more';
      return out;
    }
    function matches(u, q) {
      if (!q) return true;
      q = q.toLowerCase();
      if (u.name.toLowerCase().indexOf(q) >= 0) return true;
      return (Array.isArray(u.sites) ? u.sites : []).some(function (d) {
        return String(d).toLowerCase().indexOf(q) >= 0;
      });
    }
    function redrawUsers() {
      charts.forEach(function (x) {
        if (x.type === 'users') drawOne(x);
      });
    }
    // Whether an account reaches a hundredth of the machine in the window.
    function busyFloor(cpu) {
      return cpu ? 10 * threads : Math.max(200 * MIB, lastMemTotal() / 100);
    }

    function drawUsers(c) {
      var cpu = c.el.getAttribute('data-umode') === 'cpu';
      var v = win.view();
      var get = cpu
        ? function (p) {
            return num(p.cpu);
          }
        : function (p) {
            return num(p.rss);
          };
      var peak = cpu
        ? function (p) {
            return Math.max(num(p.cpu), num(p.cpu_max));
          }
        : get;
      var unit = cpu ? cpuThread : KT.fmtBytes;
      var accts = st.users.map(function (u) {
        var w = KT.slice(u.pts, T, v.a, v.b);
        var hi = 0;
        inside(w, v.a, v.b).forEach(function (p) {
          hi = Math.max(hi, peak(p));
        });
        return { name: u.name, sites: u.sites, pts: u.pts, win: w, hi: hi, cls: colourOf(u.name) };
      });
      var floor = busyFloor(cpu);
      var kept = accts.filter(function (a) {
        if (st.umode === 'all') return true;
        if (st.umode === 'active') return a.hi > 0;
        return a.hi >= floor;
      });
      var q = (ust.search || '').trim();
      var listed = (q ? accts : kept).filter(function (a) {
        return matches(a, q);
      });
      var picked = ust._sel && ust._sel.size;
      var drawn = accts.filter(function (a) {
        if (picked) return ust._sel.has(a.name);
        if (ust._off && ust._off.has(a.name)) return false;
        return kept.indexOf(a) >= 0 && matches(a, q);
      });
      var totalOn = !st.totalHidden && st.total && st.total.pts.length;
      filteredLegend(c, {
        state: ust,
        mode: st.umode,
        modes: [
          ['busy', 'busy only', MODE_HELP.busy],
          ['active', 'active', MODE_HELP.active],
          ['all', 'all', MODE_HELP.all],
        ],
        setMode: function (m) {
          st.umode = m;
          store('kt.users', m);
          redrawUsers();
        },
        searchClass: 'usearch',
        placeholder: 'filter by user or site',
        noun: 'users',
        all: accts.length,
        drawn: drawn.length,
        listed: listed,
        first: {
          label: 'all users',
          title: TOTAL_TITLE,
          on: !st.totalHidden,
          toggle: function () {
            st.totalHidden = !st.totalHidden;
            KT.savePrefs({ users_total: !st.totalHidden });
            if (!st.totalHidden && !st.totalFetched) load('full', true);
            redrawUsers();
          },
        },
        chipTitle: sitesTitle,
        chipLink: function (l) {
          var d = Array.isArray(l.sites) && l.sites.length ? l.sites[0] : '';
          return d ? '/sites/' + encodeURIComponent(d) : '';
        },
        redraw: redrawUsers,
      });
      var any = accts.some(function (a) {
        return inside(a.win, v.a, v.b).length;
      });
      if (!any) {
        headline(c, '');
        return empty(c, v, site ? 'no sample in this range' : 'no user sample in this range', 1, unit, { unitBase: cpu ? 1 : MIB });
      }
      var total = totalOn ? KT.slice(st.total.pts, T, v.a, v.b) : [];
      var top = 1;
      drawn.forEach(function (a) {
        top = Math.max(top, a.hi);
      });
      inside(total, v.a, v.b).forEach(function (p) {
        top = Math.max(top, peak(p));
      });
      top *= 1.08;
      var ub = st.ubucket;
      c.geo = KT.frame(
        c.svg,
        v.a,
        v.b,
        top,
        unit,
        function (x, y) {
          var out = '';
          if (total.length) {
            if (cpu) out += bandPath(total, get, peak, x, y, 'uall');
            out += linePath(total, get, x, y, 'uall') + pendingStroke(total, get, ub, v.b, x, y, 'uall');
          }
          drawn.forEach(function (a) {
            out += linePath(a.win, get, x, y, a.cls) + pendingStroke(a.win, get, ub, v.b, x, y, a.cls);
          });
          return out;
        },
        { unitBase: cpu ? 1 : MIB },
      );
      c.rows = function (t) {
        var rows = [];
        if (total.length) {
          var tp = KT.nearest(total, t, T);
          if (tp) {
            var tt = unit(get(tp));
            if (cpu && peak(tp) > get(tp)) tt += ' (peak ' + unit(peak(tp)) + ')';
            rows.push({ v: Infinity, html: KT.tipRow('uall', 'all users', tt) });
          }
        }
        drawn.forEach(function (a) {
          var p = KT.nearest(a.win, t, T);
          if (!p) return;
          rows.push({ v: get(p), html: KT.tipRow(a.cls, a.name, unit(get(p)), Array.isArray(a.sites) && a.sites.length ? a.sites[0] : '') });
        });
        rows.sort(function (a, b) {
          return b.v - a.v;
        });
        return capRows(rows);
      };
      var hl = '';
      if (total.length) hl += 'all <b>' + KT.esc(unit(get(total[total.length - 1]))) + '</b>';
      var busiest = null;
      drawn.forEach(function (a) {
        if (a.win.length && (!busiest || get(a.win[a.win.length - 1]) > get(busiest.win[busiest.win.length - 1]))) busiest = a;
      });
      if (busiest) {
        var who = busiest.name + (Array.isArray(busiest.sites) && busiest.sites.length ? ' · ' + busiest.sites[0] : '');
        hl +=
          (hl ? ' · ' : '') +
          '<span title="' +
          KT.esc(sitesTitle(busiest)) +
          '">' +
          KT.esc(who) +
          ' <b>' +
          KT.esc(unit(get(busiest.win[busiest.win.length - 1]))) +
          '</b></span>';
      }
      headline(c, hl);
      gestures(c);
    }

    // ---- Firewall counters ----------------------------------------------------------------------

    function drawNft(c) {
      if (!st.nft.length) {
        c.el.hidden = true;
        return;
      }
      c.el.hidden = false;
      var v = win.view();
      var val = function (p) {
        return num(p.n);
      };
      var ls = st.nft.map(function (l) {
        var sum = 0;
        inside(l.pts, v.a, v.b).forEach(function (p) {
          sum += val(p);
        });
        return { name: l.name, pts: l.pts, total: l.total, sum: sum, cls: colourOf('nft:' + l.name) };
      });
      ls.sort(function (a, b) {
        return b.sum - a.sum;
      });
      var q = (nst.search || '').trim().toLowerCase();
      var kept = ls.filter(function (l) {
        return st.nmode === 'all' || l.sum > 0;
      });
      var listed = (q ? ls : kept).filter(function (l) {
        return !q || l.name.toLowerCase().indexOf(q) >= 0;
      });
      var picked = nst._sel && nst._sel.size;
      var drawnSet = ls.filter(function (l) {
        if (picked) return nst._sel.has(l.name);
        if (nst._off.has(l.name)) return false;
        return kept.indexOf(l) >= 0 && (!q || l.name.toLowerCase().indexOf(q) >= 0);
      });
      var redraw = function () {
        drawOne(c);
      };
      filteredLegend(c, {
        state: nst,
        mode: st.nmode,
        modes: [
          ['busy', 'busy only'],
          ['all', 'all'],
        ],
        setMode: function (m) {
          st.nmode = m;
          redraw();
        },
        searchClass: 'nsearch',
        placeholder: 'filter by counter',
        noun: 'counters',
        all: ls.length,
        drawn: drawnSet.length,
        listed: listed,
        chipText: function (l) {
          var i = l.name.indexOf('/');
          return i >= 0 ? l.name.slice(i + 1) : l.name;
        },
        chipTitle: function (l) {
          return 'total: ' + grouped(num(l.total)) + ' dropped';
        },
        redraw: redraw,
      });
      drawNamed(c, {
        lines: drawnSet,
        legend: false,
        shown: function () {
          return true;
        },
        value: val,
        unit: grouped,
        least: 4,
        pendingAt: st.ubucket,
        empty: 'nothing dropped in this range',
        rowText: function (l, p) {
          return grouped(val(p)) + ' dropped';
        },
        headline: function (shown) {
          var best = null;
          shown.forEach(function (l) {
            if (!best || lastVal(l, val) > lastVal(best, val)) best = l;
          });
          return best ? KT.esc(best.name) + ' <b>' + grouped(lastVal(best, val)) + '</b>' : '';
        },
      });
    }

    // ---- Services -------------------------------------------------------------------------------

    function drawServices(c) {
      c.el._silences = [];
      if (!c.svc) {
        c.el.hidden = true;
        return;
      }
      var v = win.view();
      var fams = [];
      c.svc.forEach(function (line) {
        st.services.forEach(function (e) {
          if (e.target === num(line && line.Target) && e.family && fams.indexOf(e.family) < 0) fams.push(e.family);
        });
      });
      fams.sort();
      var chosen = fams.indexOf(st.fam[c.kind || 'svc']) >= 0 ? st.fam[c.kind || 'svc'] : 0;
      var ls = [];
      c.svc.forEach(function (line, i) {
        if (!line || typeof line !== 'object') return;
        var target = num(line.Target);
        var lineFams = Array.isArray(line.Families) && line.Families.length ? line.Families.map(num) : null;
        var pts = [];
        var spans = [];
        var seen = {};
        var famsHere = [];
        st.services.forEach(function (e) {
          if (e.target !== target) return;
          if (e.family && chosen && e.family !== chosen) return;
          if (e.family && lineFams && lineFams.indexOf(e.family) < 0) return;
          if (e.family && famsHere.indexOf(e.family) < 0) famsHere.push(e.family);
          e.pts.forEach(function (p) {
            pts.push({ t: p.t, ms: num(p.ms), ms_max: num(p.ms_max), f: num(p.f), down: num(p.down), family: e.family });
          });
          e.spans.forEach(function (sp) {
            var k = sp.from + '|' + sp.to + '|' + sp.kind;
            if (seen[k]) return;
            seen[k] = true;
            spans.push({ a: T({ t: sp.from }), b: T({ t: sp.to }), kind: String(sp.kind || ''), incident: sp.incident });
          });
        });
        if (!pts.length && !spans.length) return;
        pts.sort(function (a, b) {
          return a.t - b.t;
        });
        var label = String(line.Label || '');
        var fam = chosen || (famsHere.length === 1 && c.svc.length > 1 ? famsHere[0] : 0);
        if (fam && label) label += ' v' + fam;
        ls.push({ name: 'svc' + i, label: label, pts: pts, spans: spans, cls: 'sl' + ((2 * i) % 8) });
      });
      KT.legend(
        c.leg,
        ls.map(function (l) {
          return { key: l.name, label: l.label || 'answer', cls: l.cls };
        }),
        c.el,
        function () {
          drawOne(c);
        },
      );
      var sw = c.leg && c.leg.querySelector('.famsel');
      if (fams.length >= 2 && c.leg) {
        if (!sw) {
          sw = document.createElement('span');
          sw.className = 'chips famsel';
          [0].concat(fams).forEach(function (f) {
            var b = document.createElement('button');
            b.type = 'button';
            b.className = 'chip';
            b.setAttribute('data-fam', f);
            b.textContent = f ? 'v' + f : 'v4+v6';
            b.addEventListener('click', function (ev) {
              ev.preventDefault();
              st.fam[c.kind || 'svc'] = f;
              drawOne(c);
            });
            sw.appendChild(b);
          });
        }
        var tog = c.leg.querySelector('.logtoggle');
        if (tog) c.leg.insertBefore(sw, tog);
        else c.leg.appendChild(sw);
        KT.$$('[data-fam]', sw).forEach(function (b) {
          b.classList.toggle('on', num(b.getAttribute('data-fam')) === chosen);
        });
      } else if (sw) sw.remove();
      var shown = ls.filter(function (l) {
        return !KT.hiddenSeries(c.el, l.name);
      });
      shown.forEach(function (l) {
        l.win = KT.slice(l.pts, T, v.a, v.b);
      });
      var failingEnd = shown.some(function (l) {
        return l.spans.some(function (sp) {
          return sp.b >= v.b - st.bucket;
        });
      });
      var anyPts = shown.some(function (l) {
        return inside(l.win, v.a, v.b).length;
      });
      if (!anyPts) {
        var anySpans = shown.some(function (l) {
          return l.spans.length;
        });
        headline(c, anySpans ? '<span class="svcdown">failing</span>' : '');
        c.rows = null;
        c.geo = KT.frame(c.svg, v.a, v.b, 1, KT.fmtMs, function (x, y) {
          return spanRects(shown, x, y);
        });
        KT.emptyChart(c.svg, 'no result in this range', true);
        gestures(c);
        return;
      }
      var top = 1;
      shown.forEach(function (l) {
        inside(l.win, v.a, v.b).forEach(function (p) {
          top = Math.max(top, p.ms_max || p.ms);
        });
      });
      top *= 1.1;
      var ms = function (p) {
        return p.ms;
      };
      var msMax = function (p) {
        return Math.max(p.ms, p.ms_max);
      };
      c.geo = KT.frame(c.svg, v.a, v.b, top, KT.fmtMs, function (x, y) {
        var out = spanRects(shown, x, y);
        shown.forEach(function (l) {
          if (shown.length < 3) out += bandPath(l.win, ms, msMax, x, y, l.cls);
          out += linePath(l.win, ms, x, y, l.cls) + pendingStroke(l.win, ms, st.bucket, v.b, x, y, l.cls);
        });
        return out;
      });
      c.rows = function (t) {
        return shown
          .map(function (l) {
            var p = KT.nearest(l.win, t, T);
            if (!p) return '';
            var txt = KT.fmtMs(p.ms);
            if (p.ms_max > p.ms) txt += ' (max ' + KT.fmtMs(p.ms_max) + ')';
            if (p.family) txt += ' · IPv' + p.family;
            if (p.f > 0) txt += ' · ' + p.f + ' failed';
            return KT.tipRow(l.cls, l.label || 'answer', txt);
          })
          .join('');
      };
      headline(
        c,
        shown
          .map(function (l) {
            var last = l.win.length ? l.win[l.win.length - 1] : null;
            if (!last) return '';
            return '<span class="' + (failingEnd ? 'svcdown' : '') + '">' + KT.esc((l.label ? l.label + ' ' : '') + KT.fmtMs(last.ms)) + '</span>';
          })
          .filter(Boolean)
          .join(' · '),
      );
      gestures(c);
    }

    function spanRects(ls, x, y) {
      var out = '';
      var bottom = y(0);
      ls.forEach(function (l) {
        l.spans.forEach(function (sp) {
          var x0 = x(sp.a);
          var w = Math.max(1.5, x(sp.b) - x0);
          var title = (sp.kind === 'down' ? 'down' : 'failing') + ' — incident #' + sp.incident;
          out +=
            '<rect class="span ' + KT.esc(sp.kind) + '" x="' + fx(x0) + '" y="0" width="' + fx(w) + '" height="' + fx(bottom) + '"><title>' + KT.esc(title) + '</title></rect>';
        });
      });
      return out;
    }

    // ---- Dials, sparklines, live texts ----------------------------------------------------------

    function pulseView(q) {
      if (!dials.length && !sparks.length && !lives.length) return;
      var p = st.pulse.length ? st.pulse[st.pulse.length - 1] : null;
      if (live() && st.series.length) {
        var m = st.series[st.series.length - 1];
        if (!p || m.t > p.t) p = m;
      }
      var quiet = q !== null;
      var line = box.querySelector('.quietline');
      if (!line && dials.length) {
        line = document.createElement('div');
        line.className = 'quietline c-down';
        var at = dials[0].parentNode;
        at.parentNode.insertBefore(line, at);
      }
      if (line) {
        line.hidden = !quiet;
        line.textContent = quiet ? 'nothing received since ' + new Date(q).toLocaleTimeString() + ' · ' + KT.fmtSpan(Math.max(0, win.T1 - q)) : '';
      }
      lives.forEach(function (el) {
        if (quiet || !p) {
          el.textContent = '—';
          return;
        }
        var k = el.getAttribute('data-live');
        var text = '';
        if (k === 'load') text = [num(p.load), num(p.load5), num(p.load15)].map(function (x) {
          return (x / 100).toFixed(2);
        }).join(' · ');
        else if (k === 'mem2') text = KT.fmtBytes(num(p.mem_used));
        else if (k === 'netin') text = '↓ ' + KT.fmtBits(num(p.net_rx));
        else if (k === 'netout') text = '↑ ' + KT.fmtBits(num(p.net_tx));
        else if (k === 'netboth') text = '↓ ' + KT.fmtBits(num(p.net_rx)) + ' · ↑ ' + KT.fmtBits(num(p.net_tx));
        else if (k === 'dskboth') text = 'r ' + KT.fmtRate(num(p.disk_r)) + ' · w ' + KT.fmtRate(num(p.disk_w));
        el.textContent = text;
      });
      dials.forEach(function (el) {
        var k = el.getAttribute('data-dial');
        if (k === 'net' && !(uplink > 0)) {
          el.hidden = true;
          return;
        }
        if (quiet || !p) {
          setDial(el, null);
          return;
        }
        var val = 0;
        var arcs = null;
        if (k === 'cpu') val = num(p.cpu) / 10;
        else if (k === 'mem') val = num(p.mem_total) > 0 ? (100 * num(p.mem_used)) / num(p.mem_total) : 0;
        else if (k === 'disk') val = num(p.disk_busy) / 10;
        else if (k === 'net') {
          var link = uplink * 1000000;
          var out = (100 * num(p.net_tx) * 8) / link;
          var inn = (100 * num(p.net_rx) * 8) / link;
          val = Math.max(out, inn);
          arcs = [
            [out, 42],
            [inn, 35],
          ];
        }
        setDial(el, val, arcs);
      });
      sparks.forEach(function (el) {
        drawSpark(el, el.getAttribute('data-spark'));
      });
    }

    function drawSpark(el, k) {
      var pts = st.pulse;
      var W = 120;
      var H = 32;
      if (!pts.length) {
        el.innerHTML = '';
        return;
      }
      var a = pts[0].t;
      var b = Math.max(pts[pts.length - 1].t, a + 1);
      var x = function (t) {
        return fx(((t - a) / (b - a)) * W);
      };
      var out = '<svg viewBox="0 0 ' + W + ' ' + H + '" preserveAspectRatio="none" class="sparksvg">';
      st.sil.forEach(function (sp) {
        if (sp[1] < a || sp[0] > b) return;
        var x0 = x(Math.max(a, sp[0]));
        out += '<rect class="span silent" x="' + x0 + '" y="0" width="' + fx(Math.max(0.5, x(Math.min(b, sp[1])) - x0)) + '" height="' + H + '"/>';
      });
      var label = '';
      var path = function (get, y, cls) {
        var d = '';
        pts.forEach(function (p, i) {
          d += (i ? 'L' : 'M') + x(p.t) + ' ' + fx(y(get(p)));
        });
        return '<path class="line ' + cls + '" d="' + d + '"/>';
      };
      if (k === 'cpu') {
        var hi = 1;
        pts.forEach(function (p) {
          hi = Math.max(hi, num(p.cpu) / 10);
        });
        hi *= 1.1;
        out += path(field('cpu', 10), function (v) {
          return H - (v / hi) * H;
        }, 'total');
        label = pctWhole(hi);
      } else if (k === 'mem') {
        var lo = Infinity;
        var top = 0;
        pts.forEach(function (p) {
          lo = Math.min(lo, num(p.mem_used));
          top = Math.max(top, num(p.mem_used));
        });
        var pad = Math.max(1, (top - lo) * 0.15);
        lo = Math.max(0, lo - pad);
        top += pad;
        out += path(field('mem_used'), function (v) {
          return H - ((v - lo) / (top - lo)) * H;
        }, 'm-used');
        label = KT.fmtBytes(lo) + '–' + KT.fmtBytes(top);
      } else {
        var upF = k === 'net' ? field('net_tx') : field('disk_r');
        var dnF = k === 'net' ? field('net_rx') : field('disk_w');
        var m = 1;
        pts.forEach(function (p) {
          m = Math.max(m, upF(p), dnF(p));
        });
        out += path(upF, function (v) {
          return H / 2 - (v / m) * (H / 2);
        }, 'up');
        out += path(dnF, function (v) {
          return H / 2 + (v / m) * (H / 2);
        }, k === 'net' ? 'dl' : 'dn');
        label = '±' + (k === 'net' ? KT.fmtBits(m) : KT.fmtRate(m));
      }
      out += '</svg><span class="sparkscale dim">' + KT.esc(label) + '</span>';
      el.innerHTML = out;
      el._ktSpan = [a, b];
      if (!el._ktHover) {
        el._ktHover = true;
        el.addEventListener('mousemove', function (ev) {
          var r = el.getBoundingClientRect();
          var span = el._ktSpan;
          if (!span || !r.width) return;
          var t = span[0] + ((ev.clientX - r.left) / r.width) * (span[1] - span[0]);
          el.title = sparkTip(el.getAttribute('data-spark'), t);
        });
      }
    }

    // The silence under the pointer, else the nearest pulse point's time and values.
    function sparkTip(k, t) {
      for (var i = 0; i < st.sil.length; i++) {
        var sp = st.sil[i];
        if (sp[0] < t && t < sp[1]) return 'nothing received ' + new Date(sp[0]).toLocaleTimeString() + ' → ' + new Date(sp[1]).toLocaleTimeString() + ' · ' + KT.fmtSpan(sp[1] - sp[0]);
      }
      var p = KT.nearest(st.pulse, t, T);
      if (!p) return '';
      var text = new Date(p.t).toLocaleTimeString() + ' · ';
      if (k === 'cpu') return text + pctWhole(num(p.cpu) / 10);
      if (k === 'mem') return text + KT.fmtBytes(num(p.mem_used));
      if (k === 'net') return text + '↑ ' + KT.fmtBits(num(p.net_tx)) + ' · ↓ ' + KT.fmtBits(num(p.net_rx));
      return text + 'r ' + KT.fmtRate(num(p.disk_r)) + ' · w ' + KT.fmtRate(num(p.disk_w));
    }

    // ---- Wiring ---------------------------------------------------------------------------------

    win = KT.timeline(box, { draw: draw, load: load });
    box._redraw = draw;
    // How many points the box holds, list by list: what a page left open for days must not grow.
    box._held = function () {
      var sum = function (list) {
        return list.reduce(function (n, l) {
          return n + l.pts.length;
        }, 0);
      };
      return {
        series: st.series.length,
        users: sum(st.users),
        total: st.total ? st.total.pts.length : 0,
        mounts: sum(st.mounts),
        temps: sum(st.temps),
        cores: sum(st.cores),
        pulse: st.pulse.length,
        silences: st.sil.length,
      };
    };
    var resizeTimer = null;
    function forgetSizes() {
      charts.forEach(function (c) {
        c.size = null;
      });
    }
    function onResize() {
      forgetSizes();
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(draw, 250);
    }
    function onFold(ev) {
      if (ev.detail && ev.detail.off) return;
      forgetSizes();
      draw();
    }
    window.addEventListener('resize', onResize);
    document.addEventListener('kt:fold', onFold);
    KT.chartRuns(box, function () {
      window.removeEventListener('resize', onResize);
      document.removeEventListener('kt:fold', onFold);
      clearTimeout(resizeTimer);
      if (ctl) ctl.abort();
    });
    draw();
    load('full', true);
    win.tick();
  }

  KT.wireBoxes('.machine[data-host]', wireMachine);
})();
