// A machine's box in Chromium against a real `kestrane serve` fed by a stand-in agent that
// pushes a sample every second: dials, metric and account charts, volumes, sensors and cores
// on a fixture page laid out as the host page lays out its box; the box going quiet when the
// agent stops; a site's box; rules of the kind table over routed answers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startAgent } from './support/agent.mjs';
import { assertClean, consoleShell, escapeHTML, fixture, launch, newPage, open, shot, signedIn, startServe, until } from './support/index.mjs';

let server;
let browser;
let page;
let agent;
const requests = [];

const LOGINS = ['shop', '<b>x</b>', 'blog'].concat(Array.from({ length: 37 }, (_, i) => `u${String(i).padStart(2, '0')}`));
const MOUNTS = ['/', '/srv/<b>x</b>'];

const attr = escapeHTML;

const shell = (body) => consoleShell(body, { scripts: ['core.js', 'app.js', 'charts.js', 'series-machine.js'] });

const chart = (attrs, title, leg = 'mleg') =>
  `<div class="mchart" ${attrs}><h3>${title}</h3><svg></svg><div class="tip" hidden></div><div class="${leg}"></div></div>`;

// The machine box as the host page lays it out: range chips, dials, sparklines, live texts,
// the metric charts, the accounts and the hardware section.
function machineBox({ host, site, threads = 4, uplink = 1000, id = 'box', kinds = ['cpu', 'load', 'mem', 'net', 'disk'], users = true, hardware = true }) {
  return `<section class="machine" id="${id}" data-host="${attr(host)}"${site ? ` data-site="${attr(site)}"` : ''} data-threads="${threads}" data-uplink="${uplink}">
<span class="chips"><button type="button" class="chip" data-range="15m">15 m</button><button type="button" class="chip on" data-range="1h">1 h</button><button type="button" class="chip" data-range="6h">6 h</button><button type="button" class="chip treset" hidden>back to live</button></span><span class="tstate"></span>
<div class="dials">${['cpu', 'mem', 'net', 'disk'].map((d) => `<div class="dial" data-dial="${d}"></div>`).join('')}</div>
<div class="sparks">${['cpu', 'mem', 'net', 'disk'].map((d) => `<div class="spark" data-spark="${d}"></div>`).join('')}</div>
<p><span data-live="load"></span> · <span data-live="mem2"></span> · <span data-live="netboth"></span> · <span data-live="dskboth"></span></p>
<div class="mgrid">${kinds.map((k) => chart(`data-kind="${k}"`, k)).join('')}</div>
${users ? `<div class="mgrid">${chart('data-umode="cpu"', 'CPU by account', 'uleg')}${chart('data-umode="rss"', 'Memory by account', 'uleg')}</div>` : ''}
${hardware ? `<h2 class="grouphead" data-fold="hw-${id}">Hardware</h2><div data-fold-body="hw-${id}" class="mgrid">${chart('data-kind="mounts"', 'Volumes')}${chart('data-kind="temps"', 'Sensors')}${chart('data-kind="temp"', 'Temperature')}${chart('data-kind="freq"', 'Frequency')}</div>` : ''}
</section>`;
}

const api = (method, address, body) => server.api(method, address, body);

async function load(p, path, html) {
  await fixture(p, path, html);
  await open(p, path);
  await p.waitForFunction(() => window.KT && KT.frame && document.readyState === 'complete');
  await p.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

const metrics = (r) => r.path.includes('/metrics?');

before(async () => {
  server = await startServe();
  browser = await launch();
  page = await signedIn(browser, server.url);
  await assertClean(page);
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  agent = await startAgent({ url: server.url, token: server.token, host: 'web1', logins: LOGINS, busy: 3, mounts: MOUNTS });
  // A few samples stored before the page opens.
  await until('three samples of web1 stored', async () => (await api('GET', '/hosts/web1/metrics?since=-5m&pulse=0')).pulse?.length >= 3);
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!u.pathname.includes('/metrics')) return;
    // The document that asked: a page's last timer can still ask after the next page's load
    // began.
    let from = '';
    try {
      from = new URL(r.frame().url()).pathname;
    } catch {}
    const e = { at: Date.now(), path: u.pathname + u.search, from, bytes: 0 };
    requests.push(e);
    r.response()
      .then((a) => a && a.body())
      .then((b) => {
        e.bytes = b ? b.length : 0;
      })
      .catch(() => {});
  });
});

