// The shared browser runtime (core.js), the theme switch (theme.js) and the style sheet in
// Chromium: unit tables on a fixture page at the console's origin that loads the served
// scripts, the region refresher against answers that change under it, the real API and the
// account's preferences, the theme button, and the shell's static files on a second visit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';

import {
  ADMIN,
  assertClean,
  chromiumPath,
  consoleShell,
  fixture,
  launch,
  navigate,
  newPage,
  open,
  shot,
  signIn,
  signedIn,
  startServe,
} from './support/index.mjs';

// A Chromium pinned to two cores (through taskset) for the timing figure.
async function pinnedBrowser() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kestrane-pinned-'));
  const wrapper = path.join(dir, 'chromium');
  await writeFile(wrapper, `#!/bin/sh\nexec taskset -c 0,1 ${JSON.stringify(chromiumPath())} "$@"\n`);
  await chmod(wrapper, 0o755);
  const was = process.env.KESTRANE_CHROMIUM;
  process.env.KESTRANE_CHROMIUM = wrapper;
  try {
    const browser = await launch();
    browser.on('disconnected', () => rm(dir, { recursive: true, force: true }));
    return browser;
  } finally {
    if (was === undefined) delete process.env.KESTRANE_CHROMIUM;
    else process.env.KESTRANE_CHROMIUM = was;
  }
}

let server;
let browser;
let page; // signed in, on fixture pages

// A page at the console's origin that runs the served runtime, with the header's live group
// and whatever body the test gives.
const shell = (body, prefs = '{}') =>
  consoleShell(body, {
    prefs,
    scripts: ['core.js'],
    top: '<header class="bar"><nav class="menu"></nav><div class="right"><span id="livegroup" hidden></span></div></header>\n',
  });

// Loads `path` answered with `html` and waits until the runtime has started.
async function load(p, path, html) {
  await fixture(p, path, html);
  await open(p, path);
  await p.waitForFunction(() => window.KT && KT.live);
}

