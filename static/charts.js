// The console's one chart engine. It draws nothing by itself: the page scripts decide what goes
// on a chart and call in here for the frame (scales, grid, time axis, silences), the time window
// shared by the charts of a scope, the legend rule, the tooltip row, the scale toggle and the
// arithmetic of ranges, buckets, slices and columns. Charts are SVG markup strings.
(function () {
  'use strict';
  var KT = window.KT;
  if (!KT) return;

  var RANGES = {
    '5m': 300000,
    '15m': 900000,
    '1h': 3600000,
    '6h': 21600000,
    '24h': 86400000,
    '7d': 604800000,
    '30d': 2592000000,
  };

  // Bucket widths in seconds a person would name: the same window always lands on the same
  // boundaries, so what is drawn never has to be fetched again.
  var NICE = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400, 43200, 86400];

  // About one point per pixel of a thousand-pixel chart.
  function niceBucket(span) {
    var want = span / 1000000;
    for (var i = 0; i < NICE.length; i++) {
      if (NICE[i] >= want) return NICE[i] * 1000;
    }
    return 86400000;
  }

  function msOf(v) {
    if (typeof v === 'number') return v;
    if (typeof v === 'string') {
      var n = Date.parse(v);
      return isNaN(n) ? NaN : n;
    }
    return NaN;
  }

  // A point's time: milliseconds since the epoch or an RFC 3339 text.
  function tOf(p) {
    if (p === null || p === undefined) return NaN;
    if (typeof p !== 'object') return msOf(p);
    return msOf(p.t);
  }

  // The points that carry a time, each with its time read once into `t` as milliseconds (every
  // draw compares them many times over), in time order.
  function timed(points) {
    var out = [];
    (Array.isArray(points) ? points : []).forEach(function (p) {
      if (!p || typeof p !== 'object') return;
      var t = tOf(p);
      if (!isFinite(t)) return;
      if (p.t !== t) p.t = t;
      out.push(p);
    });
    return out.sort(function (a, b) {
      return a.t - b.t;
    });
  }

  function numT(p) {
    return +p.t;
  }

  // The count of points whose time is below t (points in time order).
  function countBelow(points, get, t) {
    var lo = 0;
    var hi = points.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (get(points[mid]) < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  function countAtMost(points, get, t) {
    var lo = 0;
    var hi = points.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (get(points[mid]) <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The points within [a, b] and one beyond each side, so a line enters the frame from the left
  // and leaves it on the right.
  function slice(points, get, a, b) {
    if (!points || !points.length) return [];
    get = get || tOf;
    var n = points.length;
    var from = Math.max(0, countBelow(points, get, a) - 1);
    var above = countAtMost(points, get, b);
    var to = above >= n ? n - 1 : above;
    return points.slice(from, Math.max(from, to) + 1);
  }

  // Drops what is older than floor but the newest point before it, where the line comes from.
  function keepOne(points, get, floor) {
    if (!points || !points.length) return points || [];
    get = get || tOf;
    var last = countBelow(points, get, floor) - 1;
    if (last <= 0) return points;
    return points.slice(last);
  }

  function nearest(points, t, get) {
    if (!points || !points.length) return null;
    get = get || numT;
    var best = null;
    var dist = Infinity;
    for (var i = 0; i < points.length; i++) {
      var d = Math.abs(get(points[i]) - t);
      if (d < dist) {
        dist = d;
        best = points[i];
      }
    }
    return best;
  }

  // Leaving the page cuts its reads in flight short: such a read fails as an aborted one,
  // which the chart scripts pass over, not as an error of the page.
  var leaving = false;
  window.addEventListener('beforeunload', function () {
    leaving = true;
  });
  window.addEventListener('pagehide', function () {
    leaving = true;
  });
  window.addEventListener('pageshow', function () {
    leaving = false;
  });

  function getJSON(url, signal) {
    return fetch(url, {
      headers: { 'X-Requested-With': 'fetch' },
      credentials: 'same-origin',
      signal: signal,
    })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .catch(function (e) {
        if (leaving && !(e && e.name === 'AbortError')) throw new DOMException('the page was left', 'AbortError');
        throw e;
      });
  }

  // ---- The scale toggle -----------------------------------------------------------------------

  var LEGENDS = '.legend, .mleg, .uleg, .svcleg, .tleg, .kleg, .fleg';

  function logOn(chart) {
    return !!(chart && chart._logscale);
  }

  function paintToggle(chart) {
    var b = chart._ktLogBtn;
    if (!b) return;
    b.textContent = chart._logscale ? 'log' : 'linear';
    b.classList.toggle('on', !!chart._logscale);
  }

  // The choice belongs to the chart for as long as the page is open; it is never remembered.
  function wireLogToggle(chart, redraw) {
    if (!chart) return;
    chart._ktLogRedraw = redraw;
    var leg = chart.querySelector(LEGENDS);
    if (!leg) return;
    var b = chart._ktLogBtn;
    if (!b) {
      b = document.createElement('button');
      b.type = 'button';
      b.className = 'logtoggle small';
      b.title = 'linear or logarithmic scale';
      b.addEventListener('click', function (ev) {
        ev.preventDefault();
        chart._logscale = !chart._logscale;
        paintToggle(chart);
        if (typeof chart._ktLogRedraw === 'function') chart._ktLogRedraw();
      });
      chart._ktLogBtn = b;
    }
    if (b.parentNode !== leg) leg.appendChild(b);
    paintToggle(chart);
  }

  function redrawOf(el) {
    for (var n = el; n; n = n.parentNode) {
      if (typeof n._redraw === 'function') return n._redraw;
    }
    return null;
  }

  // ---- The frame ------------------------------------------------------------------------------

  var clipSeq = 0;

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function timeLabel(t, span) {
    var d = new Date(t);
    var hm = two(d.getHours()) + ':' + two(d.getMinutes());
    if (span > 40 * 3600000) {
      var md = d.getMonth() + 1 + '/' + d.getDate();
      return span > 20 * 86400000 ? md : md + ' ' + hm;
    }
    if (span < 360000) return hm + ':' + two(d.getSeconds());
    return hm;
  }

  function fx(v) {
    return Math.round(v * 10) / 10;
  }

  // A page drawing many charts at once measures them all first and leaves each size on its
  // svg as _ktSize (used once), so that drawing one chart does not force a layout for the next.
  function sizeOf(svg) {
    var pre = svg._ktSize;
    svg._ktSize = null;
    var w = Math.round((pre && pre.w) || svg.clientWidth || 0);
    var h = Math.round((pre && pre.h) || svg.clientHeight || 0);
    if ((!w || !h) && svg.getBoundingClientRect) {
      var r = svg.getBoundingClientRect();
      w = w || Math.round(r.width);
      h = h || Math.round(r.height);
    }
    return { W: Math.max(300, w || 700), H: Math.max(90, h || 130) };
  }

  function frame(svg, va, vb, max, unit, extra, opts) {
    opts = opts || {};
    unit = unit || String;
    var chart = svg.closest ? svg.closest('.mchart') : null;
    var log;
    if (chart && !opts.log) {
      log = logOn(chart);
      wireLogToggle(chart, redrawOf(chart));
    } else if (opts.mirror) {
      log = opts.log !== false;
    } else {
      log = !!opts.log;
    }
    var floor = Math.max(0, Number(opts.min) || 0);
    if (!(max > 0)) max = 1;
    if (floor > 0) max = Math.max(max - floor, 1e-9);
    var label = floor > 0 ? function (v) {
      return unit(v + floor);
    } : unit;
    var downMax = opts.downMax > 0 ? opts.downMax : max;

    var size = sizeOf(svg);
    var W = size.W;
    var H = size.H;
    var padL = opts.padL || 56;
    var padB = 18;
    var padT = 8;
    var P = H - padB - padT;
    var base = H - padB;
    if (!(vb > va)) vb = va + 1;
    var x = function (t) {
      return padL + ((t - va) / (vb - va)) * (W - padL - 6);
    };

    function logShare(v, top) {
      var b = Math.max(top / 100, opts.unitBase || 1);
      return Math.log10(1 + Math.max(0, v) / b) / Math.log10(1 + top / b);
    }

    var y;
    var zeroY = base;
    var upH = P;
    if (opts.mirror) {
      upH = log ? P / 2 : Math.max(16, Math.min(P - 16, (P * max) / (max + downMax)));
      zeroY = padT + upH;
      var downH = P - upH;
      y = function (v) {
        if (v >= 0) return zeroY - (log ? logShare(v, max) : v / max) * upH;
        return zeroY + (log ? logShare(-v, downMax) : -v / downMax) * downH;
      };
    } else if (log) {
      y = function (v) {
        return base - logShare(v, max) * P;
      };
    } else {
      y = function (v) {
        return base - (v / max) * P;
      };
    }
    var yExtra = floor > 0 ? function (v) {
      return y(v - floor);
    } : y;

    // The grid: marks as [value, class], drawn over the chart's own markup.
    var marks = [];
    if (opts.mirror && !log) {
      marks.push([max, ''], [0, 'zero'], [-downMax, '']);
      if (upH >= 34) marks.push([max / 2, '']);
      if (P - upH >= 34) marks.push([-downMax / 2, '']);
    } else if (opts.mirror) {
      marks.push([0, 'zero']);
      var lastUp = zeroY;
      var lastDown = zeroY;
      [max / 100, max / 10, max].forEach(function (m) {
        var py = y(m);
        if (lastUp - py >= 13) {
          marks.push([m, '']);
          lastUp = py;
        }
      });
      [downMax / 100, downMax / 10, downMax].forEach(function (m) {
        var py = y(-m);
        if (py - lastDown >= 13) {
          marks.push([-m, '']);
          lastDown = py;
        }
      });
    } else if (log) {
      var b0 = Math.max(max / 100, opts.unitBase || 1);
      var cand = [0];
      for (var p = Math.max(1, b0); p <= max * 1.001; p *= 10) cand.push(p);
      cand.push(max);
      var prev = null;
      cand.forEach(function (m) {
        var py = y(m);
        if (prev !== null && prev - py < 12) return;
        marks.push([m, '']);
        prev = py;
      });
    } else {
      [0, 0.25, 0.5, 0.75, 1].forEach(function (q) {
        marks.push([max * q, '']);
      });
    }
    var grid = '<g class="grid">';
    marks.forEach(function (m) {
      var py = fx(y(m[0]));
      grid +=
        '<line' +
        (m[1] ? ' class="' + m[1] + '"' : '') +
        ' x1="' +
        padL +
        '" x2="' +
        W +
        '" y1="' +
        py +
        '" y2="' +
        py +
        '"/><text x="2" y="' +
        fx(Math.min(base, Math.max(padT + 4, py + 4))) +
        '">' +
        KT.esc(label(Math.abs(m[0]))) +
        '</text>';
    });
    var ticks = Math.min(6, Math.max(3, Math.floor(W / 130)));
    var span = vb - va;
    for (var i = 0; i <= ticks; i++) {
      var t = va + (span * i) / ticks;
      var lx = Math.max(padL, Math.min(W - 46, x(t) - 16));
      grid += '<text class="tx" x="' + fx(lx) + '" y="' + (H - 4) + '">' + timeLabel(t, span) + '</text>';
    }
    grid += '</g>';

    // Silences declared by the scope: opaque, so no line crosses them.
    var sil = '';
    (KT.silencesOf(svg) || []).forEach(function (s) {
      if (!(s[1] > va && s[0] < vb)) return;
      var x0 = Math.max(padL, x(s[0]));
      var x1 = Math.min(W, x(s[1]));
      if (x1 - x0 < 0.5) return;
      sil +=
        '<rect class="span silent" x="' + fx(x0) + '" y="0" width="' + fx(x1 - x0) + '" height="' + base + '"/>';
    });

    var id = 'ktclip' + ++clipSeq;
    var own = extra ? extra(x, yExtra) || '' : '';
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.innerHTML =
      '<defs><clipPath id="' +
      id +
      '"><rect x="' +
      padL +
      '" y="0" width="' +
      (W - padL) +
      '" height="' +
      base +
      '"/></clipPath></defs><g clip-path="url(#' +
      id +
      ')">' +
      own +
      sil +
      '</g>' +
      grid +
      '<g class="hover"></g><g class="sel"></g>';
    return { x: x, y: yExtra, va: va, vb: vb, W: W, H: H, padL: padL, padB: padB };
  }

  function emptyChart(svg, message, keep) {
    if (!keep) svg.textContent = '';
    var old = svg.querySelector('text.ktempty');
    if (old) old.remove();
    var t = document.createElementNS('http://www.w3.org/2000/svg', 'text');
    t.setAttribute('class', 'ktempty');
    t.setAttribute('x', 72);
    t.setAttribute('y', 26);
    t.setAttribute('fill', 'var(--mute)');
    t.setAttribute('font-size', 12);
    t.textContent = message;
    svg.appendChild(t);
  }

  // ---- Columns --------------------------------------------------------------------------------

  // At most one column per pixel, each a whole number of data steps wide, cut on multiples of
  // its width since the epoch so a column keeps its points from one tick to the next.
  function columns(points, va, vb, x) {
    if (!points || !points.length) return [];
    var maxCols = Math.max(1, Math.floor(x(vb) - x(va)));
    var span = vb - va;
    var n = points.length;
    var step = n > 1 ? (tOf(points[n - 1]) - tOf(points[0])) / (n - 1) : span;
    if (!(step > 0)) step = span;
    var w = Math.max(step, Math.ceil(span / maxCols / step) * step);
    var start0 = Math.floor(va / w) * w;
    var cols = [];
    var cur = null;
    for (var i = 0; i < n; i++) {
      var t = tOf(points[i]);
      if (!(t >= start0)) continue;
      var k = Math.floor((t - start0) / w);
      var s = start0 + k * w;
      if (s >= vb) break;
      if (!cur || cur.k !== k) {
        cur = { k: k, s: s, pts: [] };
        cols.push(cur);
      }
      cur.pts.push(points[i]);
    }
    return cols.map(function (c) {
      var memo = new Map();
      var memoHi = new Map();
      return {
        x0: x(c.s),
        x1: x(c.s + w),
        pts: c.pts,
        mean: function (series) {
          if (memo.has(series)) return memo.get(series);
          var sum = 0;
          c.pts.forEach(function (p) {
            sum += Number(series.get(p)) || 0;
          });
          var m = sum / c.pts.length;
          memo.set(series, m);
          return m;
        },
        hi: function (series) {
          if (memoHi.has(series)) return memoHi.get(series);
          var h = 0;
          var f = series.hi || series.get;
          c.pts.forEach(function (p) {
            var v = Number(f(p)) || 0;
            if (v > h) h = v;
          });
          memoHi.set(series, h);
          return h;
        },
      };
    });
  }

  // ---- The register of running charts ---------------------------------------------------------

  var runs = [];

  function stopCharts() {
    runs = runs.filter(function (r) {
      if (r.box.isConnected) return true;
      try {
        r.stop();
      } catch (e) {
        // a chart that cannot stop has nothing left to stop
      }
      return false;
    });
  }

  function chartRuns(box, stop) {
    stopCharts();
    runs.push({ box: box, stop: stop });
  }

  // Wires each chart box matching `selector` in what the page wired (the root itself included);
  // one box failing to draw leaves the others drawn.
  function wireBoxes(selector, wire) {
    KT.onWire(function (root) {
      var list = KT.$$(selector, root);
      if (root && root.matches && root.matches(selector)) list.unshift(root);
      list.forEach(function (box) {
        try {
          wire(box);
        } catch (e) {
          console.error('chart draw', e);
        }
      });
    });
  }

  // ---- The shared window ----------------------------------------------------------------------

  var MIN_WINDOW = 10000;
  var MAX_WINDOW = 400 * 86400000;

  function guarded(what, fn) {
    try {
      var r = fn();
      if (r && typeof r.catch === 'function') {
        r.catch(function (e) {
          console.error(what, e);
        });
      }
    } catch (e) {
      console.error(what, e);
    }
  }

  function makeWindow(scope, box, sub) {
    var chip = scope.querySelector('[data-range].on');
    var w = {
      scope: scope,
      subs: [sub],
      range: (chip && chip.getAttribute('data-range')) || sub.range || '1h',
      win: null,
      T0: 0,
      T1: 0,
      pending: null,
      ticking: false,
      lastLoad: 0,
      floor: 0,
    };
    w.fullSpan = function () {
      return Object.prototype.hasOwnProperty.call(RANGES, w.range) ? RANGES[w.range] : 3600000;
    };
    w.T1 = Date.now();
    w.T0 = w.T1 - w.fullSpan();
    w.view = function () {
      return w.win ? { a: w.win.a, b: w.win.b } : { a: w.T0, b: w.T1 };
    };
    w.span = function () {
      var v = w.view();
      return v.b - v.a;
    };
    w.bucket = function () {
      return niceBucket(w.win ? w.win.b - w.win.a : w.fullSpan());
    };
    w.stamp = function (t) {
      var d = new Date(t);
      return w.span() > 40 * 3600000 ? d.toLocaleString() : d.toLocaleTimeString();
    };
    w.add = function (s) {
      if (w.subs.indexOf(s) < 0) w.subs.push(s);
    };
    w.draw = function () {
      w.subs.forEach(function (s) {
        guarded('chart draw', function () {
          s.draw();
        });
      });
    };
    w.loadAll = function (mode, forced) {
      w.lastLoad = Date.now();
      w.subs.forEach(function (s) {
        guarded('chart load', function () {
          return s.load(mode, forced);
        });
      });
    };
    w.paint = function () {
      var reset = scope.querySelector('.treset');
      if (reset) reset.hidden = !w.win;
      scope.classList.toggle('picked', !!w.win);
      var state = scope.querySelector('.tstate');
      if (state) {
        state.textContent = w.win
          ? new Date(w.win.a).toLocaleString() + ' → ' + new Date(w.win.b).toLocaleString()
          : '';
      }
    };
    w.set = function (a, b, settled) {
      var now = Date.now();
      if (b > now) {
        a -= b - now;
        b = now;
      }
      if (b - a < MIN_WINDOW) {
        var mid = (a + b) / 2;
        a = mid - MIN_WINDOW / 2;
        b = mid + MIN_WINDOW / 2;
      }
      if (b - a > MAX_WINDOW) a = b - MAX_WINDOW;
      w.win = { a: a, b: b };
      w.paint();
      w.draw();
      clearTimeout(w.pending);
      w.pending = setTimeout(
        function () {
          w.pending = null;
          w.loadAll('full', true);
        },
        settled ? 120 : 350,
      );
    };
    w.live = function () {
      clearTimeout(w.pending);
      w.pending = null;
      w.win = null;
      w.paint();
      w.draw();
      w.loadAll('full', true);
      w.tick();
    };
    w.tick = function () {
      if (w.ticking) return;
      w.ticking = true;
      var iv = Number(scope.getAttribute('data-interval') || box.getAttribute('data-interval'));
      w.floor = iv > 0 ? Math.max(1000, Math.min(60000, (iv * 1000) / 4)) : 0;
      if (!w.lastLoad) w.lastLoad = Date.now();
      KT.live.on(
        function () {
          if (w.win) return;
          w.subs.forEach(function (s) {
            if (typeof s.fast === 'function') {
              guarded('chart load', function () {
                return s.fast();
              });
            }
          });
          var pace = Math.max(w.floor, KT.live.pace() || KT.live.every);
          if (Date.now() - w.lastLoad >= pace) w.loadAll('tail', false);
        },
        scope,
        'window',
      );
    };
    // What the pointer gestures of a chart talk to.
    w.gestures = function (geom, rows, hover) {
      return {
        geom: geom,
        rows: rows,
        hover: hover,
        fullSpan: w.fullSpan,
        pan: function (a, b, settled) {
          w.set(a, b, settled);
        },
        setZoom: function (a, b) {
          if (a === null || a === undefined) w.live();
          else w.set(a, b, true);
        },
      };
    };
    // Wires a drawn chart (its svg, tip, geometry and rows) to this window's gestures; frame,
    // when given, shapes the tooltip's rows at a time.
    w.wire = function (c, hover, frame) {
      if (!c.svg) return;
      KT.wireChart(
        c.svg,
        c.tip,
        w.gestures(
          function () {
            return c.geo;
          },
          function (t) {
            var r = c.rows ? c.rows(t) : '';
            return frame ? frame(r, t) : r;
          },
          hover,
        ),
      );
    };
    KT.$$('[data-range]', scope).forEach(function (c) {
      c.addEventListener('click', function (ev) {
        ev.preventDefault();
        KT.$$('[data-range]', scope).forEach(function (o) {
          o.classList.toggle('on', o === c);
        });
        w.range = c.getAttribute('data-range');
        clearTimeout(w.pending);
        w.pending = null;
        w.win = null;
        w.T1 = Date.now();
        w.T0 = w.T1 - w.fullSpan();
        w.paint();
        w.loadAll('full', true);
        w.tick();
      });
    });
    var reset = scope.querySelector('.treset');
    if (reset) {
      reset.addEventListener('click', function (ev) {
        ev.preventDefault();
        w.live();
      });
    }
    w.paint();
    return w;
  }

  // One window per scope: the nearest ancestor marked data-window, else the chart's own box.
  // A chart added later joins without loading; its caller loads it.
  function timeline(box, sub) {
    var scope = (box.closest && box.closest('[data-window]')) || box;
    var w = scope._ktWindow;
    if (w) {
      w.add(sub);
      return w;
    }
    w = makeWindow(scope, box, sub);
    scope._ktWindow = w;
    return w;
  }

  // ---- Legend and tooltip rows ----------------------------------------------------------------

  function firstWord(cls) {
    return String(cls || '').split(/\s+/)[0] || '';
  }

  function legend(el, series, chart, redraw) {
    if (!el) return;
    var sig = series
      .map(function (s) {
        return s.key + '\u0001' + s.label + '\u0001' + s.cls;
      })
      .join('\u0002');
    if (el._ktSig !== sig) {
      var tog = el.querySelector('.logtoggle');
      el.innerHTML = series
        .map(function (s) {
          return (
            '<span class="k ' +
            KT.esc(firstWord(s.cls)) +
            '" data-sk="' +
            KT.esc(s.key) +
            '">' +
            KT.esc(s.label) +
            '</span>'
          );
        })
        .join(' ');
      if (tog) el.appendChild(tog);
      el._ktSig = sig;
    }
    KT.pickSeries(
      chart,
      el,
      series.map(function (s) {
        return s.key;
      }),
      redraw,
    );
  }

  // Labels are system logins and notes domains from customers' panels: all three are text.
  function tipRow(cls, label, value, note) {
    var c = KT.esc(firstWord(cls));
    var out = '<br><span class="tipk ' + c + '"></span><b class="tipn ' + c + '">' + KT.esc(label) + '</b>';
    if (value !== undefined && value !== null && value !== '') out += ' ' + KT.esc(value);
    if (note !== undefined && note !== null && note !== '') out += ' <span class="dim">' + KT.esc(note) + '</span>';
    return out;
  }

  KT.RANGES = RANGES;
  KT.NICE = NICE;
  KT.niceBucket = niceBucket;
  KT.slice = slice;
  KT.keepOne = keepOne;
  KT.nearest = nearest;
  KT.tOf = tOf;
  KT.timed = timed;
  KT.getJSON = getJSON;
  KT.frame = frame;
  KT.emptyChart = emptyChart;
  KT.columns = columns;
  KT.timeline = timeline;
  KT.legend = legend;
  KT.tipRow = tipRow;
  KT.logOn = logOn;
  KT.wireLogToggle = wireLogToggle;
  KT.chartRuns = chartRuns;
  KT.wireBoxes = wireBoxes;
  KT.stopCharts = stopCharts;
})();
