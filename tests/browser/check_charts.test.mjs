// The chart engine and one check's charts in Chromium. Tables of the engine's arithmetic run in
// the page; the check charts run against a real `kestrane serve` whose HTTP monitor probes a
// small server this test starts on 127.0.0.2, on a fixture page laying out the window header
// and the chart blocks as the site and monitor pages do. Answers the service cannot give on
// demand (a certificate measured two days ago, a check every 15 minutes) are routed fixtures.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { assertClean, consoleShell, escapeHTML, fixture, launch, newPage, open, shot, signedIn, startServe } from './support/index.mjs';

let server;
let browser;
let page;
let peer; // the HTTP server the monitors probe
let peerURL;
const ids = {}; // name → { monitor, target }

const attr = escapeHTML;

const shell = (body) => consoleShell(body, { scripts: ['core.js', 'app.js', 'charts.js', 'series-monitor.js'] });

const twindow = `<div class="twindow"><span class="chips tchips">
<button type="button" class="chip" data-range="15m">15 m</button>
<button type="button" class="chip" data-range="1h">1 h</button>
<button type="button" class="chip on" data-range="6h">6 h</button>
<button type="button" class="chip" data-range="24h">24 h</button>
<button type="button" class="chip" data-range="7d">7 days</button>
<button type="button" class="chip" data-range="30d">30 days</button>
<button type="button" class="chip treset" hidden>back to live</button></span>
<span class="whelp dim">drag: move in time · shift+drag: pick a window · alt+wheel: zoom · double-click: back to live</span>
<span class="tstate"></span></div>`;

// The markup of the "tcharts" partial for a descriptor.
function tcharts(d) {
  const chart = (tk, head, leg, extra = '', hidden = true) =>
    `<div class="mchart${tk === 'timings' && !d.value ? ' tall' : ''}" data-tk="${tk}"${hidden ? ' hidden' : ''}>${head}<svg class="tchart"></svg><div class="tip" hidden></div><div class="${leg}"></div>${extra}</div>`;
  let grid = chart('timings', '', 'tleg', '', false);
  if (d.compare) {
    grid += chart('peers', `<h4>This site against the machine's others <span class="pn dim"></span></h4>`, 'pleg', '<div class="pstats dim"></div>');
    if (d.user) {
      grid += chart('ucpu', `<h4>CPU <b>${attr(d.user)}</b></h4>`, 'uleg');
      grid += chart('umem', `<h4>Memory <b>${attr(d.user)}</b></h4>`, 'uleg');
    }
  }
  return `<section class="chart machine tcharts" data-target="${d.target}" data-kind="${d.kind}"${d.compare ? ' data-compare="1"' : ''}${
    d.interval ? ` data-interval="${d.interval}"` : ''
  }${d.lasterror ? ` data-lasterror="${attr(d.lasterror)}"` : ''}${d.id ? ` id="${d.id}"` : ''}>
<h3>${attr(d.title || 'Response time')} <span class="chartwhat dim"></span> <span class="avail dim"></span></h3>
<div class="mgrid">${grid}</div></section>`;
}

const api = (method, address, body) => server.api(method, address, body);

async function monitor(name, kind, params, interval = 60) {
  const ans = await api('POST', '/monitors', { name, interval, target: { kind, params } });
  ids[name] = { monitor: ans.monitor.id, target: ans.monitor.target };
  return ids[name];
}

// Runs the check and waits until the series holds a point newer than `after`.
async function runCheck(name, afterMs) {
  await api('POST', `/monitors/${ids[name].monitor}/check`);
  for (let i = 0; i < 200; i++) {
    const s = await api('GET', `/targets/${ids[name].target}/series?since=-1h&bucket=1000`);
    if ((s.series || []).some((p) => Date.parse(p.t) > afterMs)) return s;
    await new Promise((r) => setTimeout(r, 100));
  }
  const results = await api('GET', `/targets/${ids[name].target}/results?limit=5`);
  throw new Error(`no result for ${name}: ${JSON.stringify(results)}\n${server.log().slice(-3000)}`);
}