before(async () => {
  server = await startServe();
  browser = await launch();
  page = await signedIn(browser, server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('formats, silences and the live pace', () => {
  before(async () => {
    await page.clock.install({ time: new Date('2026-03-01T11:00:00Z') });
    await load(page, '/fixture/units', shell('<p>units</p>'));
    await page.clock.pauseAt(new Date('2026-03-01T12:00:00Z'));
  });

  test('the formats read to the character', async () => {
    const now = Date.parse('2026-03-01T12:00:00Z') / 1000;
    const cases = [
      ['fmtBytes', 0, '0 B'],
      ['fmtBytes', 1023, '1023 B'],
      ['fmtBytes', 1536, '2 kB'],
      ['fmtBytes', 1048576 * 1.25, '1.3 MB'],
      ['fmtBytes', 1073741824 * 3, '3.0 GB'],
      ['fmtRate', 2048, '2 kB/s'],
      ['fmtBits', 100, '800 bit/s'],
      ['fmtBits', 1500, '12 kbit/s'],
      ['fmtBits', 1.5e6, '12.0 Mbit/s'],
      ['fmtBits', 2.5e8, '2.00 Gbit/s'],
      ['fmtMs', 0, '0 ms'],
      ['fmtMs', undefined, '0 ms'],
      ['fmtMs', 9.5, '9.50 ms'],
      ['fmtMs', 12.345, '12.3 ms'],
      ['fmtMs', 250.4, '250 ms'],
      ['fmtSpan', 20_000, '20 s'],
      ['fmtSpan', 59_000, '1 min'],
      ['fmtSpan', 119 * 60_000, '119 min'],
      ['fmtSpan', 121 * 60_000, '2 h 01'],
      ['ago', now - 59.9, '59s'],
      ['ago', now + 30, '0s'],
      ['ago', now - 600, '10m'],
      ['ago', now - (47 * 3600 + 59 * 60), '47h 59m'],
      ['ago', now - 2 * 3600 - 7 * 60, '2h 07m'],
      ['ago', now - 48 * 3600, '2d'],
      ['ago', 0, '–'],
      ['esc', '<a href="x">&</a>', '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'],
      ['esc', undefined, ''],
      ['statusCls', 'acknowledged', 'ack'],
      ['statusCls', 'critical', 'down'],
      ['statusCls', 'shielded', 'warn'],
      ['statusCls', 'archived', 'mute'],
      ['statusCls', 'ok ', 'unknown'],
      ['statusCls', 'constructor', 'unknown'],
    ];
    const got = await page.evaluate(
      (list) => list.map(([fn, v]) => KT[fn](v === null ? undefined : v)),
      cases.map(([fn, v]) => [fn, v === undefined ? null : v]),
    );
    assert.deepEqual(
      got.map((g, i) => [cases[i][0], cases[i][1], g]),
      cases.map(([fn, v, want]) => [fn, v, want]),
    );
  });

  test('mergeSilences keeps what ended before, adds the fresh ones and joins overlaps', async () => {
    const cases = [
      // held, fresh, from → merged
      [[[0, 10], [20, 30]], [[25, 40]], 15, [[0, 10], [25, 40]]],
      [[[0, 10]], [[5, 20], [20, 25]], 50, [[0, 25]]],
      [[[0, 100]], [[10, 20]], 5, [[10, 20]]],
      [[], [[30, 40], [0, 10], [8, 12]], 0, [[0, 12], [30, 40]]],
      [null, null, 0, []],
    ];
    const got = await page.evaluate((list) => list.map(([h, f, from]) => KT.mergeSilences(h, f, from)), cases);
    assert.deepEqual(got, cases.map((c) => c[3]));
  });

  test('silencesOf finds the nearest declared list; silenceTip speaks only strictly inside one', async () => {
    const got = await page.evaluate(() => {
      const outer = document.createElement('div');
      const inner = document.createElement('div');
      const leaf = document.createElement('span');
      outer.appendChild(inner);
      inner.appendChild(leaf);
      document.body.appendChild(outer);
      outer._silences = [[1000, 61000]];
      const fromOuter = KT.silencesOf(leaf);
      const tip = KT.silenceTip(leaf, 2000);
      const edge = KT.silenceTip(leaf, 1000);
      inner._silences = [];
      const optedOut = KT.silencesOf(leaf);
      const none = KT.silencesOf(document.createElement('i'));
      outer.remove();
      return { fromOuter, tip, edge, optedOut, none };
    });
    assert.deepEqual(got.fromOuter, [[1000, 61000]]);
    assert.match(got.tip, /^<b class="c-down">nothing received<\/b><br>.+ → .+ · 1 min$/);
    assert.equal(got.edge, '');
    assert.deepEqual(got.optedOut, []);
    assert.equal(got.none, null);
  });

  test('fire spreads the refreshers over a fifth of the pace, at most 120 ms apart', async () => {
    const cases = [
      // pace, refreshers → start offsets (ms)
      [1000, 3, [0, 66, 132]],
      [1000, 20, Array.from({ length: 20 }, (_, i) => i * 10)],
      [10000, 3, [0, 120, 240]],
    ];
    for (const [every, n, want] of cases) {
      await page.evaluate(
        ([every, n]) => {
          KT.live.hooks = [];
          KT.live.blur = 'same'; // the pace, whether or not the window has the focus
          KT.live.set(every, true, ''); // paused: only the explicit fire below runs them
          window.runs = [];
          const t0 = Date.now();
          for (let i = 0; i < n; i++) KT.live.on(() => runs.push(Date.now() - t0), document.body, 'k' + i);
          KT.live.paused = false;
          KT.live.fire();
        },
        [every, n],
      );
      await page.clock.runFor(3000);
      assert.deepEqual(await page.evaluate(() => runs), want, `${n} refreshers at ${every} ms`);
    }
  });

  test('on keeps one refresher per (node, key) and drops those whose node left', async () => {
    const got = await page.evaluate(() => {
      KT.live.set(1000, true, '');
      KT.live.hooks = [];
      const calls = [];
      const box = document.createElement('div');
      document.body.appendChild(box);
      KT.live.on(() => calls.push('first'), box, 'x');
      KT.live.on(() => calls.push('second'), box, 'x');
      KT.live.on(() => calls.push('other key'), box, 'y');
      const gone = document.createElement('div');
      document.body.appendChild(gone);
      KT.live.on(() => calls.push('gone'), gone, 'x');
      const before = KT.live.hooks.length;
      gone.remove();
      KT.live.fire();
      box.remove();
      return { before, after: KT.live.hooks.length, calls };
    });
    assert.equal(got.before, 3);
    assert.equal(got.after, 2);
    assert.deepEqual(got.calls, ['second']);
  });

  test('set saves the live settings; a quiet re-registration keeps the tick going', async () => {
    const got = await page.evaluate(() => {
      KT.live.hooks = [];
      KT.live.hid = 'slow';
      KT.live.set(2000, false, 'stop');
      return JSON.parse(localStorage.getItem('kt-live'));
    });
    assert.deepEqual(got, { every: 2000, paused: false, blur: 'stop', hid: 'slow' });
    // Registering again every 1.5 s with a pace of 2 s must not postpone the tick forever.
    await page.evaluate(() => {
      KT.live.blur = 'same';
      KT.live.set(2000, false, '');
      window.ticks = 0;
      KT.live.on(() => ticks++, document.body, 'again');
      window.again = setInterval(() => KT.live.on(() => ticks++, document.body, 'again'), 1500);
    });
    await page.clock.runFor(6100);
    const ticks = await page.evaluate(() => {
      clearInterval(again);
      KT.live.set('', true, '');
      KT.live.hooks = [];
      return ticks;
    });
    assert.equal(ticks, 3);
  });

  test('chart gestures: tooltip, alt+wheel zoom, double-click, selection and drag', async () => {
    const got = await page.evaluate(() => {
      const now = Date.now();
      const box = document.createElement('div');
      box.innerHTML =
        '<svg viewBox="0 0 600 200" style="display:block;width:600px;height:200px"><g class="sel"></g><g class="hover"></g></svg><div class="tip" hidden></div>';
      document.body.prepend(box);
      const svg = box.querySelector('svg');
      const tip = box.querySelector('.tip');
      const calls = [];
      const geo = { va: now - 600000, vb: now, W: 600, H: 200, padL: 40, padB: 20 };
      geo.x = (t) => geo.padL + ((t - geo.va) / (geo.vb - geo.va)) * (geo.W - geo.padL - 6);
      const chart = {
        geom: () => geo,
        rows: (t) => `row at ${now - t}`,
        fullSpan: () => 600000,
        // Windows in seconds before now: a pointer position is a whole pixel.
        setZoom: (a, b) => calls.push(a === null ? ['live'] : ['zoom', Math.round((now - a) / 1000), Math.round((now - b) / 1000)]),
      };
      KT.wireChart(svg, tip, chart);
      const r = svg.getBoundingClientRect();
      const at = (px) => ({ clientX: r.left + px, clientY: r.top + 50, bubbles: true, cancelable: true });
      svg.dispatchEvent(new MouseEvent('mousemove', at(317)));
      const out = { tip: [tip.hidden, tip.textContent], cross: svg.querySelector('g.hover line')?.getAttribute('x1') };
      box._silences = [[now - 400000, now - 200000]];
      svg.dispatchEvent(new MouseEvent('mousemove', at(317)));
      out.silence = tip.textContent.startsWith('nothing received');
      svg.dispatchEvent(new MouseEvent('mouseleave', {}));
      out.left = [tip.hidden, svg.querySelector('g.hover').childElementCount];
      const plainWheel = new WheelEvent('wheel', { ...at(317), deltaY: -100 });
      svg.dispatchEvent(plainWheel);
      out.plainWheelScrolls = !plainWheel.defaultPrevented;
      svg.dispatchEvent(new WheelEvent('wheel', { ...at(317), deltaY: -100, altKey: true }));
      svg.dispatchEvent(new WheelEvent('wheel', { ...at(317), deltaY: 100, altKey: true }));
      [geo.va, geo.vb] = [now - 35000, now];
      svg.dispatchEvent(new WheelEvent('wheel', { ...at(317), deltaY: -100, altKey: true }));
      [geo.va, geo.vb] = [now - 600000, now];
      svg.dispatchEvent(new MouseEvent('dblclick', at(317)));
      // Without pan, any drag picks a window.
      svg.dispatchEvent(new MouseEvent('mousedown', { ...at(178), button: 0 }));
      window.dispatchEvent(new MouseEvent('mousemove', at(456)));
      out.rect = svg.querySelectorAll('g.sel rect').length;
      window.dispatchEvent(new MouseEvent('mouseup', at(456)));
      out.rectAfter = svg.querySelectorAll('g.sel rect').length;
      // With pan, a drag moves the window and settles it on release.
      chart.pan = (a, b, done) => calls.push(['pan', Math.round((now - a) / 1000), Math.round((now - b) / 1000), done]);
      svg.dispatchEvent(new MouseEvent('mousedown', { ...at(317), button: 0 }));
      window.dispatchEvent(new MouseEvent('mousemove', { ...at(317), clientX: at(317).clientX - 277 }));
      window.dispatchEvent(new MouseEvent('mouseup', {}));
      box.remove();
      return { out, calls };
    });
    assert.deepEqual(got.out, {
      tip: [false, 'row at 300000'],
      cross: '317',
      silence: true,
      left: [true, 0],
      plainWheelScrolls: true,
      rect: 1,
      rectAfter: 0,
    });
    assert.deepEqual(got.calls, [
      ['zoom', 531, 69], // alt+wheel up: 0.77 about the pointer
      ['live'], // alt+wheel down: 1.3 runs past now, shifts back, covers the whole span
      ['zoom', 33, 3], // the narrowest window is 30 s about its middle
      ['live'], // double-click
      ['zoom', 451, 149], // the picked window
      ['pan', 300, -300, false], // the plot dragged left by half: half a window later
      ['pan', 600, 0, true],
    ]);
  });

  test('small behaviours: the clearing cross, a cancel button, a column picker', async () => {
    const got = await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML =
        '<input type="search" name="q">' +
        '<details open><summary>add</summary><form><input name="n" value="a"><button type="button" data-cancel>Cancel</button></form></details>' +
        '<details class="cols-picker" open><summary>columns</summary><label><input type="checkbox"> a</label></details>' +
        '<p class="elsewhere">elsewhere</p>';
      document.body.appendChild(box);
      KT.wire(box);
      KT.wire(box); // wrapped once
      const q = box.querySelector('input[type="search"]');
      const x = box.querySelector('.clearable.searchbox > .clear-x');
      const inputs = [];
      box.addEventListener('input', (e) => inputs.push(e.target.value));
      const out = { crosses: box.querySelectorAll('.clear-x').length, label: x.getAttribute('aria-label'), hiddenEmpty: x.hidden };
      q.value = 'web';
      q.dispatchEvent(new Event('input', { bubbles: true }));
      out.shownTyped = !x.hidden;
      x.click();
      out.cleared = [q.value, x.hidden, document.activeElement === q, inputs.slice()];
      const field = box.querySelector('input[name="n"]');
      field.value = 'changed';
      box.querySelector('[data-cancel]').click();
      out.cancelled = [field.value, box.querySelector('details').open];
      box.querySelector('.cols-picker').open = true; // the cancel click, outside it, closed it
      box.querySelector('.cols-picker input').click();
      out.pickerInside = box.querySelector('.cols-picker').open;
      box.querySelector('.elsewhere').click();
      out.pickerOutside = box.querySelector('.cols-picker').open;
      box.remove();
      return out;
    });
    assert.deepEqual(got, {
      crosses: 1,
      label: 'clear',
      hiddenEmpty: true,
      shownTyped: true,
      cleared: ['', true, true, ['web', '']],
      cancelled: ['a', false],
      pickerInside: true,
      pickerOutside: false,
    });
  });

  test('the picking rule on filter chips', async () => {
    const got = await page.evaluate(() => {
      const bar = document.createElement('div');
      bar.className = 'fbtns';
      bar.innerHTML = '<button class="fb ok">ok</button><button class="fb down">down</button><button class="fb warn">warn</button>';
      document.body.appendChild(bar);
      const st = {};
      let redraws = 0;
      const keys = ['ok', 'down', 'warn'];
      KT.hideSeries(st, 'warn');
      KT.pickSeries(st, bar, keys, () => redraws++, KT.CHIPS);
      const chips = [...bar.querySelectorAll('.fb')];
      const look = () => chips.map((c) => (c.classList.contains('off') ? '-' : '') + (c.classList.contains('on') ? '+' : ''));
      const hidden = () => keys.filter((k) => KT.hiddenSeries(st, k));
      const steps = [];
      const step = (what) => steps.push([what, hidden(), look()]);
      step('warn started off');
      chips[1].click();
      step('click: only down');
      chips[0].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
      step('ctrl+click adds ok to the pick');
      chips[0].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
      chips[1].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
      step('ctrl+click on the only pick empties it');
      chips[2].dispatchEvent(new MouseEvent('click', { bubbles: true, metaKey: true }));
      step('cmd+click without a pick takes one away');
      chips[2].click();
      chips[2].click();
      step('click on the only pick brings all back');
      chips[0].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
      chips[0].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      step('double-click: all');
      // A later call re-pairs the same chips with new keys; the listeners are not doubled.
      KT.pickSeries(st, bar, ['a', 'b', 'c'], () => redraws++, KT.CHIPS);
      const before = redraws;
      chips[2].click();
      step('re-paired: only c');
      const once = redraws - before;
      bar.remove();
      return { steps, once, tip: chips[0].title };
    });
    assert.deepEqual(got.steps, [
      ['warn started off', ['warn'], ['+', '+', '-']],
      ['click: only down', ['ok', 'warn'], ['-', '+', '-']],
      ['ctrl+click adds ok to the pick', ['warn'], ['+', '+', '-']],
      ['ctrl+click on the only pick empties it', [], ['+', '+', '+']],
      ['cmd+click without a pick takes one away', ['warn'], ['+', '+', '-']],
      ['click on the only pick brings all back', [], ['+', '+', '+']],
      ['double-click: all', [], ['+', '+', '+']],
      ['re-paired: only c', ['ok', 'down', 'warn'], ['-', '-', '+']],
    ]);
    assert.equal(got.once, 1);
    assert.equal(got.tip, 'click: only this · ctrl+click: take it away (or add to a selection) · double-click: all');
  });

  after(async () => {
    await assertClean(page);
    // Time flows again for the rest of the file.
    await page.clock.resume();
  });
});

describe('the region refresher', () => {
  // What the "server" answers for each region, changed by the tests.
  const regions = {};
  const requests = [];
  let cursorAnswer = null;

  const region = (name, inner, attrs = '') => `<div data-live-region="${name}"${attrs}>${inner}</div>`;
  const tree = (rows) =>
    `<table data-live-region="tree" data-diff="cursor" data-cursor="c1" data-n="2" data-live-every="1"><tbody>${rows}</tbody></table>`;
  const row = (name, status, since, extra = '') =>
    `<tr class="site" data-name="${name}" data-status="${status}"><td class="c-since">${since}</td><td>${name}${extra}</td></tr>`;
  const pager = (content) =>
    `<div class="pager" data-param="before"><a href="?before=10" data-pg="10">older</a> <a href="?" data-pg="">newest</a></div><p class="v">${content}</p>`;

  before(async () => {
    regions.a = '<details><summary>More</summary><p class="v">a1</p></details><form id="f"><input name="q" value=""><input type="checkbox" name="c" value="1"></form>';
    regions.b = '<input name="x"><p class="v">b1</p>';
    regions.hist = pager('h-live');
    regions.tree = row('a.test', 'ok', '5s') + row('b.test', 'ok', '9s');
    const html = shell(
      region('a', regions.a) +
        region('b', regions.b) +
        tree(regions.tree) +
        region('hist', regions.hist) +
        '<div data-vitals="h1"><b>1</b> <u>2</u></div>',
    );
    await fixture(page, '/fixture/regions', html);
    await page.route(
      (url) => url.pathname === '/fixture/regions',
      (route) => {
        const req = route.request();
        const names = req.headers()['x-live-regions'];
        if (!names) return route.fallback();
        const url = new URL(req.url());
        requests.push({ names, fetch: req.headers()['x-requested-with'], search: url.search });
        if (url.searchParams.get('cursor')) {
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(cursorAnswer) });
        }
        const body = names
          .split(',')
          .map((n) => {
            // A whole read of the tree brings the cursor it was drawn at, as the server's does.
            if (n === 'tree') return tree(regions.tree).replace('data-cursor="c1"', 'data-cursor="cw"') + '\n';
            if (n === 'hist' && url.searchParams.get('before')) return region('hist', pager('h-old')) + '\n';
            return region(n, regions[n]) + '\n';
          })
          .join('');
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
      },
    );
    await open(page, '/fixture/regions');
    await page.waitForFunction(() => window.KT && KT.live.hooks.length === 1);
    // The page's own tick stands still: the tests drive the refresher.
    await page.evaluate(() => KT.live.set('', true, ''));
  });

  const refresh = (force = false) =>
    page.evaluate((force) => {
      window.events = [];
      if (!window.listening) {
        window.listening = true;
        for (const e of ['kt:swapped', 'kt:refreshed']) {
          document.addEventListener(e, (ev) => events.push([e, ev.detail.name ?? ev.detail.regions ?? null, ev.detail.rowsOnly]));
        }
      }
      return KT.refreshIn(document, location.href, force).then(() => new Promise((r) => setTimeout(r, 10)));
    }, force);
  const text = (sel) => page.locator(sel).first().textContent();

  test('a swap keeps an opened fold open and a typed field, and says what it swapped', async () => {
    await page.locator('[data-live-region="a"] summary').click();
    await page.locator('[data-live-region="a"] input[name="q"]').fill('typed');
    await page.locator('[data-live-region="a"] input[name="c"]').check();
    await page.evaluate(() => document.activeElement.blur());
    regions.a = regions.a.replace('a1', 'a2').replace('value=""', 'value="server"');
    requests.length = 0;
    await refresh();
    assert.equal(await text('[data-live-region="a"] .v'), 'a2');
    assert.equal(await page.locator('[data-live-region="a"] details').evaluate((d) => d.open), true);
    assert.equal(await page.locator('[data-live-region="a"] input[name="q"]').inputValue(), 'typed');
    assert.equal(await page.locator('[data-live-region="a"] input[name="c"]').isChecked(), true);
    // The tree went by cursor; every other region in one request, both headers on each.
    assert.deepEqual(
      requests.map((r) => [r.names, r.fetch]),
      [
        ['tree', 'fetch'],
        ['a,b,hist', 'fetch'],
      ],
    );
    assert.equal(requests[0].search, '?cursor=c1');
    const events = await page.evaluate(() => events);
    assert.deepEqual(events, [
      ['kt:refreshed', ['a'], true],
      ['kt:swapped', 'a', undefined],
    ]);
  });

  test('a fold the reader left as served follows the server', async () => {
    await page.locator('[data-live-region="a"] summary').click(); // closed again, as served
    await page.evaluate(() => document.activeElement.blur());
    regions.a = regions.a.replace('<details>', '<details open>');
    await refresh(true);
    assert.equal(await page.locator('[data-live-region="a"] details').evaluate((d) => d.open), true);
  });

  test('a region holding the focus is not swapped, but its read time advances', async () => {
    const input = page.locator('[data-live-region="b"] input[name="x"]');
    await input.focus();
    regions.b = regions.b.replace('b1', 'b2');
    const before = await page.evaluate(() => document.querySelector('[data-live-region="b"]')._read);
    await refresh(true);
    assert.equal(await text('[data-live-region="b"] .v'), 'b1');
    const read = await page.evaluate(() => document.querySelector('[data-live-region="b"]')._read);
    assert.ok(read > before, `read time ${read} after ${before}`);
    await page.evaluate(() => document.activeElement.blur());
    await refresh(true);
    assert.equal(await text('[data-live-region="b"] .v'), 'b2');
  });

  test('a cursor answer patches rows: a relative time alone is one text, a status moves the row', async () => {
    await page.evaluate(() => {
      const r = document.querySelector('tr[data-name="a.test"]');
      r._mine = true;
      r.classList.add('fout');
    });
    cursorAnswer = { cursor: 'c2', n: 2, rows: { 'a.test': row('a.test', 'ok', '6s') }, vitals: { h1: '<b>1</b> <u>3</u>' } };
    await refresh();
    assert.equal(await text('tr[data-name="a.test"] .c-since'), '6s');
    assert.equal(await page.evaluate(() => document.querySelector('tr[data-name="a.test"]')._mine), true);
    assert.equal(await page.getAttribute('[data-live-region="tree"]', 'data-cursor'), 'c2');
    assert.equal(await text('[data-vitals="h1"] u'), '3');

    cursorAnswer = { cursor: 'c3', n: 2, rows: { 'a.test': row('a.test', 'down', '0s') } };
    await refresh();
    const moved = await page.evaluate(() => {
      const r = document.querySelector('tr[data-name="a.test"]');
      return [r._mine, r.dataset.status, r.classList.contains('fout'), events];
    });
    assert.equal(moved[0], undefined);
    assert.equal(moved[1], 'down');
    assert.equal(moved[2], true, 'the page\'s own class is carried to the fresh row');
    assert.equal(moved[3].filter((e) => e[0] === 'kt:refreshed').length, 1);
  });

  test('an "n" that differs drops the cursor; the next tick swaps the region whole', async () => {
    cursorAnswer = { cursor: 'c4', n: 3, rows: {} };
    requests.length = 0;
    await refresh();
    assert.equal(await page.getAttribute('[data-live-region="tree"]', 'data-cursor'), '');
    regions.tree = row('a.test', 'ok', '1s') + row('b.test', 'ok', '2s') + row('c.test', 'warn', '3s');
    await refresh();
    assert.equal(await page.locator('[data-live-region="tree"] tr.site').count(), 3);
    assert.deepEqual(
      requests.map((r) => r.names),
      ['tree', 'a,b,hist', 'a,b,tree,hist'],
    );
    const events = await page.evaluate(() => events);
    assert.deepEqual(
      events.filter((e) => e[0] === 'kt:refreshed'),
      [['kt:refreshed', ['tree'], false]],
    );
  });

  test('a pager "older" click fetches only its region and holds it; "newest" lets it go', async () => {
    requests.length = 0;
    await page.getByRole('link', { name: 'older' }).click();
    await page.waitForFunction(() => document.querySelector('[data-live-region="hist"] .v').textContent === 'h-old');
    assert.equal(new URL(page.url()).search, '', 'the address bar does not change');
    assert.deepEqual(requests.map((r) => [r.names, r.search]), [['hist', '?before=10']]);
    requests.length = 0;
    await refresh(true);
    assert.deepEqual(requests.map((r) => r.names), ['a,b,tree']);
    assert.equal(await text('[data-live-region="hist"] .v'), 'h-old');

    await page.getByRole('link', { name: 'newest' }).click();
    await page.waitForFunction(() => document.querySelector('[data-live-region="hist"] .v').textContent === 'h-live');
    requests.length = 0;
    await refresh(true);
    assert.deepEqual(requests.map((r) => r.names), ['a,b,tree,hist']);
    await assertClean(page);
  });

  test('the live control mounts in the header and its menu changes the pace', async () => {
    const group = page.locator('#livegroup');
    assert.ok(await group.isVisible());
    const btn = group.locator('.live-btn');
    assert.equal(await btn.textContent(), '▶Paused');
    assert.equal(await btn.getAttribute('title'), 'Paused — click to resume');
    await group.locator('.live-cad').click();
    const menu = group.locator('.live-menu');
    assert.ok(await menu.isVisible());
    assert.deepEqual(await menu.locator('.lm-head').allTextContents(), ['Refresh every', 'Window not focused', 'Tab hidden']);
    await menu.getByRole('button', { name: '5 s' }).click();
    await menu.getByRole('radio', { name: 'Full speed' }).first().check();
    await menu.getByRole('radio', { name: 'Paused' }).last().check();
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('kt-live')));
    assert.deepEqual(saved, { every: 5000, paused: true, blur: 'same', hid: 'stop' });
    await page.locator('main').click({ position: { x: 5, y: 5 } });
    assert.equal(await menu.isVisible(), false, 'a click elsewhere closes the menu');
    await btn.click();
    assert.equal(await btn.textContent(), '❚❚Live');
    assert.equal(await group.locator('.live-cad .sec').textContent(), '5s');
    await page.evaluate(() => KT.live.set(1000, true, ''));
    // Resuming refreshed the page at once, and the refresher takes no call while that read is
    // in flight: wait until a forced one is taken, so the next test counts only its own.
    for (;;) {
      requests.length = 0;
      await refresh(true);
      if (requests.length) break;
    }
  });

  test("the page's refresh leaves the overlay's regions to the overlay", async () => {
    await page.evaluate(() => {
      const m = document.createElement('div');
      m.id = 'modal';
      m.innerHTML = '<div class="box"><div class="body"><div data-live-region="b"><p class="v">overlay</p></div></div></div>';
      document.body.append(m);
    });
    requests.length = 0;
    await refresh(true);
    assert.deepEqual(requests.map((r) => r.names), ['a,b,tree,hist']);
    assert.equal(await text('#modal [data-live-region="b"] .v'), 'overlay');
    // The overlay's own re-read still asks for it.
    requests.length = 0;
    await page.evaluate(() => KT.refreshIn(document.querySelector('#modal .body'), location.href, true));
    assert.deepEqual(requests.map((r) => r.names), ['b']);
    assert.equal(await text('#modal [data-live-region="b"] .v'), 'b2');
    await page.evaluate(() => document.getElementById('modal').remove());
  });

  test('a folded section is never fetched, and unfolding brings its region back', async () => {
    await load(
      page,
      '/fixture/folds',
      shell(
        '<h2 data-fold="more" data-fold-closed>More <button class="foldbtn" type="button"></button></h2>' +
          '<div data-fold-body="more">' + region('inner', 'x') + '</div>',
        '{"folded_sections":[]}',
      ),
    );
    const got = await page.evaluate(() => {
      const ev = [];
      document.addEventListener('kt:fold', (e) => ev.push([e.detail.name, e.detail.off]));
      const body = document.querySelector('[data-fold-body]');
      const before = [KT.isFolded('more'), body.hidden, body.querySelector('div').dataset.liveRegionOff];
      document.querySelector('.foldbtn').click();
      const opened = [KT.isFolded('more'), body.hidden, body.querySelector('div').dataset.liveRegion, KT.prefs.folded_sections.slice()];
      KT.setFold('more', true);
      return { before, opened, after: KT.prefs.folded_sections.slice(), ev, hooks: KT.live.hooks.length };
    });
    assert.deepEqual(got.before, [true, true, 'inner']);
    assert.deepEqual(got.opened, [false, false, 'inner', ['!more']]);
    assert.deepEqual(got.after, ['more']);
    assert.deepEqual(got.ev, [
      ['more', false],
      ['more', true],
    ]);
    assert.equal(got.hooks, 1, 'the regions refresher is registered though its only region starts folded');
  });

  test('500 table rows swapped by refreshIn: median script time over 20 swaps', async () => {
    const rows = (v) => Array.from({ length: 500 }, (_, i) => row(`s${i}.test`, i % 7 ? 'ok' : 'down', `${v}s`, ' <span class="tag ok">up</span>')).join('');
    const big = (v) => `<table data-live-region="big"><tbody>${rows(v)}</tbody></table>`;
    let version = 0;
    const pinned = await pinnedBrowser();
    const page = await newPage(pinned, server.url);
    await page.route(
      (url) => url.pathname === '/fixture/big',
      (route) =>
        route.request().headers()['x-live-regions']
          ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: big(++version) + '\n' })
          : route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: shell(big(0)) }),
    );
    await open(page, '/fixture/big');
    await page.waitForFunction(() => window.KT && KT.live.hooks.length === 1);
    const times = await page.evaluate(async () => {
      KT.live.set('', true, '');
      const out = [];
      for (let i = 0; i < 20; i++) {
        // The answer is local and small to fetch: time the whole tick, then take away the
        // wait for the answer, measured apart.
        const t0 = performance.now();
        const res = await fetch(location.href, { headers: { 'X-Requested-With': 'fetch', 'X-Live-Regions': 'big' } });
        await res.text();
        const wait = performance.now() - t0;
        const t1 = performance.now();
        await KT.refreshIn(document, location.href, true);
        out.push(Math.max(0, performance.now() - t1 - wait));
      }
      return out;
    });
    const median = [...times].sort((a, b) => a - b)[10];
    console.log(`500-row region swap: median script time ${median.toFixed(1)} ms over 20 swaps, Chromium on cores 0,1 (target ≤ 30 ms)`);
    assert.equal(await page.locator('[data-live-region="big"] tr.site').count(), 500);
    await assertClean(page);
    await pinned.close();
  });
});