after(async () => {
  agent?.stop();
  await browser?.close();
  await server?.stop();
});

describe('a machine fed by its agent', () => {
  before(async () => {
    await load(page, '/fixture/machine', shell(machineBox({ host: 'web1' })));
  });

  test('the first load, the dials, the charts and the accounts', async () => {
    const box = page.locator('#box');
    await box.locator('[data-kind="cpu"] svg path.line.total').waitFor({ state: 'attached' });
    assert.equal(requests.filter(metrics)[0].path, '/api/v1/hosts/web1/metrics?since=-1h&bucket=5000&ubucket=10000&users=1&mounts=1&temps=1&cores=1&pulse=0');
    await box.locator('[data-dial="cpu"] text.fig').waitFor({ state: 'attached' });
    assert.match(await box.locator('[data-dial="cpu"] text.fig').textContent(), /^\d+(\.\d)?%$/);
    assert.match(await box.locator('[data-live="load"]').textContent(), /^1\.\d\d · 1\.\d\d · 1\.\d\d$/);
    // Memory on its detailed rule: used = total − free − buffers − cached = 9 GiB.
    await box.locator('[data-kind="mem"] .hl').getByText('used 9.0 GB').waitFor();
    // Busy only: 3 of the 40 accounts.
    const cpu = box.locator('[data-umode="cpu"]');
    await cpu.locator('.lcount').getByText('40 users · 3 drawn').waitFor();
    assert.equal(await cpu.locator('svg path.line:not(.uall)').count(), 3);
    // Logins and mount paths are text.
    assert.equal(await cpu.locator('.lkeys .k', { hasText: '<b>x</b>' }).count(), 1);
    assert.equal(await box.locator('.mchart b', { hasText: /^x$/ }).count(), 0);
    await box.locator('[data-kind="mounts"] .k', { hasText: '/srv/<b>x</b>' }).waitFor();
    await box.locator('[data-kind="temps"] svg path.line').first().waitFor({ state: 'attached' });
    assert.equal(await box.locator('[data-kind="temp"]').isHidden(), true, 'the sensors chart has data');
    await assertClean(page);
    await shot(page, 'machine-live');
  });

  test('a pick on the CPU chart picks on memory; the first "all users" asks once with the total', async () => {
    const box = page.locator('#box');
    await box.locator('[data-umode="cpu"] .lkeys .k', { hasText: 'blog' }).click();
    await box.locator('[data-umode="rss"] .lcount').getByText('40 users · 1 drawn').waitFor();
    assert.equal(await box.locator('[data-umode="rss"] svg path.line:not(.uall):not(.pending)').count(), 1);
    await box.locator('[data-umode="cpu"] .lkeys .k', { hasText: 'blog' }).dblclick();
    const mark = requests.length;
    await box.locator('[data-umode="cpu"] .ltotal').click();
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('users_total=1')));
    await box.locator('[data-umode="cpu"] svg path.line.uall').first().waitFor({ state: 'attached' });
    const asked = requests.slice(mark).filter((r) => r.path.includes('users_total=1'));
    assert.ok(asked.length >= 1 && asked[0].path.includes('since=-1h'), JSON.stringify(asked));
    // Switched off and on again: no second full load for it.
    const mark2 = requests.length;
    await box.locator('[data-umode="cpu"] .ltotal').click();
    await box.locator('[data-umode="cpu"] .ltotal').click();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(requests.slice(mark2).filter((r) => r.path.includes('since=')).length, 0);
    await assertClean(page);
  });

  test('tails follow the window; heavy blocks at most every 10 s', async () => {
    const mark = requests.length;
    // Timed by the page's own clock, when the script asked: this process hears of a request
    // later, and later still on a busy machine.
    await page.evaluate(() => {
      performance.setResourceTimingBufferSize(100000);
      performance.clearResourceTimings();
    });
    const heavyStarts = () =>
      page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .filter((e) => /\/metrics\?from=.*users=1/.test(e.name))
          .map((e) => e.startTime),
      );
    // Two heavy tails, the second one a full period after the first, and light ones between.
    const heavy = await until('two heavy tails', async () => {
      const starts = await heavyStarts();
      return starts.length >= 2 && starts;
    }, 120_000);
    const tails = requests.slice(mark).filter((r) => metrics(r) && r.path.includes('from='));
    assert.ok(tails.length >= 2, JSON.stringify(tails));
    for (let i = 1; i < heavy.length; i++) assert.ok(heavy[i] - heavy[i - 1] >= 9500, JSON.stringify(heavy));
    assert.ok(tails.every((r) => /bucket=5000&ubucket=10000/.test(r.path)), JSON.stringify(tails));
    await assertClean(page);
  });

  test('a machine that stops sending goes quiet', async () => {
    agent.stop();
    const box = page.locator('#box');
    await box.locator('[data-kind="cpu"] .hl .n.c-down').getByText(/^nothing received since /).waitFor({ timeout: 40000 });
    assert.equal(await box.locator('[data-dial="cpu"] text.fig').textContent(), '—');
    assert.equal(await box.locator('[data-dial="cpu"] .needle').count(), 0);
    assert.equal(await box.locator('[data-live="load"]').textContent(), '—');
    assert.match(await box.locator('.quietline').textContent(), /^nothing received since .+ · \d+ s$/);
    assert.ok((await box.locator('[data-kind="cpu"] svg rect.span.silent').count()) >= 1);
    await assertClean(page);
    await shot(page, 'machine-quiet');
  });
});