async function load(p, path, html) {
  await fixture(p, path, html);
  await open(p, path);
  await p.waitForFunction(() => window.KT && KT.frame && document.readyState === 'complete');
  await p.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

before(async () => {
  peer = http.createServer((req, res) => {
    // A little server time, so "the server" has a band of its own.
    setTimeout(() => res.end('hello'), 15);
  });
  await new Promise((resolve) => peer.listen(0, '127.0.0.2', resolve));
  peerURL = `http://127.0.0.2:${peer.address().port}/`;
  server = await startServe();
  browser = await launch();
  page = await signedIn(browser, server.url);
  await assertClean(page);
  // The probed address belongs to a declared machine, so the checks may reach it.
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  await monitor('<img src=x onerror=alert(1)>', 'http', { url: peerURL });
  await monitor('names', 'dns', { name: 'a.test' });
  await monitor('second', 'http', { url: `${peerURL}b` });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await new Promise((resolve) => (peer ? peer.close(resolve) : resolve()));
});

describe('engine arithmetic', () => {
  before(async () => {
    await load(page, '/fixture/engine', shell('<section data-window id="scope"><div class="box" id="b1"></div><div class="box" id="b2"></div></section><svg id="small" style="width:200px;height:50px"></svg><svg id="tall" style="width:400px;height:400px"></svg>'));
  });

  test('buckets, slices, the point kept before the floor and the nearest point', async () => {
    const got = await page.evaluate(() => {
      const pts = (ts) => ts.map((t) => ({ t }));
      const ts = (list) => list.map((p) => p.t);
      return {
        bucket: [300000, 900000, 3600000, 21600000, 86400000, 259200000, 604800000, 2592000000, 1000, 400 * 86400000, 86400000001].map(KT.niceBucket),
        slice: [
          ts(KT.slice(pts([1, 2, 3, 4, 5]), KT.tOf, 2.5, 3.5)),
          ts(KT.slice(pts([10, 20, 30, 40]), KT.tOf, 15, 35)),
          ts(KT.slice(pts([10, 20, 30, 40]), KT.tOf, 0, 5)),
          ts(KT.slice(pts([10, 20, 30, 40]), KT.tOf, 50, 60)),
          KT.slice([], KT.tOf, 0, 1),
          KT.slice(undefined, KT.tOf, 0, 1),
        ],
        keepOne: [
          ts(KT.keepOne(pts([1, 2, 3]), KT.tOf, 2.5)),
          ts(KT.keepOne(pts([1, 2, 3]), KT.tOf, 1)),
          ts(KT.keepOne(pts([10, 20, 30]), KT.tOf, 25)),
          ts(KT.keepOne(pts([10, 20, 30]), KT.tOf, 15)),
        ],
        nearest: [
          KT.nearest(pts([10, 20]), 15).t,
          KT.nearest([{ t: 10, k: 'a' }, { t: 20 }, { t: 10, k: 'b' }], 10).k,
          KT.nearest([], 5),
        ],
        tOf: [KT.tOf({ t: 1234 }), KT.tOf({ t: '2026-01-02T03:04:05Z' }), KT.tOf({ t: '2026-01-02T04:04:05+01:00' })],
        // Untimed entries and non-lists drop out; text times are read once into milliseconds.
        timed: [ts(KT.timed([{ t: 30 }, null, 5, { t: 'x' }, { t: '1970-01-01T00:00:00.010Z' }, { t: 20 }])), KT.timed(undefined), KT.timed({ length: 1 })],
      };
    });
    assert.deepEqual(got.bucket, [1000, 1000, 5000, 30000, 120000, 300000, 900000, 3600000, 1000, 43200000, 86400000]);
    assert.deepEqual(got.slice, [[2, 3, 4], [10, 20, 30, 40], [10], [40], [], []]);
    assert.deepEqual(got.keepOne, [[2, 3], [1, 2, 3], [20, 30], [10, 20, 30]]);
    assert.deepEqual(got.nearest, [10, 'a', null]);
    assert.deepEqual(got.tOf, [1234, Date.UTC(2026, 0, 2, 3, 4, 5), Date.UTC(2026, 0, 2, 3, 4, 5)]);
    assert.deepEqual(got.timed, [[10, 20, 30], [], []]);
  });

  test('columns: at most one per pixel, whole data steps, cut on absolute time', async () => {
    const got = await page.evaluate(() => {
      const x = (t) => t / 1000; // one pixel per second
      // 1000 points a 100 ms apart over 100 px: each column takes 10 steps of 100 ms.
      const dense = [];
      for (let i = 0; i < 1000; i++) dense.push({ t: 1000000 + i * 100, v: i % 10 === 0 ? 10 : 0, hi: i });
      const cols = KT.columns(dense, 1000000, 1100000, x);
      const s = { get: (p) => p.v, hi: (p) => p.hi };
      // A sparse series keeps its own step: one column per point.
      const sparse = KT.columns([{ t: 3000, v: 1 }, { t: 63000, v: 2 }], 0, 120000, x);
      return {
        n: cols.length,
        width: cols[0].x1 - cols[0].x0,
        mean: cols[0].mean(s),
        hi: cols[0].hi(s),
        start: cols[0].x0,
        sparse: sparse.map((c) => [c.x0, c.x1, c.mean({ get: (p) => p.v })]),
        none: KT.columns([], 0, 1, x).length,
      };
    });
    assert.equal(got.n, 100);
    assert.equal(got.width, 1);
    assert.equal(got.mean, 1);
    assert.equal(got.hi, 9);
    assert.equal(got.start, 1000);
    assert.deepEqual(got.sparse, [[0, 60, 1], [60, 120, 2]]);
    assert.equal(got.none, 0);
  });

  test('the window: clamps, debounced reloads, shared by a scope, late charts join without loading', async () => {
    const got = await page.evaluate(async () => {
      const calls = [];
      const sub = (name) => ({
        draw: () => calls.push(name + ':draw'),
        load: (mode, forced) => calls.push(`${name}:load:${mode}:${forced}`),
      });
      const w = KT.timeline(document.getElementById('b1'), sub('a'));
      const out = {};
      const now = Date.now();
      w.set(now - 3600000, now + 3600000, true);
      out.future = [Math.round((w.win.b - now) / 1000), Math.round((w.win.b - w.win.a) / 1000)];
      w.set(now - 60000, now - 58000, false);
      out.short = [w.win.b - w.win.a, (w.win.a + w.win.b) / 2 - (now - 59000)];
      w.set(now - 500 * 86400000, now - 1000, true);
      out.long = (w.win.b - w.win.a) / 86400000;
      const w2 = KT.timeline(document.getElementById('b2'), sub('b'));
      out.same = w2 === w;
      out.beforeReload = calls.filter((c) => c.includes('load')).length;
      await new Promise((r) => setTimeout(r, 200));
      out.loads = calls.filter((c) => c.includes('load'));
      out.picked = document.getElementById('scope').classList.contains('picked');
      // A draw that throws is logged and the others still draw.
      w.add({ draw: () => { throw new Error('boom'); }, load: () => {} });
      const errs = [];
      const orig = console.error;
      console.error = (...a) => errs.push(String(a[0]));
      calls.length = 0;
      w.draw();
      console.error = orig;
      out.afterThrow = calls.slice();
      out.errs = errs;
      return out;
    });
    assert.deepEqual(got.future, [0, 7200]);
    assert.deepEqual(got.short, [10000, 0]);
    assert.equal(got.long, 400);
    assert.equal(got.same, true);
    assert.equal(got.beforeReload, 0, 'no load before the debounce, none when joining');
    // Three sets, one reload, for both charts.
    assert.deepEqual(got.loads, ['a:load:full:true', 'b:load:full:true']);
    assert.equal(got.picked, true);
    assert.deepEqual(got.afterThrow, ['a:draw', 'b:draw']);
    assert.deepEqual(got.errs, ['chart draw']);
  });

  test('frame: size floors, viewBox, layer order and a logarithmic axis', async () => {
    const got = await page.evaluate(() => {
      const small = document.getElementById('small');
      const g = KT.frame(small, 0, 60000, 10, String, () => '<path class="mine"/>');
      const kids = Array.from(small.children).map((c) => c.tagName + (c.getAttribute('class') ? '.' + c.getAttribute('class') : ''));
      const clip = small.querySelector('g[clip-path]');
      const tall = document.getElementById('tall');
      KT.frame(tall, 0, 60000, 5, String, null, { log: true, unitBase: 1 });
      const marks = Array.from(tall.querySelectorAll('.grid text:not(.tx)')).map((t) => t.textContent);
      // A mirrored linear chart whose lower half is nearly empty still keeps 16 px for it; a
      // floor draws from itself.
      const mirrored = KT.frame(tall, 0, 60000, 100, String, null, { mirror: true, log: false, downMax: 0.001 });
      const split = [mirrored.y(0), mirrored.y(100), mirrored.y(-0.001), mirrored.H];
      const floored = KT.frame(tall, 0, 60000, 60, String, null, { min: 20 });
      const floorMarks = [floored.y(20), floored.y(60), Array.from(tall.querySelectorAll('.grid text:not(.tx)')).map((t) => t.textContent)];
      const other = KT.frame(tall, 0, 60000, 5, String, null);
      const ids = [small.querySelector('clipPath').id, tall.querySelector('clipPath').id];
      return {
        viewBox: small.getAttribute('viewBox'),
        par: small.getAttribute('preserveAspectRatio'),
        geo: [g.W, g.H, g.padL, g.padB, g.x(0), g.x(60000), g.y(0), g.y(10)],
        kids,
        clipKids: Array.from(clip.children).map((c) => c.getAttribute('class')),
        labelsX: Array.from(small.querySelectorAll('.grid text:not(.tx)')).map((t) => t.getAttribute('x')),
        ticks: small.querySelectorAll('.grid text.tx').length,
        marks,
        linear: Array.from(tall.querySelectorAll('.grid text:not(.tx)')).map((t) => t.textContent),
        ids,
        otherW: other.W,
        split,
        floorMarks,
      };
    });
    assert.equal(got.viewBox, '0 0 300 90');
    assert.equal(got.par, 'none');
    assert.deepEqual(got.geo, [300, 90, 56, 18, 56, 294, 72, 8]);
    assert.deepEqual(got.kids, ['defs', 'g', 'g.grid', 'g.hover', 'g.sel']);
    assert.deepEqual(got.clipKids, ['mine']);
    assert.ok(got.labelsX.every((x) => x === '2'));
    assert.equal(got.ticks, 4, 'clamp(floor(300 / 130), 3, 6) + 1 labels');
    assert.deepEqual(got.marks, ['0', '1', '5']);
    assert.deepEqual(got.linear, ['0', '1.25', '2.5', '3.75', '5']);
    assert.notEqual(got.ids[0], got.ids[1]);
    assert.equal(got.otherW, 400);
    // Plot from 8 to 382 px: the upper half stops 16 px above the bottom margin.
    assert.deepEqual(got.split, [366, 8, 382, 400]);
    assert.deepEqual(got.floorMarks, [382, 8, ['20', '30', '40', '50', '60']]);
  });

  test('silences: opaque bands inside the clip, none narrower than half a pixel', async () => {
    const got = await page.evaluate(() => {
      const svg = document.getElementById('small');
      svg._silences = [
        [10000, 20000],
        [30000, 30001],
        [-5000, 1000],
        [70000, 80000],
      ];
      KT.frame(svg, 0, 60000, 10, String, null);
      const rects = Array.from(svg.querySelectorAll('g[clip-path] rect.span.silent')).map((r) => [+r.getAttribute('x'), +r.getAttribute('width')]);
      delete svg._silences;
      return rects;
    });
    // x(t) = 56 + t / 60000 × 238
    assert.deepEqual(got, [
      [95.7, 39.7],
      [56, 4],
    ]);
  });

  test('legend: rebuilt only on change, rows escaped, the scale toggle kept and never doubled', async () => {
    const got = await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML = '<div class="mchart"><svg style="width:400px;height:120px"></svg><div class="tleg"></div></div>';
      document.body.appendChild(box);
      const chart = box.querySelector('.mchart');
      const leg = box.querySelector('.tleg');
      let redraws = 0;
      box._redraw = () => redraws++;
      const series = [
        { key: 'a', label: '<b>x</b>', cls: 'u0 extra' },
        { key: 'b', label: 'b', cls: 'uall' },
      ];
      KT.legend(leg, series, chart, () => redraws++);
      KT.frame(chart.querySelector('svg'), 0, 1000, 10, String, null);
      const first = leg.querySelector('.k');
      KT.legend(leg, series.map((s) => ({ ...s })), chart, () => redraws++);
      const kept = leg.querySelector('.k') === first;
      KT.legend(leg, [{ key: 'c', label: 'c', cls: 'u0' }], chart, () => redraws++);
      KT.frame(chart.querySelector('svg'), 0, 1000, 10, String, null);
      const toggles = leg.querySelectorAll('.logtoggle').length;
      const btn = leg.querySelector('.logtoggle');
      btn.click();
      const after = [btn.textContent, btn.classList.contains('on'), KT.logOn(chart), redraws, btn.className, btn.title];
      const html = first.outerHTML;
      box.remove();
      return {
        kept,
        toggles,
        after,
        html,
        row: KT.tipRow('u0 x', '<i>login</i>', 'a&b', '<script>d</script>.example'),
        bare: KT.tipRow('u0', 'l'),
      };
    });
    assert.equal(got.kept, true);
    assert.equal(got.toggles, 1);
    assert.deepEqual(got.after, ['log', true, true, 1, 'logtoggle small on', 'linear or logarithmic scale']);
    assert.equal(got.html.includes('&lt;b&gt;x&lt;/b&gt;'), true, got.html);
    assert.match(got.html, /class="k u0"/);
    assert.equal(
      got.row,
      '<br><span class="tipk u0"></span><b class="tipn u0">&lt;i&gt;login&lt;/i&gt;</b> a&amp;b <span class="dim">&lt;script&gt;d&lt;/script&gt;.example</span>',
    );
    assert.equal(got.bare, '<br><span class="tipk u0"></span><b class="tipn u0">l</b>');
  });

  test('chartRuns stops the charts whose box left the document', async () => {
    const got = await page.evaluate(() => {
      const stopped = [];
      const a = document.createElement('div');
      const b = document.createElement('div');
      document.body.append(a, b);
      KT.chartRuns(a, () => stopped.push('a'));
      KT.chartRuns(b, () => {
        stopped.push('b');
        throw new Error('ignored');
      });
      b.remove();
      KT.stopCharts();
      a.remove();
      KT.chartRuns(document.body, () => {});
      return stopped;
    });
    assert.deepEqual(got, ['b', 'a']);
    await assertClean(page);
  });
});