describe('the API caller and the preferences', () => {
  let builds = [];
  let puts = [];

  before(async () => {
    await page.route('**/api/v1/**', async (route) => {
      const real = await route.fetch();
      const headers = real.headers();
      const b = builds.shift();
      if (b) headers['x-kestrane-build'] = b;
      return route.fulfill({ response: real, headers });
    });
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith('/api/v1/account/prefs')) puts.push(r);
    });
    await load(page, '/fixture/api', shell('<p>api</p>'));
  });

  test('an API error rejects with the answer\'s text, which the toast shows', async () => {
    const got = await page.evaluate(() =>
      KT.api('GET', '/api/v1/hosts/nosuch').then(
        () => 'resolved',
        (e) => {
          KT.toast(e.message, true);
          return e.message;
        },
      ),
    );
    assert.equal(got, 'host nosuch: not found');
    const toast = page.locator('#toast');
    assert.equal(await toast.textContent(), 'host nosuch: not found');
    assert.equal(await toast.evaluate((t) => t.classList.contains('bad')), true);
    assert.ok(await toast.isVisible());
  });

  test('an answer without an error text rejects with its status', async () => {
    await page.route('**/api/v1/no-json', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>bad gateway</h1>' }));
    const got = await page.evaluate(() => KT.api('GET', '/api/v1/no-json').catch((e) => e.message));
    assert.equal(got, 'HTTP 502');
    await page.unroute('**/api/v1/no-json');
  });

  test('a second build shows the reload notice once; a third shows nothing more', async () => {
    await open(page, '/fixture/api');
    await page.waitForFunction(() => window.KT);
    builds = ['one', 'one', 'two', 'three'];
    const got = await page.evaluate(async () => {
      for (let i = 0; i < 4; i++) await KT.api('GET', '/api/v1/version').catch(() => {});
      const n = document.querySelectorAll('#reload-notice');
      return [n.length, n[0]?.textContent];
    });
    assert.deepEqual(got, [1, 'The console was updated (two). Reload']);
  });

  test('two preference changes within 400 ms send one PUT with both', async () => {
    puts = [];
    await page.evaluate(() => {
      KT.savePrefs({ card_up: false });
      setTimeout(() => KT.savePrefs({ folded_sections: ['x'] }), 200);
    });
    await page.waitForTimeout(1500);
    assert.equal(puts.length, 1);
    const sent = JSON.parse(puts[0].postData());
    assert.equal(sent.card_up, false);
    assert.deepEqual(sent.folded_sections, ['x']);
    assert.equal(puts[0].headers()['x-requested-with'], 'fetch');
    assert.equal((await puts[0].response()).status(), 200);
    // Saved on the account: the next page carries them.
    await page.unroute('**/api/v1/**');
    const real = await page.context().request.get('/wall');
    const prefs = /data-prefs="([^"]*)"/.exec(await real.text())[1].replace(/&quot;|&#34;/g, '"');
    assert.deepEqual(JSON.parse(prefs), { card_up: false, folded_sections: ['x'] });
  });
});

