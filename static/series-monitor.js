// One check on charts: its timings, or the values it recorded when its duration means nothing,
// or nothing when its history is a list of changes. For a site's principal check also what it
// is read against: the machine's other sites, and the CPU and memory of the account serving it.
//
// A measurement is a plateau: each run is drawn flat until the next and joined vertically, so
// the chart and its tooltip say the same at every instant, and a tooltip reads the value in
// force, never the nearest. A run holds until the next one, not across silence. A request that
// did not answer is not an empty chart: what is drawn stays until a newer answer lands.
// Wires every chart block made by the "tcharts" partial once.
(function () {
  'use strict';
  var KT = window.KT;
  if (!KT || !KT.frame) return;

  var VALUE_KINDS = {
    cert: { field: 'cert.days_left', title: 'Days before the certificate expires', label: 'days left', least: 30 },
    tls: { field: 'cert.days_left', title: 'Days before the certificate expires', label: 'days left', least: 30 },
    rdap: { field: 'rdap.days_left', title: 'Days before the registration expires', label: 'days left', least: 60 },
    sitemap: { field: 'links', title: 'Links in the sitemap', label: 'links', least: 10 },
  };
  function days(v) {
    return Math.round(v) + ' d';
  }
  function whole(v) {
    return Math.round(v).toLocaleString();
  }

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }

  // The phases of a web request, bottom to top in the order they happen: they add up to the
  // total, so the pile's height is the response time and the band that grew is why it grew.
  var PHASES = [
    { key: 'connect', cls: 'ph1', label: 'connect', get: function (p) { return num(p.connect); } },
    { key: 'tls', cls: 'ph2', label: 'TLS', get: function (p) { return num(p.tls); } },
    { key: 'wait', cls: 'ph3', label: 'the server', get: function (p) { return num(p.wait); } },
    { key: 'download', cls: 'ph4', label: 'download', get: function (p) { return num(p.download); } },
    {
      key: 'rest',
      cls: 'ph5',
      label: 'the rest',
      get: function (p) {
        return Math.max(0, num(p.total) - num(p.connect) - num(p.tls) - num(p.wait) - num(p.download));
      },
    },
  ];

  function measuresOf(kind) {
    var rtt = { key: 'rtt', cls: 'rtt', label: 'RTT', get: function (p) { return num(p.rtt); } };
    if (kind === 'ping') return [{ key: 'rtt', cls: 'total', label: 'RTT', get: rtt.get }];
    return [{ key: 'total', cls: 'total', label: 'total', get: function (p) { return num(p.total); } }, rtt];
  }

  // What the check waited before giving up is no response time: such a bucket breaks the curve.
  function failed(p) {
    var down = num(p.down);
    return down > 0 && down >= (num(p.n) || 1);
  }

  function T(p) {
    return KT.tOf(p);
  }

  // Points grouped by instant (the two families asked at once are one run), in time order.
  function runsOf(points) {
    var by = new Map();
    points.forEach(function (p) {
      var t = T(p);
      if (!isFinite(t)) return;
      var r = by.get(t);
      if (!r) {
        r = { t: t, pts: [] };
        by.set(t, r);
      }
      r.pts.push(p);
    });
    return Array.from(by.values()).sort(function (a, b) {
      return a.t - b.t;
    });
  }

  // The hold: the check's interval, else the median spacing of more than two runs; at least the
  // bucket width.
  function holdOf(intervalMs, times, width) {
    var h = intervalMs > 0 ? intervalMs : 0;
    if (!h && times.length > 2) {
      var gaps = [];
      for (var i = 1; i < times.length; i++) gaps.push(times[i] - times[i - 1]);
      gaps.sort(function (a, b) {
        return a - b;
      });
      h = gaps[gaps.length >> 1];
    }
    return Math.max(h, width);
  }

  // Where each run's plateau starts and ends: joined to the next when the next starts within
  // twice the hold, else held for h and broken; the last held to the window's end, but at most
  // h and at least one width.
  function holdEnds(times, width, h, end) {
    var out = [];
    for (var i = 0; i < times.length; i++) {
      var s = times[i] - width / 2;
      if (i + 1 < times.length) {
        var next = times[i + 1] - width / 2;
        if (next - s <= 2 * h) out.push({ s: s, e: next, joined: true });
        else out.push({ s: s, e: s + h, joined: false });
      } else {
        out.push({ s: s, e: Math.max(s + width, Math.min(s + h, end)), joined: false });
      }
    }
    return out;
  }

  // Plateaus of runs: each at the mean of the values of its points that did not fail and are
  // above 0; a run without one breaks the line.
  function steps(runs, valueOf, ends) {
    return runs.map(function (r, i) {
      var sum = 0;
      var n = 0;
      var ok = [];
      r.pts.forEach(function (p) {
        if (failed(p)) return;
        var v = valueOf(p);
        if (!(v > 0)) return;
        sum += v;
        n++;
        ok.push(p);
      });
      return { t: r.t, s: ends[i].s, e: ends[i].e, joined: ends[i].joined, v: n ? sum / n : null, ok: ok, run: r };
    });
  }

  function fx(v) {
    return Math.round(v * 10) / 10;
  }

  function linePath(plats, x, y, cls) {
    var d = '';
    var joinedBefore = false;
    var shown = 0;
    var dots = '';
    plats.forEach(function (p) {
      if (p.v === null) {
        joinedBefore = false;
        return;
      }
      var Y = fx(y(p.v));
      d += (joinedBefore ? 'L' : 'M') + fx(x(p.s)) + ' ' + Y + 'L' + fx(x(p.e)) + ' ' + Y;
      joinedBefore = p.joined;
      shown++;
      dots += '<circle class="dot ' + cls + '" cx="' + fx(x(p.t)) + '" cy="' + Y + '" r="3"/>';
    });
    if (!d) return '';
    return '<path class="line ' + cls + '" d="' + d + '"/>' + (shown <= 3 ? dots : '');
  }

  // The worst state of each instant, painted from half a bucket before it to half a bucket
  // before the next. No silence limit: an outage can be three failed runs, forty-five minutes
  // of nothing and the recovery, and the band covers it all.
  function stateBands(runs, width, end, x, bottom) {
    var out = '';
    runs.forEach(function (r, i) {
      var worst = 0;
      r.pts.forEach(function (p) {
        if (num(p.down) > 0) worst = 2;
        else if (num(p.degraded) > 0 && worst < 1) worst = 1;
      });
      if (!worst) return;
      var a = r.t - width / 2;
      var b = i + 1 < runs.length ? runs[i + 1].t - width / 2 : Math.max(end, r.t + width / 2);
      var x0 = x(a);
      var w = Math.max(1.5, x(b) - x0);
      out +=
        '<rect class="span ' +
        (worst === 2 ? 'down' : 'confirming') +
        '" x="' +
        fx(x0) +
        '" y="0" width="' +
        fx(w) +
        '" height="' +
        fx(bottom) +
        '"/>';
    });
    return out;
  }

  // The run in force at t: the last one starting at or before it, while it holds.
  function inForce(plats, t) {
    var found = null;
    for (var i = 0; i < plats.length; i++) {
      if (plats[i].s <= t) found = plats[i];
      else break;
    }
    if (found && t > found.e) return null;
    return found;
  }

  function lastAtOrBefore(points, t, get) {
    var found = null;
    for (var i = 0; i < points.length; i++) {
      if (get(points[i]) <= t) found = points[i];
      else break;
    }
    return found;
  }

  function fieldOf(obj, path) {
    if (!obj || typeof obj !== 'object') return undefined;
    if (Object.prototype.hasOwnProperty.call(obj, path)) return obj[path];
    var cur = obj;
    var parts = path.split('.');
    for (var i = 0; i < parts.length; i++) {
      if (!cur || typeof cur !== 'object') return undefined;
      cur = cur[parts[i]];
    }
    return cur;
  }
  function isNum(v) {
    return typeof v === 'number' && isFinite(v);
  }

  // Fresh points take over a held list from their first one on.
  function mergeFrom(held, fresh) {
    if (!fresh || !fresh.length) return held || [];
    var first = T(fresh[0]);
    var keep = (held || []).filter(function (p) {
      return T(p) < first;
    });
    return keep.concat(fresh);
  }

  var timed = KT.timed;

  function newestOf(points) {
    return points && points.length ? T(points[points.length - 1]) : null;
  }

  function wireBox(box) {
    if (box._ktChecks) return;
    box._ktChecks = true;
    var id = box.getAttribute('data-target');
    var kind = box.getAttribute('data-kind') || 'http';
    if (kind === 'dns') {
      var grid = box.querySelector('.mgrid');
      if (grid) grid.remove();
      box.classList.add('nochart');
      return;
    }
    var compare = box.getAttribute('data-compare') === '1';
    var intervalMs = (Number(box.getAttribute('data-interval')) || 0) * 1000;
    var lastError = box.getAttribute('data-lasterror') || '';
    var vk = VALUE_KINDS[kind] || null;
    var base = '/api/v1/targets/' + encodeURIComponent(id) + '/series';
    var fieldsQ = vk ? '&fields=' + encodeURIComponent(vk.field) : '';

    var what = box.querySelector('.chartwhat');
    if (vk && what) what.textContent = vk.title;

    var st = {
      lines: {},
      values: [],
      last: null,
      bucket: 1000,
      peers: [],
      peersN: null,
      pbucket: 300000,
      peersAt: 0,
      user: [],
      upeers: [],
      upeersN: null,
      login: '',
      noAccount: false,
      ubucket: 10000,
      usil: [],
      fam: 0,
    };

    var charts = {};
    KT.$$('.mchart[data-tk]', box).forEach(function (el) {
      charts[el.getAttribute('data-tk')] = {
        el: el,
        svg: el.querySelector('svg'),
        tip: el.querySelector('.tip'),
        leg: el.querySelector('.tleg, .pleg, .uleg, .legend'),
        geo: null,
        rows: null,
      };
    });
    var hasUser = compare && !!charts.ucpu;

    var win = null;

    function hoverAll(t) {
      Object.keys(charts).forEach(function (k) {
        var c = charts[k];
        if (!c.svg) return;
        if (t === null || t === undefined || !c.geo) KT.crosshair(c.svg, null);
        else KT.crosshair(c.svg, c.geo, c.geo.x(t));
      });
    }

    function windowQuery() {
      if (win.win) return 'from=' + Math.round(win.win.a) + '&to=' + Math.round(win.win.b);
      return 'since=-' + encodeURIComponent(win.range);
    }
    function wantBucket() {
      return KT.niceBucket(win.win ? win.win.b - win.win.a : win.fullSpan());
    }

    function allLines() {
      return Object.keys(st.lines)
        .map(function (k) {
          return st.lines[k];
        })
        .filter(function (l) {
          return l.pts.length;
        })
        .sort(function (a, b) {
          return a.fam - b.fam || (a.pair < b.pair ? -1 : a.pair > b.pair ? 1 : 0);
        });
    }
    function newestHeld() {
      var n = null;
      allLines().forEach(function (l) {
        var t = newestOf(l.pts);
        if (t !== null && (n === null || t > n)) n = t;
      });
      return n;
    }
    function countHeld() {
      var n = 0;
      allLines().forEach(function (l) {
        n += l.pts.length;
      });
      return n + st.values.length;
    }
    function group(points) {
      var out = {};
      timed(points).forEach(function (p) {
        var fam = num(p.family);
        var pair = p.pair || 'single';
        var key = fam + '|' + pair;
        if (!out[key]) out[key] = { key: key, fam: fam, pair: pair, pts: [] };
        out[key].pts.push(p);
      });
      return out;
    }

    // ---- Loads ----------------------------------------------------------------------------------

    var ctl = { s: null, p: null, u: null, a: null };
    var seq = { s: 0, p: 0, u: 0 };

    function request(which, url, ms) {
      if (ctl[which]) ctl[which].abort();
      var c = new AbortController();
      ctl[which] = c;
      var my = ++seq[which];
      var timer = setTimeout(function () {
        c.abort();
      }, ms);
      return {
        my: my,
        p: KT.getJSON(url, c.signal).finally(function () {
          clearTimeout(timer);
          if (ctl[which] === c) ctl[which] = null;
        }),
      };
    }
    function quiet(what) {
      return function (e) {
        if (e && e.name === 'AbortError') return;
        console.error(what, e);
      };
    }

    function load(mode, forced) {
      if (ctl.s && !forced) return;
      var want = wantBucket();
      var newest = newestHeld();
      if (
        mode === 'tail' &&
        (newest === null || want !== st.bucket || newest < Date.now() - win.fullSpan())
      ) {
        mode = 'full';
      }
      var url;
      if (mode === 'full') {
        loadUser('full', true);
        url = base + '?' + windowQuery() + '&bucket=' + want + fieldsQ;
      } else {
        url = base + '?from=' + Math.round(newest - st.bucket) + '&bucket=' + st.bucket + fieldsQ;
      }
      var before = { t: newest, n: countHeld() };
      var req = request('s', url, 20000);
      return req.p
        .then(function (ans) {
          if (req.my !== seq.s || !ans) return;
          if (mode === 'full') {
            st.bucket = want;
            st.lines = group(ans.series);
            st.values = timed(ans.values);
            st.last = ans.last || null;
            win.T0 = KT.tOf({ t: ans.since });
            win.T1 = KT.tOf({ t: ans.until });
          } else {
            var fresh = group(ans.series);
            Object.keys(fresh).forEach(function (k) {
              if (!st.lines[k]) st.lines[k] = fresh[k];
              else st.lines[k].pts = mergeFrom(st.lines[k].pts, fresh[k].pts);
            });
            st.values = mergeFrom(st.values, timed(ans.values));
            if (ans.last) st.last = ans.last;
            win.T1 = KT.tOf({ t: ans.until });
            win.T0 = win.T1 - win.fullSpan();
            var floor = win.T0 - st.bucket;
            Object.keys(st.lines).forEach(function (k) {
              st.lines[k].pts = KT.keepOne(st.lines[k].pts, T, floor);
            });
            st.values = KT.keepOne(st.values, T, floor);
          }
          var changed = mode === 'full' || newestHeld() !== before.t || countHeld() !== before.n;
          if (mode === 'tail' && changed) KT.live.pulse();
          if (changed) loadPeers(mode === 'full');
          if (!changed) return;
          draw();
        })
        .catch(quiet('check series'));
    }

    function loadPeers(forced) {
      if (!compare || !charts.peers) return;
      var now = Date.now();
      if (!forced && now - st.peersAt < 30000) return;
      st.peersAt = now;
      var pb = Math.max(st.bucket, 300000);
      var req = request('p', base + '?' + windowQuery() + '&bucket=' + pb + '&compare=1&only=peers', 25000);
      req.p
        .then(function (ans) {
          if (req.my !== seq.p || !ans) return;
          st.peers = timed(ans.peers);
          st.peersN = ans.peers_n === undefined ? null : ans.peers_n;
          st.pbucket = num(ans.bucket) || pb;
          drawOne(drawPeers);
        })
        .catch(quiet('site series'));
    }

    function userSig() {
      var u = st.user[st.user.length - 1];
      var o = st.upeers[st.upeers.length - 1];
      var s = st.usil[st.usil.length - 1];
      return JSON.stringify([u && [u.t, u.cpu, u.rss], o && [o.t, o.cpu, o.rss], s]);
    }

    function loadUser(mode, forced) {
      if (!hasUser) return;
      var span = win.win ? win.win.b - win.win.a : win.fullSpan();
      var ub = Math.max(KT.niceBucket(span), span <= 900000 ? 5000 : 10000);
      var newest = newestOf(st.user);
      if (newest === null) newest = newestOf(st.upeers);
      if (mode === 'tail' && (st.noAccount || win.win || newest === null)) return;
      if (ctl.u && !forced) return;
      var tail = mode === 'tail' && ub === st.ubucket;
      var from = tail ? newest - ub : 0;
      var url =
        base +
        '?' +
        (tail ? 'from=' + Math.round(from) : windowQuery()) +
        '&bucket=' +
        ub +
        '&ubucket=' +
        ub +
        '&compare=1&only=user';
      var before = userSig();
      var req = request('u', url, 20000);
      return req.p
        .then(function (ans) {
          if (req.my !== seq.u || !ans) return;
          if (ans.user_login) st.login = ans.user_login;
          st.noAccount = !ans.user_login;
          var pts = timed(ans.user && ans.user.pts);
          var others = timed(ans.user_peers && ans.user_peers.pts);
          if (ans.user_peers && ans.user_peers.n !== undefined) st.upeersN = ans.user_peers.n;
          if (!tail) {
            st.user = pts;
            st.upeers = others;
            st.ubucket = num(ans.ubucket) || ub;
            st.usil = ans.silences || [];
          } else {
            st.usil = KT.mergeSilences(st.usil, ans.silences || [], from);
            st.user = mergeFrom(st.user, pts);
            st.upeers = mergeFrom(st.upeers, others);
            var floor = Date.now() - win.fullSpan() - st.ubucket;
            st.user = KT.keepOne(st.user, T, floor);
            st.upeers = KT.keepOne(st.upeers, T, floor);
          }
          if (tail && userSig() === before) return;
          if (tail) KT.live.pulse();
          drawOne(drawUser, 'ucpu');
          drawOne(drawUser, 'umem');
        })
        .catch(quiet('account series'));
    }

    function loadAvailability() {
      var c = new AbortController();
      ctl.a = c;
      KT.getJSON('/api/v1/targets/' + encodeURIComponent(id) + '/availability?since=-720h', c.signal)
        .then(function (a) {
          var el = box.querySelector('.avail');
          if (!el || !a || !(num(a.total) > 0)) return;
          var s = (num(a.raw) * 100).toFixed(2) + ' % over 30 days · ';
          if (a.net !== undefined && a.net !== null) s += (num(a.net) * 100).toFixed(2) + ' % net of maintenance · ';
          el.textContent = s + num(a.total) + ' results';
        })
        .catch(function () {})
        .finally(function () {
          if (ctl.a === c) ctl.a = null;
        });
    }

    // ---- Drawing --------------------------------------------------------------------------------

    function drawOne(fn, arg) {
      try {
        fn(arg);
      } catch (e) {
        console.error('chart draw', e);
      }
    }

    // Sizes change with the window or a chart being shown; measuring them on every draw
    // would force a layout per chart.
    function measure() {
      Object.keys(charts).forEach(function (k) {
        var c = charts[k];
        if (!c.svg || c.el.hidden) return;
        if (!c.size) c.size = { w: c.svg.clientWidth, h: c.svg.clientHeight };
        if (c.size.w && c.size.h) c.svg._ktSize = c.size;
      });
    }
    function forgetSizes() {
      Object.keys(charts).forEach(function (k) {
        charts[k].size = null;
      });
    }

    function draw() {
      measure();
      drawOne(drawTimings);
      drawOne(drawPeers);
      drawOne(drawUser, 'ucpu');
      drawOne(drawUser, 'umem');
    }

    function families(lines) {
      var f = [];
      lines.forEach(function (l) {
        if (l.pair !== 'warm' && f.indexOf(l.fam) < 0) f.push(l.fam);
      });
      return f.sort();
    }

    // The family switch: offered only when the check took two families.
    function famSwitch(c, fams, redraw) {
      var sw = c.leg.querySelector('.famsel');
      if (fams.length < 2) {
        if (sw) sw.remove();
        if (st.fam) st.fam = 0;
        return;
      }
      if (fams.indexOf(st.fam) < 0) st.fam = 0;
      if (!sw) {
        sw = document.createElement('span');
        sw.className = 'chips famsel';
        [[0, 'v4+v6']].concat(
          fams.map(function (f) {
            return [f, 'v' + f];
          }),
        ).forEach(function (o) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'chip';
          b.setAttribute('data-fam', o[0]);
          b.textContent = o[1];
          b.addEventListener('click', function (ev) {
            ev.preventDefault();
            st.fam = o[0];
            redraw();
          });
          sw.appendChild(b);
        });
      }
      var tog = c.leg.querySelector('.logtoggle');
      if (tog) c.leg.insertBefore(sw, tog);
      else c.leg.appendChild(sw);
      KT.$$('[data-fam]', sw).forEach(function (b) {
        b.classList.toggle('on', Number(b.getAttribute('data-fam')) === st.fam);
      });
    }

    function gestures(c) {
      win.wire(c, hoverAll);
    }

    function drawTimings() {
      var c = charts.timings;
      if (!c || !c.svg) return;
      if (vk) return drawValues(c);
      if (kind === 'http') return drawStack(c);
      return drawLines(c);
    }

    function redrawTimings() {
      drawOne(drawTimings);
    }

    function drawStack(c) {
      var v = win.view();
      var width = st.bucket;
      var lines = allLines();
      var fams = families(lines);
      var warmPts = [];
      var pts = [];
      lines.forEach(function (l) {
        if (st.fam && l.fam !== st.fam) return;
        if (l.pair === 'warm') warmPts = warmPts.concat(l.pts);
        else pts = pts.concat(l.pts);
      });
      pts.sort(function (a, b) {
        return T(a) - T(b);
      });
      warmPts.sort(function (a, b) {
        return T(a) - T(b);
      });
      var series = PHASES.map(function (ph) {
        return { key: ph.key, label: ph.label, cls: ph.cls };
      });
      if (warmPts.length) series.push({ key: 'warm', label: 'warm total', cls: 'warm' });
      KT.legend(c.leg, series, c.el, redrawTimings);
      famSwitch(c, fams, redrawTimings);

      pts = KT.slice(pts, T, v.a, v.b);
      warmPts = KT.slice(warmPts, T, v.a, v.b);
      if (!pts.length) {
        c.rows = null;
        c.geo = KT.frame(c.svg, v.a, v.b, 20, KT.fmtMs, null);
        KT.emptyChart(c.svg, 'no result in this range', true);
        gestures(c);
        return;
      }
      var shown = PHASES.filter(function (ph) {
        return !KT.hiddenSeries(c.el, ph.key);
      });
      var warmShown = warmPts.length && !KT.hiddenSeries(c.el, 'warm');
      var runs = runsOf(pts);
      var times = runs.map(function (r) {
        return r.t;
      });
      var h = holdOf(intervalMs, times, width);
      var plats = steps(
        runs,
        function (p) {
          return num(p.total);
        },
        holdEnds(times, width, h, v.b),
      );
      var top = 1;
      plats.forEach(function (pl) {
        pl.ok.forEach(function (p) {
          var sum = 0;
          shown.forEach(function (ph) {
            sum += ph.get(p);
          });
          if (shown.length === PHASES.length) sum = Math.max(sum, num(p.total), num(p.total_max));
          top = Math.max(top, sum);
        });
      });
      var warmRuns = runsOf(warmPts);
      var warmTimes = warmRuns.map(function (r) {
        return r.t;
      });
      var warmPlats = steps(
        warmRuns,
        function (p) {
          return num(p.total);
        },
        holdEnds(warmTimes, width, holdOf(intervalMs, warmTimes, width), v.b),
      );
      if (warmShown) {
        warmPlats.forEach(function (pl) {
          if (pl.v !== null) top = Math.max(top, pl.v);
        });
      }
      top *= 1.1;

      c.geo = KT.frame(c.svg, v.a, v.b, top, KT.fmtMs, function (x, y) {
        var out = stateBands(runs, width, v.b, x, y(0));
        // Each stretch of joined plateaus is one filled band per phase, on the ones below it.
        var stretches = [];
        var cur = null;
        plats.forEach(function (pl) {
          if (pl.v === null) {
            cur = null;
            return;
          }
          if (!cur) {
            cur = [];
            stretches.push(cur);
          }
          cur.push(pl);
          if (!pl.joined) cur = null;
        });
        var paths = PHASES.map(function () {
          return '';
        });
        stretches.forEach(function (sp) {
          var below = sp.map(function () {
            return 0;
          });
          shown.forEach(function (ph) {
            var k = PHASES.indexOf(ph);
            var tops = sp.map(function (pl, i) {
              var sum = 0;
              pl.ok.forEach(function (p) {
                sum += ph.get(p);
              });
              return below[i] + sum / pl.ok.length;
            });
            var d = '';
            sp.forEach(function (pl, i) {
              var Y = fx(y(tops[i]));
              d += (i ? 'L' : 'M') + fx(x(pl.s)) + ' ' + Y + 'L' + fx(x(pl.e)) + ' ' + Y;
            });
            for (var i = sp.length - 1; i >= 0; i--) {
              var Yb = fx(y(below[i]));
              d += 'L' + fx(x(sp[i].e)) + ' ' + Yb + 'L' + fx(x(sp[i].s)) + ' ' + Yb;
            }
            paths[k] += d + 'Z';
            below = tops;
          });
        });
        PHASES.forEach(function (ph, k) {
          if (paths[k]) out += '<path class="fill ' + ph.cls + '" d="' + paths[k] + '"/>';
        });
        if (warmShown) out += linePath(warmPlats, x, y, 'warm');
        return out;
      });
      c.rows = function (t) {
        var pl = inForce(plats, t);
        if (!pl) return '';
        var r = pl.run;
        var fam = [];
        r.pts.forEach(function (p) {
          var f = num(p.family);
          if (f && fam.indexOf(f) < 0) fam.push(f);
        });
        var out = '<b>' + KT.esc(new Date(r.t).toLocaleString()) + '</b>';
        if (fam.length) out += ' · IPv' + fam.join('/');
        var down = 0;
        var degraded = 0;
        r.pts.forEach(function (p) {
          down += num(p.down);
          degraded += num(p.degraded);
        });
        if (pl.v === null) {
          var waited = 0;
          r.pts.forEach(function (p) {
            waited = Math.max(waited, num(p.total));
          });
          return out + tipRow('down', down + ' down', waited ? 'after ' + KT.fmtMs(waited) : '');
        }
        var mean = function (get) {
          var s = 0;
          pl.ok.forEach(function (p) {
            s += get(p);
          });
          return s / pl.ok.length;
        };
        out += tipRow('total', 'total', KT.fmtMs(pl.v));
        PHASES.forEach(function (ph) {
          var m = mean(ph.get);
          if (m > 0) out += tipRow(ph.cls, ph.label, KT.fmtMs(m));
        });
        var dns = mean(function (p) {
          return num(p.dns);
        });
        if (dns > 0) out += tipRow('dns', 'name lookup, before the request', KT.fmtMs(dns));
        if (down > 0) out += tipRow('down', down + ' down');
        if (degraded > 0) out += tipRow('confirming', degraded + ' degraded');
        return out;
      };
      gestures(c);
    }

    function tipRow(cls, label, value, note) {
      return KT.tipRow(cls, label, value, note);
    }

    function drawLines(c) {
      var v = win.view();
      var width = st.bucket;
      var lines = allLines();
      var multi = families(lines).length > 1;
      var measures = measuresOf(kind);
      var series = [];
      lines.forEach(function (l) {
        var warm = l.pair === 'warm';
        var pts = KT.slice(l.pts, T, v.a, v.b);
        measures.forEach(function (m) {
          if (warm && m.key !== 'total' && !(kind === 'ping' && m.key === 'rtt')) return;
          var any = pts.some(function (p) {
            return m.get(p) > 0;
          });
          if (!any) return;
          series.push({
            key: m.key + '/' + l.fam + '/' + l.pair,
            label: (warm ? 'warm' : m.label) + (multi ? ' v' + l.fam : ''),
            cls: (warm ? 'warm' : m.cls) + (l.fam === 6 ? ' f6' : ''),
            m: m,
            pts: pts,
            band: !warm && m.key === 'total',
          });
        });
      });
      KT.legend(
        c.leg,
        series.map(function (s) {
          return { key: s.key, label: s.label, cls: s.cls };
        }),
        c.el,
        redrawTimings,
      );
      if (!series.length) {
        c.rows = null;
        c.geo = KT.frame(c.svg, v.a, v.b, kind === 'ping' ? 5 : 20, KT.fmtMs, null);
        KT.emptyChart(c.svg, 'no result in this range', true);
        gestures(c);
        return;
      }
      var nonWarm = [];
      lines.forEach(function (l) {
        if (l.pair !== 'warm') nonWarm = nonWarm.concat(KT.slice(l.pts, T, v.a, v.b));
      });
      var allRuns = runsOf(nonWarm);
      var times = allRuns.map(function (r) {
        return r.t;
      });
      var h = holdOf(intervalMs, times, width);
      var top = kind === 'ping' ? 5 : 20;
      series.forEach(function (s) {
        var runs = runsOf(s.pts);
        var ts = runs.map(function (r) {
          return r.t;
        });
        s.plats = steps(runs, s.m.get, holdEnds(ts, width, h, v.b));
        if (KT.hiddenSeries(c.el, s.key)) return;
        s.pts.forEach(function (p) {
          if (failed(p)) return;
          top = Math.max(top, s.m.get(p), s.band ? num(p.total_max) : 0);
        });
      });
      top *= 1.1;
      c.geo = KT.frame(c.svg, v.a, v.b, top, KT.fmtMs, function (x, y) {
        var out = stateBands(allRuns, width, v.b, x, y(0));
        var shown = series.filter(function (s) {
          return !KT.hiddenSeries(c.el, s.key);
        });
        if (width > 1000) {
          shown.forEach(function (s) {
            if (!s.band) return;
            var d = '';
            s.plats.forEach(function (pl) {
              if (pl.v === null) return;
              var lo = Infinity;
              var hi = 0;
              pl.ok.forEach(function (p) {
                lo = Math.min(lo, num(p.total_min) || s.m.get(p));
                hi = Math.max(hi, num(p.total_max) || s.m.get(p));
              });
              if (!(hi > lo)) return;
              var x0 = fx(x(pl.s));
              var x1 = fx(x(pl.e));
              d += 'M' + x0 + ' ' + fx(y(hi)) + 'L' + x1 + ' ' + fx(y(hi)) + 'L' + x1 + ' ' + fx(y(lo)) + 'L' + x0 + ' ' + fx(y(lo)) + 'Z';
            });
            if (d) out += '<path class="band ' + s.cls.split(' ')[0] + '" d="' + d + '"/>';
          });
        }
        shown.forEach(function (s) {
          out += linePath(s.plats, x, y, s.cls);
        });
        return out;
      });
      c.rows = function (t) {
        var at = t + width / 2;
        var rows = '';
        var notes = [];
        series.forEach(function (s) {
          if (KT.hiddenSeries(c.el, s.key)) return;
          var pl = inForce(s.plats, t);
          var p = lastAtOrBefore(s.pts, at, T);
          if (!pl || !p) return;
          var down = num(p.down);
          if (down > 0) {
            var note = down + ' down';
            if (failed(p) && s.band && num(p.total) > 0) note += ' after ' + KT.fmtMs(num(p.total));
            if (notes.indexOf(note) < 0) notes.push(note);
          }
          if (num(p.degraded) > 0) {
            var dn = num(p.degraded) + ' degraded';
            if (notes.indexOf(dn) < 0) notes.push(dn);
          }
          if (failed(p)) return;
          var value = s.m.get(p);
          var lo = num(p.total_min);
          var hi = num(p.total_max);
          var n = num(p.n);
          var range = s.band && hi > lo ? KT.fmtMs(lo) + '–' + KT.fmtMs(hi) + ' · ' + n + (n === 1 ? ' run' : ' runs') : '';
          rows += tipRow(s.cls, s.label, KT.fmtMs(value), range);
        });
        if (!rows && !notes.length) return '';
        return '<b>' + KT.esc(win.stamp(t)) + '</b>' + rows + (notes.length ? '<br>' + KT.esc(notes.join(' · ')) : '');
      };
      gestures(c);
    }

    function drawValues(c) {
      var v = win.view();
      var unit = kind === 'sitemap' ? whole : days;
      var series = [{ key: vk.field, label: vk.label, cls: 'total' }];
      KT.legend(c.leg, series, c.el, redrawTimings);
      var has = function (p) {
        return p.avg && isNum(fieldOf(p.avg, vk.field));
      };
      var pts = KT.slice(st.values.filter(has), T, v.a, v.b);
      var inside = pts.filter(function (p) {
        var t = T(p);
        return t >= v.a && t <= v.b;
      });
      if (!inside.length) {
        c.rows = null;
        var lastV = st.last ? fieldOf(st.last.extra, vk.field) : undefined;
        if (isNum(lastV)) {
          c.geo = KT.frame(c.svg, v.a, v.b, Math.max(vk.least, lastV) * 1.15, unit, function (x, y) {
            var Y = fx(y(lastV));
            return '<path class="lastknown" d="M' + fx(x(v.a)) + ' ' + Y + 'L' + fx(x(v.b)) + ' ' + Y + '"/>';
          });
          KT.emptyChart(
            c.svg,
            vk.label + ' ' + unit(lastV) + ' — last measured ' + new Date(T(st.last)).toLocaleString(),
            true,
          );
        } else {
          c.geo = KT.frame(c.svg, v.a, v.b, vk.least, unit, null);
          var runs = 0;
          allLines().forEach(function (l) {
            if (l.pair === 'warm') return;
            l.pts.forEach(function (p) {
              var t = T(p);
              if (t >= v.a && t <= v.b) runs++;
            });
          });
          var msg = 'nothing measured yet';
          if (runs) {
            msg =
              runs +
              ' ' +
              (runs === 1 ? 'run' : 'runs') +
              (lastError ? ' in this window, no value: ' + lastError : ' in this window, none of them measured this');
          }
          KT.emptyChart(c.svg, msg, true);
        }
        gestures(c);
        return;
      }
      var top = vk.least;
      inside.forEach(function (p) {
        var m = p.max ? fieldOf(p.max, vk.field) : undefined;
        top = Math.max(top, isNum(m) ? m : fieldOf(p.avg, vk.field));
      });
      top *= 1.1;
      var hidden = KT.hiddenSeries(c.el, vk.field);
      c.geo = KT.frame(c.svg, v.a, v.b, top, unit, function (x, y) {
        if (hidden) return '';
        var d = '';
        var prevY = null;
        pts.forEach(function (p) {
          var X = fx(x(T(p)));
          var Y = fx(y(fieldOf(p.avg, vk.field)));
          if (prevY === null) d += 'M' + X + ' ' + Y;
          else d += 'L' + X + ' ' + prevY + 'L' + X + ' ' + Y;
          prevY = Y;
        });
        var first = pts[0];
        var last = pts[pts.length - 1];
        var y0 = fx(y(fieldOf(first.avg, vk.field)));
        var out =
          '<path class="line total" d="' +
          d +
          '"/><path class="line total lead" d="M' +
          fx(x(v.a)) +
          ' ' +
          y0 +
          'L' +
          fx(x(T(first))) +
          ' ' +
          y0 +
          'M' +
          fx(x(T(last))) +
          ' ' +
          prevY +
          'L' +
          fx(x(v.b)) +
          ' ' +
          prevY +
          '"/>';
        if (pts.length <= 12) {
          pts.forEach(function (p) {
            out += '<circle class="dot total" cx="' + fx(x(T(p))) + '" cy="' + fx(y(fieldOf(p.avg, vk.field))) + '" r="2.5"/>';
          });
        }
        return out;
      });
      c.rows = function (t) {
        var p = lastAtOrBefore(pts, t, T);
        if (!p) return '';
        return (
          '<b>' +
          KT.esc(new Date(T(p)).toLocaleString()) +
          '</b>' +
          tipRow('total', vk.label, unit(fieldOf(p.avg, vk.field)))
        );
      };
      gestures(c);
    }

    function drawPeers() {
      var c = charts.peers;
      if (!c || !c.svg) return;
      if (!st.peers.length) {
        c.el.hidden = true;
        return;
      }
      c.el.hidden = false;
      var v = win.view();
      var n = st.peersN;
      var pn = c.el.querySelector('.pn');
      if (pn) pn.textContent = '· ' + (n === null ? 'other' : n) + ' other sites served here';
      if (!c._init) {
        KT.hideSeries(c.el, 'avg');
        c._init = true;
      }
      var series = [
        { key: 'site', label: 'this site', cls: 'total' },
        { key: 'med', label: 'typical of the ' + (n === null ? 'other' : n) + ' sites here', cls: 'peermed' },
        { key: 'avg', label: 'their average', cls: 'peerband' },
      ];
      var redraw = function () {
        drawOne(drawPeers);
      };
      KT.legend(c.leg, series, c.el, redraw);
      var own = [];
      allLines().forEach(function (l) {
        if (l.pair !== 'warm') own = own.concat(l.pts);
      });
      own.sort(function (a, b) {
        return T(a) - T(b);
      });
      var siteVal = function (p) {
        return num(p.ttfb) > 0 ? num(p.ttfb) : num(p.total);
      };
      var mine = KT.slice(own, T, v.a, v.b);
      var peers = KT.slice(st.peers, T, v.a, v.b);
      var stats = c.el.querySelector('.pstats');
      if (stats) {
        var lastMine = null;
        for (var i = own.length - 1; i >= 0; i--) {
          if (!failed(own[i]) && siteVal(own[i]) > 0) {
            lastMine = siteVal(own[i]);
            break;
          }
        }
        var lastMed = null;
        for (var j = st.peers.length - 1; j >= 0; j--) {
          if (num(st.peers[j].median) > 0) {
            lastMed = num(st.peers[j].median);
            break;
          }
        }
        var text = '';
        if (lastMine !== null) text += 'this site ' + KT.fmtMs(lastMine);
        if (lastMed !== null) text += (text ? ' · ' : '') + 'typical of its neighbours ' + KT.fmtMs(lastMed);
        stats.textContent = text;
      }
      var peersInside = peers.some(function (p) {
        var t = T(p);
        return t >= v.a && t <= v.b;
      });
      if (!peersInside) {
        c.rows = null;
        c.geo = KT.frame(c.svg, v.a, v.b, 20, KT.fmtMs, null);
        KT.emptyChart(c.svg, 'no baseline in this window', true);
        gestures(c);
        return;
      }
      var show = {
        site: !KT.hiddenSeries(c.el, 'site'),
        med: !KT.hiddenSeries(c.el, 'med'),
        avg: !KT.hiddenSeries(c.el, 'avg'),
      };
      var top = 20;
      mine.forEach(function (p) {
        if (show.site && !failed(p)) top = Math.max(top, siteVal(p));
      });
      peers.forEach(function (p) {
        if (show.med) top = Math.max(top, num(p.median));
        if (show.avg) top = Math.max(top, num(p.total));
      });
      top *= 1.1;
      var siteRuns = runsOf(mine);
      var siteTimes = siteRuns.map(function (r) {
        return r.t;
      });
      var sitePlats = steps(siteRuns, siteVal, holdEnds(siteTimes, st.bucket, holdOf(intervalMs, siteTimes, st.bucket), v.b));
      var peerRuns = runsOf(peers);
      var peerTimes = peerRuns.map(function (r) {
        return r.t;
      });
      var peerEnds = holdEnds(peerTimes, st.pbucket, st.pbucket, v.b);
      var medPlats = steps(
        peerRuns,
        function (p) {
          return num(p.median);
        },
        peerEnds,
      );
      var avgPlats = steps(
        peerRuns,
        function (p) {
          return num(p.total);
        },
        peerEnds,
      );
      c.geo = KT.frame(c.svg, v.a, v.b, top, KT.fmtMs, function (x, y) {
        var out = '';
        if (show.avg) out += linePath(avgPlats, x, y, 'peerband');
        if (show.med) out += linePath(medPlats, x, y, 'peermed');
        if (show.site) out += linePath(sitePlats, x, y, 'total');
        return out;
      });
      c.rows = function (t) {
        var rows = '';
        var p = KT.nearest(mine, t, T);
        if (p && !failed(p)) rows += tipRow('total', 'this site', KT.fmtMs(siteVal(p)));
        var q = KT.nearest(peers, t, T);
        if (q) {
          rows += tipRow('peermed', 'typical of the ' + num(q.targets) + ' sites here', KT.fmtMs(num(q.median)));
          if (num(q.total) > 0) rows += tipRow('peerband', 'their average', KT.fmtMs(num(q.total)));
          if (num(q.down) > 0) rows += '<br>' + KT.esc(num(q.down) + ' of them failed');
        }
        return rows ? '<b>' + KT.esc(win.stamp(t)) + '</b>' + rows : '';
      };
      gestures(c);
    }

    function cpuText(v) {
      return (v < 100 ? (v / 10).toFixed(1) : String(Math.round(v / 10))) + ' %';
    }

    // A sample is a plateau one account bucket wide; zero is a measurement. Two samples further
    // apart than the gap are a silence, bridged by a dashed hold of the last value.
    function accountPath(pts, get, ub, gap, x, y, va, vb, cls) {
      if (!pts.length) return '';
      var solid = '';
      var dash = '';
      var prev = null;
      pts.forEach(function (p) {
        var t = T(p);
        var Y = fx(y(Math.max(0, get(p))));
        var X0 = fx(x(t - ub / 2));
        var X1 = fx(x(t + ub / 2));
        if (prev && t - prev.t <= gap) {
          solid += 'L' + X0 + ' ' + prev.Y + 'L' + X0 + ' ' + Y + 'L' + X1 + ' ' + Y;
        } else {
          if (prev) dash += 'M' + prev.X1 + ' ' + prev.Y + 'L' + X0 + ' ' + prev.Y;
          solid += 'M' + X0 + ' ' + Y + 'L' + X1 + ' ' + Y;
        }
        prev = { t: t, Y: Y, X1: X1 };
      });
      var first = pts[0];
      var fy = fx(y(Math.max(0, get(first))));
      dash += 'M' + fx(x(va)) + ' ' + fy + 'L' + fx(x(T(first) - ub / 2)) + ' ' + fy;
      dash += 'M' + prev.X1 + ' ' + prev.Y + 'L' + fx(x(vb)) + ' ' + prev.Y;
      return '<path class="line ' + cls + '" d="' + solid + '"/><path class="line ' + cls + ' lead" d="' + dash + '"/>';
    }

    function drawUser(tk) {
      var c = charts[tk];
      if (!c || !c.svg) return;
      if (!st.user.length && !st.upeers.length) {
        c.el.hidden = true;
        return;
      }
      c.el.hidden = false;
      c.el._silences = st.usil;
      var cpu = tk === 'ucpu';
      var v = win.view();
      var ub = st.ubucket;
      var n = st.upeersN;
      if (!c._init) {
        KT.hideSeries(c.el, 'all');
        c._init = true;
      }
      var series = [
        { key: 'u', label: st.login || 'this account', cls: 'u0' },
        { key: 'all', label: 'average of the ' + (n === null || n === undefined ? 'other' : n) + ' site accounts here', cls: 'uall' },
      ];
      var redraw = function () {
        drawOne(drawUser, tk);
      };
      KT.legend(c.leg, series, c.el, redraw);
      var get = cpu
        ? function (p) {
            return num(p.cpu);
          }
        : function (p) {
            return num(p.rss);
          };
      var fmt = cpu ? cpuText : KT.fmtBytes;
      var mine = KT.slice(st.user, T, v.a, v.b);
      var others = KT.slice(st.upeers, T, v.a, v.b);
      var inside = function (p) {
        var t = T(p);
        return t >= v.a && t <= v.b;
      };
      var opts = { unitBase: cpu ? 1 : 1048576 };
      if (!mine.some(inside) && !others.some(inside)) {
        c.rows = null;
        c.geo = KT.frame(c.svg, v.a, v.b, cpu ? 100 : 67108864, fmt, null, opts);
        KT.emptyChart(c.svg, 'no sample in this window', true);
        gestures(c);
        return;
      }
      var showU = !KT.hiddenSeries(c.el, 'u');
      var showAll = !KT.hiddenSeries(c.el, 'all');
      var top = cpu ? 100 : 67108864;
      if (showU) {
        mine.forEach(function (p) {
          top = Math.max(top, get(p), cpu ? num(p.cpu_max) : 0);
        });
      }
      if (showAll) {
        others.forEach(function (p) {
          top = Math.max(top, get(p), cpu ? num(p.cpu_max) : 0);
        });
      }
      top *= 1.1;
      var gap = 1.5 * Math.max(ub, 10000);
      c.geo = KT.frame(
        c.svg,
        v.a,
        v.b,
        top,
        fmt,
        function (x, y) {
          var out = '';
          if (showAll) out += accountPath(others, get, ub, gap, x, y, v.a, v.b, 'uall');
          if (showU) out += accountPath(mine, get, ub, gap, x, y, v.a, v.b, 'u0');
          return out;
        },
        opts,
      );
      c.rows = function (t) {
        var at = t + ub / 2;
        var rows = '';
        var p = showU ? lastAtOrBefore(mine, at, T) : null;
        if (p) {
          var val = fmt(get(p));
          if (cpu && num(p.cpu_max) > num(p.cpu)) val += ' (peak ' + fmt(num(p.cpu_max)) + ')';
          rows += tipRow('u0', st.login || 'this account', val);
        }
        var q = showAll ? lastAtOrBefore(others, at, T) : null;
        if (q) rows += tipRow('uall', 'average site account here', fmt(get(q)));
        return rows ? '<b>' + KT.esc(win.stamp(t)) + '</b>' + rows : '';
      };
      gestures(c);
    }

    // ---- Wiring ---------------------------------------------------------------------------------

    win = KT.timeline(box, {
      draw: draw,
      load: load,
      fast: hasUser
        ? function () {
            return loadUser('tail', false);
          }
        : undefined,
    });
    box._redraw = draw;
    var resizeTimer = null;
    function onResize() {
      forgetSizes();
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(draw, 250);
    }
    window.addEventListener('resize', onResize);
    KT.chartRuns(box, function () {
      window.removeEventListener('resize', onResize);
      clearTimeout(resizeTimer);
      ['s', 'p', 'u', 'a'].forEach(function (k) {
        if (ctl[k]) ctl[k].abort();
      });
    });
    draw();
    load('full', true);
    win.tick();
    loadAvailability();
  }

  KT.wireBoxes('.tcharts[data-target]', wireBox);
})();