describe('a site box', () => {
  // A site's account comes from its panel's connector, which this service has none of: the
  // site route's answer is routed, as the route gives it for a site with its account.
  test('asks the site route and draws only its account', async () => {
    const now = Date.now();
    await page.route(
      (u) => u.pathname === '/api/v1/sites/shop.test/metrics',
      (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({
            series: [],
            users: [{ user: 'shop', sites: ['shop.test'], pts: [{ t: now - 120000, cpu: 250, rss: 300 * 1048576 }, { t: now - 60000, cpu: 310, rss: 310 * 1048576 }] }],
            since: new Date(now - 3600000).toISOString(),
            until: new Date(now).toISOString(),
            silences: [],
          }),
        }),
    );
    const mark = requests.length;
    await load(page, '/fixture/site', shell(machineBox({ host: 'web1', site: 'shop.test', id: 'site', kinds: ['cpu'], hardware: false })));
    const box = page.locator('#site');
    await box.locator('[data-kind="cpu"] svg text.ktempty').getByText('no sample in this range').waitFor();
    const first = requests.slice(mark).filter((r) => metrics(r) && r.from === '/fixture/site')[0];
    assert.match(first.path, /^\/api\/v1\/sites\/shop\.test\/metrics\?since=-1h&bucket=5000&ubucket=10000&users=1&pulse=0$/);
    await box.locator('[data-umode="cpu"] svg path.line.u0').waitFor({ state: 'attached' });
    assert.match(await box.locator('[data-umode="cpu"] .hl').textContent(), /^shop · shop\.test 31\.0 %$/);
    await assertClean(page);
  });
});