describe('the theme', () => {
  const ground = (p) => p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ground').trim());

  test('the button cycles auto → dark → light → auto and the colours follow', async () => {
    const p = await newPage(browser, server.url, { colorScheme: 'light' });
    await signIn(p, ADMIN.login, ADMIN.password);
    const btn = p.locator('#theme-toggle');
    const state = async () => [
      await ground(p),
      await p.evaluate(() => localStorage.getItem('theme')),
      await btn.getAttribute('data-mode'),
      await btn.getAttribute('title'),
    ];
    assert.deepEqual(await state(), ['#eef1f5', null, 'auto', 'Theme: follows the system']);
    await btn.click();
    assert.deepEqual(await state(), ['#0d141d', 'dark', 'dark', 'Theme: dark']);
    await btn.click();
    assert.deepEqual(await state(), ['#eef1f5', 'light', 'light', 'Theme: light']);
    await btn.click();
    assert.deepEqual(await state(), ['#eef1f5', null, 'auto', 'Theme: follows the system']);
    assert.ok(await btn.isVisible());
    await assertClean(p);
    await p.context().close();
  });

  test('a stored value other than dark or light counts as auto', async () => {
    const cases = [
      ['dark', 'light', '#0d141d', 'dark'],
      ['light', 'dark', '#eef1f5', 'light'],
      ['bogus', 'dark', '#0d141d', 'auto'],
      ['bogus', 'light', '#eef1f5', 'auto'],
    ];
    for (const [stored, scheme, want, mode] of cases) {
      const p = await newPage(browser, server.url, { colorScheme: scheme });
      await p.addInitScript((v) => localStorage.setItem('theme', v), stored);
      await open(p, '/login');
      assert.deepEqual(
        [await ground(p), (await p.evaluate(() => document.documentElement.getAttribute('data-theme'))) ?? 'auto'],
        [want, mode],
        `stored ${stored}, system ${scheme}`,
      );
      assert.equal(await p.evaluate(() => document.documentElement.classList.contains('js')), true);
      await p.context().close();
    }
  });

  test('without script the theme button is not shown and the page follows the system', async () => {
    const signedIn = await page.context().storageState();
    const p = await newPage(browser, server.url, { javaScriptEnabled: false, colorScheme: 'light', storageState: signedIn });
    await open(p, '/wall');
    assert.equal(await p.locator('#theme-toggle').count(), 1);
    assert.equal(await p.locator('#theme-toggle').isVisible(), false);
    assert.equal(await ground(p), '#eef1f5');
    await p.context().close();
  });

  test('the sign-in page in both themes', async () => {
    for (const scheme of ['dark', 'light']) {
      const p = await newPage(browser, server.url, { colorScheme: scheme });
      await open(p, '/login');
      const box = await p.locator('.login').boundingBox();
      assert.ok(box.width <= 360, `the sign-in box is ${box.width} px wide`);
      assert.ok(Math.abs(box.y - 800 * 0.12) < 2, `the sign-in box starts ${box.y} px from the top`);
      await assertClean(p);
      await shot(p, `login-${scheme}`);
      await p.context().close();
    }
  });
});