describe('check charts on fixtures', () => {
  const now = Date.now();
  const min = 60000;

  // Answers GET /api/v1/targets/<id>/series with `answer(url)` and availability with `avail`.
  async function routeTarget(p, id, answer, avail = { total: 0 }) {
    await p.route(
      (u) => u.pathname.startsWith(`/api/v1/targets/${id}/`),
      (route) => {
        const u = new URL(route.request().url());
        const body = u.pathname.endsWith('/availability') ? avail : answer(u);
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      },
    );
  }

  test('a 15-minute check holds each run until the next, with a hole after a long gap', async () => {
    const since = now - 60 * min;
    // Runs at −58, −43 (joined, 15 min apart), then −3 (40 min later: the −43 run holds 15 min).
    const series = [-58, -43, -3].map((m) => ({ t: now + m * min, family: 4, n: 1, rtt: 20 }));
    await routeTarget(page, 901, () => ({ series, since, until: now }));
    await load(page, '/fixture/hold', shell(tcharts({ target: 901, kind: 'ping', interval: 900 })));
    const d = await page.locator('.tcharts svg path.line.total').getAttribute('d');
    const vb = (await page.locator('.tcharts svg').getAttribute('viewBox')).split(' ').map(Number);
    const x = (t) => 56 + ((t - since) / (now - since)) * (vb[2] - 62);
    const segs = d.split('M').filter(Boolean).map((s) => s.split('L').map((p) => Number(p.split(' ')[0])));
    const w = 5000;
    assert.equal(segs.length, 2, d);
    const near = (a, b) => Math.abs(a - b) < 0.2;
    assert.ok(near(segs[0][0], x(now - 58 * min - w / 2)), d);
    assert.ok(near(segs[0].at(-1), x(now - 43 * min - w / 2 + 15 * min)), `hole after 15 minutes: ${d}`);
    assert.ok(near(segs[1][0], x(now - 3 * min - w / 2)), d);
    assert.ok(near(segs[1].at(-1), x(now)), `the last run holds to the window's end: ${d}`);
    // At most three plateaus: each marked with a dot.
    assert.equal(await page.locator('.tcharts svg circle.dot').count(), 3);
    await assertClean(page);
  });

  test('a web stack: phases bottom to top, failed buckets break the pile under a red band', async () => {
    const since = now - 60 * min;
    const ok = (m) => ({ t: now + m * min, family: 4, pair: 'single', n: 1, total: 100, connect: 10, tls: 20, wait: 50, download: 5, dns: 7 });
    const down = (m) => ({ t: now + m * min, family: 4, pair: 'single', n: 1, total: 10000, down: 1 });
    const series = [ok(-50), ok(-49), down(-48), down(-47), down(-46), down(-45), ok(-44), ok(-43)];
    await routeTarget(page, 902, () => ({ series, since, until: now }));
    await load(page, '/fixture/stack', shell(tcharts({ target: 902, kind: 'http', interval: 60 })));
    const svg = page.locator('.tcharts svg');
    for (const ph of ['ph1', 'ph2', 'ph3', 'ph4', 'ph5']) {
      assert.equal(await svg.locator(`path.fill.${ph}`).count(), 1, ph);
    }
    // Two stretches of pile: the failed minutes are a hole.
    assert.equal((await svg.locator('path.fill.ph3').getAttribute('d')).match(/Z/g).length, 2);
    assert.equal(await svg.locator('rect.span.down').count(), 4);
    // The axis top: the largest total × 1.1, so 10 s waits never scale it.
    assert.equal(await svg.locator('.grid text:not(.tx)').last().textContent(), '110 ms');
    // The tooltip of a failed minute: how long the check waited.
    const rows = await page.evaluate((t) => document.querySelector('.tcharts svg')._ktChart.rows(t), now - 47 * min);
    assert.match(rows, /1 down/);
    assert.match(rows, /after 10000 ms/);
    const okRows = await page.evaluate((t) => document.querySelector('.tcharts svg')._ktChart.rows(t), now - 43 * min);
    assert.match(okRows, /the server<\/b> 50\.0 ms/);
    assert.match(okRows, /name lookup, before the request<\/b> 7\.00 ms/);
    assert.match(okRows, /the rest<\/b> 15\.0 ms/);
    await assertClean(page);
  });

  test('the family switch: offered for two families, each choice draws and bands only its runs', async () => {
    const since = now - 60 * min;
    const run = (m, family, down) => ({ t: now + m * min, family, pair: 'single', n: 1, total: down ? 9000 : 80, wait: 40, connect: 10, down: down ? 1 : 0 });
    const series = [run(-30, 4), run(-29, 6), run(-28, 4, true), run(-27, 6), run(-26, 4), run(-25, 6, true), run(-24, 4), run(-23, 6)];
    await routeTarget(page, 907, () => ({ series, since, until: now }));
    await routeTarget(page, 908, () => ({ series: series.filter((p) => p.family === 4), since, until: now }));
    await load(page, '/fixture/families', shell(tcharts({ target: 907, kind: 'http', interval: 60, id: 'two' }) + tcharts({ target: 908, kind: 'http', interval: 60, id: 'one' })));
    const two = page.locator('#two');
    await two.locator('svg path.fill.ph3').waitFor({ state: 'attached' });
    assert.deepEqual(await two.locator('.famsel .chip').allTextContents(), ['v4+v6', 'v4', 'v6']);
    assert.equal(await page.locator('#one .famsel').count(), 0, 'one family, no choice');
    const bands = async () => (await two.locator('svg rect.span.down').evaluateAll((rs) => rs.map((r) => Math.round(+r.getAttribute('x')))));
    const both = await bands();
    assert.equal(both.length, 2);
    await two.locator('.famsel .chip', { hasText: /^v6$/ }).click();
    const v6 = await bands();
    await two.locator('.famsel .chip', { hasText: /^v4$/ }).click();
    const v4 = await bands();
    assert.equal(v6.length, 1);
    assert.equal(v4.length, 1);
    assert.deepEqual([...v4, ...v6].sort((a, b) => a - b), both);
    assert.ok(v6[0] > v4[0], 'the IPv6 failure came later');
    const rows = await page.evaluate((t) => document.querySelector('#two svg')._ktChart.rows(t), now - 24 * min + 1000);
    assert.match(rows, / · IPv4/);
    await assertClean(page);
  });

  test('account charts: idle at zero, a silence held dashed; a site without an account asks no tails', async () => {
    const since = now - 60 * min;
    const ub = 10000;
    // Samples each 10 s, then a 5-minute gap (past 1.5 × max(bucket, 10 s)), then samples again.
    const pts = [];
    for (let t = now - 20 * min; t < now - 10 * min; t += ub) pts.push({ t, cpu: 0, rss: 50 * 1048576 });
    for (let t = now - 5 * min; t < now; t += ub) pts.push({ t, cpu: 120, cpu_max: 400, rss: 80 * 1048576 });
    const userAsks = { 909: 0, 910: 0 };
    const answer = (id) => (u) => {
      if (u.searchParams.get('only') === 'user') {
        userAsks[id]++;
        if (id === 910) return { since, until: now };
        return { user_login: 'shop', user: { pts }, user_peers: { pts: pts.map((p) => ({ t: p.t, cpu: 30, rss: 40 * 1048576 })), n: 12 }, ubucket: ub, silences: [], since, until: now };
      }
      if (u.searchParams.get('only') === 'peers') return { peers: [], since, until: now };
      return { series: [{ t: now - 2 * min, family: 4, n: 1, total: 50, wait: 20 }], since, until: now };
    };
    await routeTarget(page, 909, answer(909));
    await routeTarget(page, 910, answer(910));
    const box = (target, id) => `<section data-window>${twindow}${tcharts({ target, kind: 'http', interval: 60, compare: true, user: 'shop', id })}</section>`;
    await load(page, '/fixture/accounts', shell(box(909, 'acct') + box(910, 'noacct')));
    const cpu = page.locator('#acct [data-tk="ucpu"]');
    await cpu.locator('svg path.line.u0').first().waitFor({ state: 'attached' });
    assert.equal(await cpu.isVisible(), true);
    assert.deepEqual(await cpu.locator('.uleg .k').allTextContents(), ['shop', 'average of the 12 site accounts here']);
    // The held value across the gap is dashed: the lead path holds a segment inside the window.
    const lead = await cpu.locator('svg path.line.u0.lead').getAttribute('d');
    assert.equal(lead.split('M').filter(Boolean).length, 3, `lead-in, the silence, the tail: ${lead}`);
    // Idle samples are drawn at zero, not left out.
    const solid = await cpu.locator('svg path.line.u0:not(.lead)').getAttribute('d');
    const zeroY = await page.evaluate(() => document.querySelector('#acct [data-tk="ucpu"] svg')._ktChart.geom().y(0));
    assert.ok(solid.includes(` ${Math.round(zeroY * 10) / 10}L`), solid);
    const tip = await page.evaluate((t) => document.querySelector('#acct [data-tk="ucpu"] svg')._ktChart.rows(t), now - 2 * min);
    assert.match(tip, /shop<\/b> 12 % \(peak 40 %\)/);
    // The box without an account: its charts stay hidden and no account tail follows.
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await page.locator('#noacct [data-tk="ucpu"]').isHidden(), true);
    assert.equal(await page.locator('#noacct [data-tk="umem"]').isHidden(), true);
    assert.equal(userAsks[910], 1, 'only the full load');
    assert.ok(userAsks[909] > 1, 'the account with points follows its tail');
    await assertClean(page);
  });

  test('value charts: the last known value, the messages without one', async () => {
    const since = now - 360 * min;
    const last = now - 2 * 86400000;
    await routeTarget(page, 903, () => ({ series: [], values: [], last: { t: new Date(last).toISOString(), extra: { cert: { days_left: 54 } } }, since, until: now }));
    await routeTarget(page, 904, () => ({ series: [{ t: now - 10 * min, family: 4, n: 1, total: 40 }], values: [], since, until: now }));
    await routeTarget(page, 905, () => ({ series: [], values: [], since, until: now }));
    await routeTarget(page, 906, () => ({ series: [{ t: now - 10 * min, n: 1, total: 40 }, { t: now - 5 * min, n: 1, total: 40 }], values: [], since, until: now }));
    const box = (target, kind, lasterror) => `<section data-window>${twindow}${tcharts({ target, kind, value: true, lasterror, id: `v${target}` })}</section>`;
    await load(page, '/fixture/values', shell(box(903, 'cert') + box(904, 'sitemap', '<img src=x onerror=alert(1)>') + box(905, 'rdap') + box(906, 'sitemap')));
    const msg = (id) => page.locator(`#v${id} svg text.ktempty`).textContent();
    assert.equal(await page.locator('#v903 svg path.lastknown').count(), 1);
    assert.match(await msg(903), new RegExp(`^days left 54 d — last measured ${new Date(last).toLocaleString().replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    assert.equal(await page.locator('#v903 .chartwhat').textContent(), 'Days before the certificate expires');
    assert.equal(await msg(904), '1 run in this window, no value: <img src=x onerror=alert(1)>');
    assert.equal(await page.locator('main img').count(), 0);
    assert.equal(await msg(905), 'nothing measured yet');
    assert.equal(await msg(906), '2 runs in this window, none of them measured this');
    // The first request of a 6-hour window names the field.
    await assertClean(page);
  });
});

describe('check charts against the service', () => {
  const requests = [];
  let target;
  let second;

  before(async () => {
    target = ids['<img src=x onerror=alert(1)>'].target;
    second = ids.second.target;
    await runCheck('<img src=x onerror=alert(1)>', 0);
    await runCheck('second', 0);
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/v1/targets/')) requests.push({ at: Date.now(), path: u.pathname + u.search });
    });
    const body = `<section data-window data-interval="60">${twindow}
${tcharts({ target, kind: 'http', interval: 60, compare: true, title: '<img src=x onerror=alert(1)>', id: 'main' })}
${tcharts({ target: ids.names.target, kind: 'dns', id: 'dns' })}
${tcharts({ target: second, kind: 'http', interval: 60, id: 'second' })}</section>`;
    await load(page, '/fixture/checks', shell(body));
  });

  test('a live six-hour window: timings piled, availability, the first requests', async () => {
    const main = page.locator('#main');
    await main.locator('svg path.fill.ph3').waitFor({ state: 'attached' });
    await assert.doesNotReject(main.locator('.avail').getByText(/^\d+\.\d\d % over 30 days · (\d+\.\d\d % net of maintenance · )?\d+ results$/).waitFor());
    const first = requests.filter((r) => r.path.startsWith(`/api/v1/targets/${target}/`));
    assert.equal(first[0].path, `/api/v1/targets/${target}/series?since=-6h&bucket=30000`);
    assert.ok(first.some((r) => r.path === `/api/v1/targets/${target}/series?since=-6h&bucket=300000&compare=1&only=peers`), JSON.stringify(first));
    assert.equal(first.filter((r) => r.path === `/api/v1/targets/${target}/availability?since=-720h`).length, 1);
    assert.equal(await page.locator('main h3 img').count(), 0);
    assert.match(await main.locator('h3').textContent(), /<img src=x onerror=alert\(1\)>/);
    // A DNS box keeps its heading and has no chart.
    assert.equal(await page.locator('#dns').getAttribute('class'), 'chart machine tcharts nochart');
    assert.equal(await page.locator('#dns .mgrid').count(), 0);
    await assertClean(page);
    await shot(page, 'check-charts');
  });

  test('a drag on one chart moves the other; a double-click returns both to live', async () => {
    const svg = page.locator('#main svg').first();
    const box = await svg.boundingBox();
    const y = box.y + box.height / 2;
    const mark = requests.length;
    await page.mouse.move(box.x + box.width * 0.8, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, y, { steps: 4 });
    await page.mouse.up();
    await page.locator('.treset').waitFor({ state: 'visible' });
    const state = await page.locator('.tstate').textContent();
    assert.match(state, / → /);
    await page.waitForFunction(
      ([a, b]) => performance.getEntriesByType('resource').filter((e) => e.name.includes('from=') && e.name.includes('&to=') && (e.name.includes(`/targets/${a}/`) || e.name.includes(`/targets/${b}/`))).length >= 2,
      [target, second],
    );
    const picked = requests.slice(mark).filter((r) => /from=\d+&to=\d+/.test(r.path));
    assert.ok(picked.some((r) => r.path.startsWith(`/api/v1/targets/${second}/series`)), JSON.stringify(picked));
    // Both charts show the same picked window.
    const labels = await page.evaluate(() => ['#main', '#second'].map((s) => document.querySelector(`${s} svg .grid text.tx`).textContent));
    assert.equal(labels[0], labels[1]);
    const back = requests.length;
    await svg.dblclick();
    await page.locator('.treset').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.tstate').textContent(), '');
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('since=-6h')));
    await new Promise((r) => setTimeout(r, 300));
    const live = requests.slice(back).map((r) => r.path);
    assert.ok(live.includes(`/api/v1/targets/${target}/series?since=-6h&bucket=30000`), JSON.stringify(live));
    assert.ok(live.includes(`/api/v1/targets/${second}/series?since=-6h&bucket=30000`), JSON.stringify(live));
    await assertClean(page);
  });

  test('a stopped server paints a down band once the check runs', async () => {
    const closed = new Promise((resolve) => peer.close(resolve));
    peer.closeAllConnections();
    await closed;
    const name = '<img src=x onerror=alert(1)>';
    let series = [];
    for (let i = 0; i < 100 && !series.some((p) => p.down > 0); i++) {
      if (i % 20 === 0) await api('POST', `/monitors/${ids[name].monitor}/check`);
      await new Promise((r) => setTimeout(r, 100));
      series = (await api('GET', `/targets/${ids[name].target}/series?since=-1h&bucket=1000`)).series || [];
    }
    assert.ok(series.some((p) => p.down > 0), JSON.stringify(series));
    // A range chip reloads at once.
    await page.locator('.twindow [data-range="1h"]').click();
    await page.locator('#main svg rect.span.down').first().waitFor({ state: 'attached' });
    await assertClean(page);
  });
});

// Figures for a person to read, printed and never asserted against a clock: the release build
// on two cores is where they are taken.
describe('bench', () => {
  test('one full draw of a check box on a 30-day window', async () => {
    const hour = 3600000;
    const until = Math.floor(Date.now() / hour) * hour;
    const since = until - 720 * hour;
    const series = [];
    const peers = [];
    const upts = [];
    const opts = [];
    for (let i = 0; i < 720; i++) {
      const t = since + i * hour + hour / 2;
      const wobble = 40 + 30 * Math.sin(i / 9);
      for (const family of [4, 6]) {
        for (const pair of ['cold', 'warm']) {
          const total = wobble * (pair === 'warm' ? 0.6 : 1) + family;
          series.push({ t, family, pair, n: 60, total, total_min: total * 0.7, total_max: total * 1.8, ttfb: total * 0.8, wait: total * 0.5, connect: 3, tls: 8, download: 2, dns: 1, rtt: 1, down: i % 97 === 0 ? 60 : 0, degraded: i % 53 === 0 ? 2 : 0 });
        }
      }
      peers.push({ t, median: 60 + 10 * Math.cos(i / 7), total: 90, targets: 120, down: i % 31 === 0 ? 3 : 0 });
      upts.push({ t, cpu: 50 + (i % 40), cpu_max: 120, rss: 200e6 + i * 1e5 });
      opts.push({ t, cpu: 20, cpu_max: 60, rss: 120e6 });
    }
    const answer = (u) => {
      const only = u.searchParams.get('only');
      if (only === 'peers') return { peers, peers_n: 120, since, until };
      if (only === 'user') return { user_login: 'shop', user: { pts: upts }, user_peers: { pts: opts, n: 40 }, ubucket: hour, silences: [[since + 100 * hour, since + 103 * hour]], since, until };
      return { series, since, until };
    };
    await page.route(
      (u) => u.pathname.startsWith('/api/v1/targets/950/'),
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer(new URL(route.request().url()))) }),
    );
    const window30 = twindow.replace('chip on" data-range="6h"', 'chip" data-range="6h"').replace('chip" data-range="30d"', 'chip on" data-range="30d"');
    await load(page, '/fixture/bench', shell(`<section data-window data-interval="60">${window30}${tcharts({ target: 950, kind: 'http', interval: 60, compare: true, user: 'shop', id: 'bench' })}</section>`));
    await page.locator('#bench [data-tk="umem"] svg path.line.u0').first().waitFor({ state: 'attached' });
    await page.locator('#bench [data-tk="peers"] svg path.line.peermed').waitFor({ state: 'attached' });
    const times = await page.evaluate(() => {
      const box = document.getElementById('bench');
      const out = [];
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        box._redraw();
        out.push(performance.now() - t0);
      }
      return out.sort((a, b) => a - b);
    });
    assert.equal(await page.locator('#bench [data-tk="timings"] svg path.fill.ph3').count(), 1);
    assert.ok((await page.locator('#bench [data-tk="ucpu"] svg rect.span.silent').count()) >= 1);
    console.log(`bench: check box on 30 days (720 buckets, two families and the warm pair, peers, account): median draw ${times[10].toFixed(2)} ms over 20 (target ≤ 15 ms on two cores, release)`);
    await assertClean(page);
  });

  test('a live six-hour window watched for five minutes', async () => {
    const target = ids['<img src=x onerror=alert(1)>'].target;
    const watch = await newPage(browser, server.url, { storageState: await page.context().storageState() });
    await watch.clock.install();
    // Each request is stamped by the page's own clock when it is made: the request event reaches
    // this side late on a busy machine, after the loop below has moved the clock on.
    await watch.addInitScript(() => {
      const real = window.fetch;
      window.__asked = [];
      window.fetch = function (input, init) {
        const u = new URL(typeof input === 'string' ? input : input.url, location.href);
        window.__asked.push({ t: Date.now(), path: u.pathname + u.search });
        return real.call(this, input, init);
      };
    });
    const log = [];
    watch.on('request', (r) => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith(`/api/v1/targets/${target}/`)) return;
      const e = { at: 0, path: u.pathname + u.search, bytes: 0 };
      log.push(e);
      r.response()
        .then((a) => a && a.body())
        .then((b) => {
          e.bytes = b ? b.length : 0;
        })
        .catch(() => {});
    });
    await load(watch, '/fixture/watch', shell(`<section data-window data-interval="60">${twindow}${tcharts({ target, kind: 'http', interval: 60, compare: true })}</section>`));
    for (let second = 1; second <= 300; second++) {
      await watch.clock.runFor(1000);
      await new Promise((r) => setTimeout(r, 10));
    }
    await new Promise((r) => setTimeout(r, 300));
    // The k-th request of a path here is the k-th fetch of that path in the page.
    const asked = await watch.evaluate(() => window.__asked);
    const seen = new Map();
    for (const e of log) {
      const k = seen.get(e.path) || 0;
      seen.set(e.path, k + 1);
      const made = asked.filter((a) => a.path === e.path)[k];
      assert.ok(made, `${e.path} was not fetched by the page`);
      e.at = made.t;
    }
    const series = log.filter((e) => e.path.includes('/series?') && !e.path.includes('compare=1'));
    const tails = series.filter((e) => e.path.includes('from='));
    const peersReqs = log.filter((e) => e.path.includes('only=peers'));
    const sum = (l) => l.reduce((n, e) => n + e.bytes, 0);
    console.log(
      `bench: live 6 h window, 5 minutes, interval 60: ${series.length} series requests (${tails.length} tails, ${sum(tails)} bytes; full ${sum(series) - sum(tails)} bytes), ${peersReqs.length} peers requests (${sum(peersReqs)} bytes)`,
    );
    assert.equal(series[0].path, `/api/v1/targets/${target}/series?since=-6h&bucket=30000`);
    assert.ok(tails.every((e) => /^\/api\/v1\/targets\/\d+\/series\?from=\d+&bucket=30000$/.test(e.path)), JSON.stringify(tails));
    // Tails at most once per 15 s (a quarter of the interval), the baseline at most every 30 s.
    assert.ok(tails.length >= 2 && tails.length <= 21, `${tails.length} tails`);
    for (let i = 1; i < tails.length; i++) assert.ok(tails[i].at - tails[i - 1].at >= 14000, JSON.stringify(tails));
    assert.ok(peersReqs.length >= 1 && peersReqs.length <= 11, `${peersReqs.length} peers requests`);
    for (let i = 1; i < peersReqs.length; i++) assert.ok(peersReqs[i].at - peersReqs[i - 1].at >= 29000, JSON.stringify(peersReqs));
    assert.ok(peersReqs.every((e) => /bucket=(\d+)/.exec(e.path)[1] >= 300000));
    assert.equal(log.filter((e) => e.path.includes('/availability?since=-720h')).length, 1);
    await assertClean(watch);
    await watch.context().close();
  });
});