describe('rules over routed answers', () => {
  const now = Date.now();
  async function routeHost(p, name, answer) {
    await p.route(
      (u) => u.pathname === `/api/v1/hosts/${name}/metrics`,
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer(new URL(route.request().url()))) }),
    );
  }

  test('memory detail and the busy thresholds', async () => {
    const GiB = 1073741824;
    const MiB = 1048576;
    const cases = [
      // [name, point, headline of "used"]
      ['detailed', { mem_total: 16 * GiB, mem_used: 12 * GiB, mem_free: 2 * GiB, mem_buffers: GiB, mem_cached: 5 * GiB, mem_avail: 7 * GiB }, 'used 8.0 GB · available 7.0 GB'],
      ['plain', { mem_total: 16 * GiB, mem_used: 12 * GiB, mem_avail: 3 * GiB }, 'used 12.0 GB · available 3.0 GB'],
      ['over-counted', { mem_total: 4 * GiB, mem_used: 3 * GiB, mem_free: 3 * GiB, mem_buffers: GiB, mem_cached: GiB, mem_avail: GiB }, 'used 0 B · available 1.0 GB'],
    ];
    // A 32-thread machine with 64 GiB: the CPU floor is 320 per mille, memory max(200 MiB, 655 MiB).
    const users = [
      { user: 'small', pts: [{ t: now - 60000, cpu: 30, rss: 150 * MiB }] },
      { user: 'cpu', pts: [{ t: now - 60000, cpu: 320, rss: 10 * MiB }] },
      { user: 'mem', pts: [{ t: now - 60000, cpu: 0, rss: 700 * MiB }] },
      { user: 'idle', pts: [{ t: now - 60000, cpu: 0, rss: 0 }] },
    ];
    for (const [name, point, want] of cases) {
      const series = [{ t: now - 60000, ...point }];
      if (name === 'detailed') series[0].mem_total = 64 * GiB;
      await routeHost(page, `m-${name}`, () => ({ series, users, since: now - 3600000, until: now, silences: [] }));
    }
    const boxes = cases.map(([name]) => machineBox({ host: `m-${name}`, id: `m-${name}`, threads: 32, kinds: ['mem'], hardware: false })).join('');
    await load(page, '/fixture/rules', shell(boxes));
    for (const [name, , want] of cases) {
      const hl = page.locator(`#m-${name} [data-kind="mem"] .hl`);
      await hl.waitFor();
      const text = await hl.textContent();
      if (name === 'detailed') assert.match(text, /^used 56\.0 GB · available 7\.0 GB$/);
      else assert.equal(text, want);
    }
    const drawn = async (mode) => {
      await page.locator('#m-detailed [data-umode="cpu"] [data-lmode="' + mode + '"]').click();
      return page.evaluate(() =>
        ['cpu', 'rss'].map((m) => document.querySelector(`#m-detailed [data-umode="${m}"] .lcount`).textContent),
      );
    };
    assert.deepEqual(await drawn('busy'), ['4 users · 1 drawn', '4 users · 1 drawn']);
    assert.deepEqual(await drawn('active'), ['4 users · 2 drawn', '4 users · 3 drawn']);
    assert.deepEqual(await drawn('all'), ['4 users · 4 drawn', '4 users · 4 drawn']);
    await drawn('busy');
    await assertClean(page);
  });
});

describe('service charts', () => {
  test('lines per target and family, incident spans, no silence; text that does not parse draws nothing', async () => {
    const now = Date.now();
    const iso = (ms) => new Date(ms).toISOString();
    const pts = (ms) => Array.from({ length: 20 }, (_, i) => ({ t: iso(now - (20 - i) * 60000), ms: ms + i, ms_max: ms * 3, f: i === 19 ? 1 : 0 }));
    await page.route(
      (u) => u.pathname === '/api/v1/hosts/svc/metrics',
      (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({
            since: iso(now - 3600000),
            until: iso(now),
            // The agent went quiet: every chart but the services paints it.
            silences: [[now - 30 * 60000, now - 25 * 60000]],
            series: Array.from({ length: 60 }, (_, i) => ({ t: now - (60 - i) * 60000, cpu: 300 })),
            services: [
              { target: 11, family: 4, pts: pts(20), spans: [{ from: iso(now - 3 * 60000), to: iso(now), kind: 'down', incident: 7 }] },
              { target: 12, family: 6, pts: pts(40), spans: [] },
            ],
          }),
        }),
    );
    const svc = JSON.stringify([
      { Target: 11, Families: [4], Label: 'resolver' },
      { Target: 12, Families: [6], Label: 'resolver' },
    ]);
    const body = `<section class="machine" id="svcbox" data-host="svc" data-threads="2">
<span class="chips"><button type="button" class="chip on" data-range="1h">1 h</button></span>
<div class="mgrid">${chart('data-kind="cpu"', 'cpu')}${chart(`data-svc="${attr(svc)}"`, 'Services', 'svcleg')}${chart('data-svc="[{not json"', 'Broken', 'svcleg')}</div></section>`;
    await load(page, '/fixture/services', shell(body));
    const box = page.locator('#svcbox');
    const chartSvc = box.locator('.mchart').nth(1);
    await chartSvc.locator('svg path.line.sl0').waitFor({ state: 'attached' });
    assert.deepEqual(await chartSvc.locator('.svcleg .k').allTextContents(), ['resolver v4', 'resolver v6']);
    assert.equal(await chartSvc.locator('svg rect.span.down title').textContent(), 'down — incident #7');
    assert.equal(await chartSvc.locator('svg rect.span.silent').count(), 0);
    assert.ok((await box.locator('[data-kind="cpu"] svg rect.span.silent').count()) >= 1);
    assert.equal(await chartSvc.locator('.hl .svcdown').count(), 2, 'a span reaches the end of the window');
    assert.equal(await chartSvc.locator('.famsel .chip').count(), 3);
    const rows = await page.evaluate((t) => document.querySelectorAll('#svcbox svg')[1]._ktChart.rows(t), now - 60000);
    assert.match(rows, /resolver v4<\/b> 39\.0 ms \(max 60\.0 ms\) · IPv4 · 1 failed/);
    assert.equal(await box.locator('.mchart').nth(2).isHidden(), true);
    await assertClean(page);
  });
});