describe('the shell\'s static files', () => {
  test('a second visit requests nothing under /static/', async () => {
    const p = await newPage(browser, server.url);
    const seen = [];
    p.on('response', (r) => {
      if (/\/static\/(style\.css|theme\.js|core\.js)\?v=/.test(r.url())) seen.push(r);
    });
    // The shell's files each page fetched, with their bytes as sent and gzipped.
    const report = async (what) => {
      const out = [];
      for (const r of seen.splice(0)) {
        const body = await r.body();
        out.push(`${new URL(r.url()).pathname.slice(8)} ${body.length} B (${gzipSync(body).length} B gzipped)`);
      }
      console.log(`first visit of ${what}: ${out.join(', ')}`);
      return out.length;
    };
    await open(p, '/login');
    assert.equal(await report('/login'), 3);
    // A signed-in page loads the same three, by then from the cache.
    await signIn(p, ADMIN.login, ADMIN.password, { next: '/history', status: 200 });

    // A file answered from the browser's cache transfers nothing.
    const asked = async () => {
      const entries = await p.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .filter((e) => new URL(e.name).pathname.startsWith('/static/'))
          .map((e) => [e.name, e.transferSize]),
      );
      assert.ok(entries.length >= 3, `static files of the page: ${JSON.stringify(entries)}`);
      return entries.filter(([, transferred]) => transferred > 0).map(([name]) => new URL(name).pathname);
    };
    // The wall's first visit fetches its own script and nothing of the shell.
    await navigate(p, () => p.getByRole('link', { name: 'Wall', exact: true }).click());
    assert.deepEqual(await asked(), ['/static/wall.js']);
    await navigate(p, () => p.getByRole('link', { name: 'History', exact: true }).click());
    await navigate(p, () => p.getByRole('link', { name: 'Wall', exact: true }).click());
    const again = await asked();
    console.log(`static requests on the second visit: ${again.length}`);
    assert.deepEqual(again, []);
    await assertClean(p);
    await p.context().close();
  });
});
