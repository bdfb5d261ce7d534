// A machine's box in Chromium against a real `kestrane serve` fed by a stand-in agent that
// pushes a sample every second: dials, metric and account charts, volumes, sensors and cores
// on a fixture page laid out as the host page lays out its box; the box going quiet when the
// agent stops; a site's box; rules of the kind table over routed answers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startAgent } from './support/agent.mjs';
import { ADMIN, assertClean, fixture, launch, newPage, open, shot, signIn, startServe } from './support/index.mjs';

let server;
let browser;
let page;
let agent;
const requests = [];

const LOGINS = ['shop', '<b>x</b>', 'blog'].concat(Array.from({ length: 37 }, (_, i) => `u${String(i).padStart(2, '0')}`));
const MOUNTS = ['/', '/srv/<b>x</b>'];

const attr = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

const shell = (body) => `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<link rel="stylesheet" href="/static/style.css?v=t"><script src="/static/theme.js?v=t"></script>
</head><body data-prefs="{}">
<main>${body}</main>
<script src="/static/core.js?v=t" defer></script>
<script src="/static/app.js?v=t" defer></script>
<script src="/static/charts.js?v=t" defer></script>
<script src="/static/series-machine.js?v=t" defer></script>
</body></html>`;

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

async function api(method, path, body) {
  const r = await fetch(new URL(`/api/v1${path}`, server.url), {
    method,
    headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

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
  page = await newPage(browser, server.url);
  await signIn(page, ADMIN.login, ADMIN.password, { status: 501 });
  await assertClean(page);
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  agent = await startAgent({ url: server.url, token: server.token, host: 'web1', logins: LOGINS, busy: 3, mounts: MOUNTS });
  // A few seconds of samples before the page opens.
  await new Promise((r) => setTimeout(r, 3000));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.includes('/metrics')) requests.push({ at: Date.now(), path: u.pathname + u.search });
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
    await new Promise((r) => setTimeout(r, 12500));
    const tails = requests.slice(mark).filter((r) => metrics(r) && r.path.includes('from='));
    assert.ok(tails.length >= 2, JSON.stringify(tails));
    const heavy = tails.filter((r) => r.path.includes('users=1'));
    for (let i = 1; i < heavy.length; i++) assert.ok(heavy[i].at - heavy[i - 1].at >= 9500, JSON.stringify(heavy));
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
    const first = requests.slice(mark).filter(metrics)[0];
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