describe('named-line charts', () => {
  test('counters, readings, the name server, frequencies, a long account legend and #user=', async () => {
    const now = Date.now();
    const pts = (f) => Array.from({ length: 30 }, (_, i) => f(now - (30 - i) * 60000, i));
    await page.route(
      (u) => u.pathname === '/api/v1/hosts/named/metrics',
      (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({
            since: new Date(now - 3600000).toISOString(),
            until: new Date(now).toISOString(),
            silences: [],
            series: pts((t) => ({ t, cpu: 200, cpu_mhz: 2000, cpu_mhz_min: 1000 })),
            users: Array.from({ length: 20 }, (_, k) => ({ user: `u${String(k).padStart(2, '0')}`, sites: [`s${k}.test`], pts: pts((t) => ({ t, cpu: 500 + k, rss: 10 })) })),
            nft: [
              { name: 'inet/filter/drop_ssh', total: 1234, pts: pts((t, i) => ({ t, n: i % 4 })) },
              { name: 'inet/filter/idle', total: 0, pts: pts((t) => ({ t, n: 0 })) },
            ],
            readings: { unit: '%', series: [{ name: 'md0 rebuilding', pts: pts((t, i) => ({ t, v: 10 + i })) }] },
            bind: { rates: { queries: pts((t) => ({ t, v: 120.5 })), nxdomain: pts((t) => ({ t, v: 3.25 })), other: pts((t) => ({ t, v: 1 })) }, zones: 12, version: '9.18.1' },
            cores: Array.from({ length: 4 }, (_, k) => ({ name: `cpu${k}`, pts: pts((t) => ({ t, c: 1000 + 500 * k })) })),
          }),
        }),
    );
    const body = `<section class="machine" id="named" data-host="named" data-threads="2">
<span class="chips"><button type="button" class="chip on" data-range="1h">1 h</button></span>
<div class="mgrid">${chart('data-umode="cpu"', 'CPU by account', 'uleg')}${chart('data-kind="nft"', 'Firewall', 'uleg')}${chart('data-kind="x" data-readings="42"', 'Readings')}
${chart('data-kind="y" data-bind="queries,nxdomain"', 'Name server <span class="bindnote"></span>')}${chart('data-kind="freq"', 'Frequency')}</div></section>`;
    await fixture(page, '/fixture/named', shell(body));
    await page.evaluate(() => localStorage.removeItem('kt.freq'));
    await open(page, '/fixture/named#user=u07');
    const box = page.locator('#named');
    const users = box.locator('[data-umode="cpu"]');
    // The address's account is picked alone and typed into the search.
    await users.locator('.lcount').getByText('20 users · 1 match').waitFor();
    assert.equal(await users.locator('input.usearch').inputValue(), 'u07');
    assert.equal(await users.locator('svg path.line:not(.pending)').count(), 1);
    await users.locator('input.usearch').press('Escape');
    await users.locator('.lcount').getByText('20 users · 1 drawn').waitFor();
    await users.locator('.lkeys .k', { hasText: 'u07' }).dblclick();
    await users.locator('.lcount').getByText('20 users · 20 drawn').waitFor();
    // Twelve chips, then the others behind a link; the site link does not pick.
    assert.equal(await users.locator('.lkeys .k').count(), 12);
    assert.equal(await users.locator('.lmore').textContent(), '+ 8 more');
    assert.equal(await users.locator('.lmore').getAttribute('title'), 'list every line this mode keeps');
    await users.locator('.lmore').click();
    assert.equal(await users.locator('.lkeys .k').count(), 20);
    assert.equal(await users.locator('.lmore').textContent(), 'fold');
    assert.equal(await users.locator('.lkeys .k', { hasText: 'u03' }).locator('a.go').getAttribute('href'), '/sites/s3.test');
    assert.equal(await users.locator('.lkeys .k', { hasText: 'u03' }).getAttribute('title'), 'serves s3.test');
    // Firewall: busy only keeps the counter that dropped; chips lose the leading part.
    const nft = box.locator('[data-kind="nft"]');
    await nft.locator('.lcount').getByText('2 counters · 1 drawn').waitFor();
    assert.deepEqual(await nft.locator('.lkeys .k').allTextContents(), ['filter/drop_ssh']);
    assert.equal(await nft.locator('.lkeys .k').getAttribute('title'), 'total: 1,234 dropped');
    await nft.locator('[data-lmode="all"]').click();
    await nft.locator('.lcount').getByText('2 counters · 2 drawn').waitFor();
    // Readings by their unit, the name server's listed counters and its note.
    const readings = box.locator('[data-readings]');
    assert.deepEqual(await readings.locator('.k').allTextContents(), ['md0 rebuilding 39 %']);
    assert.equal(await readings.locator('.hl').textContent(), 'md0 rebuilding 39 %');
    const bind = box.locator('[data-bind]');
    assert.deepEqual(await bind.locator('.k').allTextContents(), ['queries', 'nxdomain']);
    assert.equal(await bind.locator('.bindnote').textContent(), '12 zones · 9.18.1');
    // Frequencies: the summary by default, one line per core on asking, and the choice kept.
    const freq = box.locator('[data-kind="freq"]');
    assert.deepEqual(await freq.locator('.mleg .k').allTextContents(), ['average', 'fastest core', 'slowest core']);
    assert.equal(await freq.locator('.hl').textContent(), 'average 1.75 GHz · fastest core 2.50 GHz · slowest core 1.00 GHz');
    await freq.locator('[data-fmode="cores"]').click();
    assert.deepEqual(await freq.locator('.mleg .k').allTextContents(), ['cpu0', 'cpu1', 'cpu2', 'cpu3']);
    assert.equal(await page.evaluate(() => localStorage.getItem('kt.freq')), 'cores');
    await page.evaluate(() => localStorage.removeItem('kt.freq'));
    await assertClean(page);
  });
});

// Figures for a person to read, printed: the release build on two cores is where they are taken.
describe('bench', () => {
  const HOUR = 3600000;
  const GiB = 1073741824;
  // A machine's answer for any request, made up on the spot at the page's clock.
  function answer(u, now) {
    const q = (k) => u.searchParams.get(k);
    const bucket = Number(q('bucket'));
    const ub = Number(q('ubucket'));
    const from = q('since') ? now - 6 * HOUR : Number(q('from'));
    const pts = (step, f) => {
      const out = [];
      for (let t = Math.floor(from / step) * step + step / 2; t <= now; t += step) out.push(f(t));
      return out;
    };
    const wave = (t, k) => Math.sin(t / 600000 + k);
    const out = {
      since: new Date(from).toISOString(),
      until: new Date(now).toISOString(),
      silences: [],
      series: pts(bucket, (t) => ({
        t,
        cpu: Math.round(400 + 200 * wave(t, 0)),
        cpu_max: 900,
        iowait: 30,
        load: 180,
        load5: 150,
        load15: 120,
        mem_total: 64 * GiB,
        mem_used: 30 * GiB,
        mem_free: 10 * GiB,
        mem_cached: 20 * GiB,
        mem_buffers: GiB,
        mem_avail: 30 * GiB,
        swap_used: GiB,
        swap_total: 8 * GiB,
        net_rx: 5e6,
        net_tx: 2e7 * (1.2 + wave(t, 1)),
        net_tx_max: 5e7,
        disk_r: 1e7,
        disk_w: 1e3,
        psi_cpu: 50,
        procs_running: 4,
        tcp_retrans: 2,
        fds: 3000,
        cpu_mhz: 2400,
        cpu_mhz_min: 1200,
        temp: 55,
      })),
    };
    if (q('users')) {
      out.users = Array.from({ length: 40 }, (_, i) => ({
        user: `u${i}`,
        sites: [`s${i}.test`],
        pts: pts(ub, (t) => ({ t, cpu: i < 5 ? 300 + 50 * wave(t, i) : 3, rss: (i < 5 ? 900 : 40) * 1048576 })),
      }));
      if (q('users_total')) out.users_total = { pts: pts(ub, (t) => ({ t, cpu: 2000, cpu_max: 2600, rss: 8 * GiB })) };
    }
    if (q('mounts')) out.mounts = Array.from({ length: 8 }, (_, i) => ({ path: `/v${i}`, total: 100 * GiB, pts: pts(ub, (t) => ({ t, pct: 30 + 5 * i, used: (30 + 5 * i) * GiB })) }));
    if (q('temps')) out.temps = Array.from({ length: 6 }, (_, i) => ({ name: `sensor ${i}`, peak: 70, pts: pts(bucket, (t) => ({ t, c: 40 + i * 3 })) }));
    if (q('cores')) out.cores = Array.from({ length: 16 }, (_, i) => ({ name: `cpu${i}`, pts: pts(bucket, (t) => ({ t, c: 1200 + i * 100 })) }));
    if (q('pulse') !== null) {
      const held = Number(q('pulse'));
      out.pulse = [];
      for (let t = Math.max(held + 1000, now - 300000); t <= now; t += 1000) out.pulse.push({ t, cpu: 400, mem_used: 30 * GiB, mem_total: 64 * GiB, net_rx: 5e6, net_tx: 2e7, disk_r: 1e7, disk_w: 1e3, disk_busy: 200, load: 180, load5: 150, load15: 120 });
    }
    return out;
  }
  const everyChart = (id) =>
    machineBox({ host: 'bench', id, kinds: ['cpu', 'load', 'mem', 'net', 'disk', 'psi', 'procs', 'tcp', 'fds'] }).replace('chip" data-range="6h"', 'chip on" data-range="6h"').replace('chip on" data-range="1h"', 'chip" data-range="1h"');

  test('a whole-box draw and the points held after ten minutes of ticks', async () => {
    const watch = await newPage(browser, server.url, { storageState: await page.context().storageState() });
    const start = Math.ceil(Date.now() / 30000) * 30000;
    let now = start;
    await watch.clock.install({ time: start });
    const sizes = [];
    await watch.route(
      (u) => u.pathname === '/api/v1/hosts/bench/metrics',
      (route) => {
        const u = new URL(route.request().url());
        const body = JSON.stringify(answer(u, now));
        sizes.push({ full: u.searchParams.has('since'), heavy: u.searchParams.has('users'), bytes: body.length });
        return route.fulfill({ status: 200, contentType: 'application/json', body });
      },
    );
    await load(watch, '/fixture/bench', shell(everyChart('bench')));
    await watch.clock.runFor(100);
    await watch.locator('#bench [data-kind="freq"] svg path.line').first().waitFor({ state: 'attached' });
    await watch.locator('#bench [data-umode="cpu"] .lcount').getByText('40 users · 5 drawn').waitFor();
    const times = await watch.evaluate(() => {
      const box = document.getElementById('bench');
      const out = [];
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        box._redraw();
        out.push(performance.now() - t0);
      }
      return out.sort((a, b) => a - b);
    });
    console.log(`bench: machine box on 6 hours (720 buckets, 40 accounts, 8 volumes, 6 sensors, 16 cores): median draw ${times[10].toFixed(2)} ms over 20 (target ≤ 30 ms on two cores, release)`);
    const tick = async (n) => {
      for (let i = 0; i < n; i++) {
        now += 1000;
        await watch.clock.runFor(1000);
        await new Promise((r) => setTimeout(r, 5));
      }
      await new Promise((r) => setTimeout(r, 200));
      await watch.clock.runFor(10);
      return watch.evaluate(() => document.getElementById('bench')._held());
    };
    const minute = await tick(60);
    const ten = await tick(540);
    const fullBytes = sizes.find((e) => e.full).bytes;
    const tails = sizes.filter((e) => !e.full);
    const mean = (l) => l.reduce((n, e) => n + e.bytes, 0) / Math.max(1, l.length);
    const light = tails.filter((e) => !e.heavy);
    const heavy = tails.filter((e) => e.heavy);
    console.log(
      `bench: tails against a full load of ${fullBytes} bytes: ${light.length} light tails of ${Math.round(mean(light))} bytes (${((100 * mean(light)) / fullBytes).toFixed(2)} %), ${heavy.length} heavy ones of ${Math.round(mean(heavy))} bytes (${((100 * mean(heavy)) / fullBytes).toFixed(2)} %); target ≤ 5 %`,
    );
    console.log(`bench: points held after 1 minute ${JSON.stringify(minute)}, after 10 minutes ${JSON.stringify(ten)}`);
    assert.deepEqual(ten, minute);
    await assertClean(watch);
    await watch.context().close();
  });
});
