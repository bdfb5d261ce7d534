// The host page and the services page in Chromium, over a service whose inventory is made
// through the API and a stand-in agent pushing samples: each page renders with no script error
// and no failed request, the CPU dial shows a figure, the settings tab's forms go through the
// API with the session (a join token shown once, a pack applied, the group saved), and a
// service that stops answering moves into the wrong rows without a reload.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { startAgent } from './support/agent.mjs';
import { assertClean, launch, open, shot, signedIn, startServe } from './support/index.mjs';

let server;
let browser;
let page; // the overview tab, whose machine box keeps fetching
let other; // the settings tab and the services page
let agent;
let smtp; // a listener the "web1 smtp" check connects to
let smtpPort;

const api = (method, address, body) => server.api(method, address, body);

function listen() {
  return new Promise((resolve, reject) => {
    const s = net.createServer((c) => {
      c.on('error', () => {});
      c.end('220 ready\r\n');
    });
    s.once('error', reject);
    s.listen(0, '127.0.0.2', () => resolve(s));
  });
}

// The live refresh at a brisk pace whatever the window's focus.
async function brisk(p) {
  await p.evaluate(() => localStorage.setItem('kt-live', JSON.stringify({ every: 1000, blur: 'same', hid: 'same' })));
}

before(async () => {
  server = await startServe();
  smtp = await listen();
  smtpPort = smtp.address().port;
  const host = (await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] })).host;
  await api('PUT', '/groups/frontends', { rank: 1 });
  await api('POST', '/monitors', { name: 'web1 smtp', host: host.id, interval: 1, target: { kind: 'port', params: { host: '127.0.0.2', port: smtpPort } } });
  await api('PUT', '/sites/a.test', { host_name: 'web1' });
  agent = await startAgent({ url: server.url, token: server.token, host: 'web1', logins: ['shop', 'blog'], busy: 1 });
  await new Promise((r) => setTimeout(r, 2000));
  browser = await launch();
  page = await signedIn(browser, server.url);
  await brisk(page);
  await assertClean(page);
  // A second tab: leaving a page whose machine box has a request in flight is the chart
  // script's business, not these pages'.
  other = await signedIn(browser, server.url);
  await brisk(other);
  await assertClean(other);
});

after(async () => {
  agent?.stop();
  smtp?.close();
  await browser?.close();
  await server?.stop();
});

describe('the host page', () => {
  test('renders clean, its CPU dial showing a figure', async () => {
    await open(page, '/hosts/web1');
    assert.equal(await page.title(), 'web1 — Kestrane');
    // The figure comes once the agent's pushes have reached the page: on a busy machine that
    // may take longer than Playwright's default wait.
    await page.waitForFunction(() => /^\d+(\.\d)?%$/.test(document.querySelector('[data-dial="cpu"] text.fig')?.textContent || ''), null, {
      timeout: 120_000,
    });
    assert.equal(await page.locator('[data-live-region="host-sites"]').count(), 1);
    await page.locator('[data-live-region="host-sites"] tr.site', { hasText: 'a.test' }).waitFor();
    await page.locator('.tiles .tile', { hasText: 'smtp' }).waitFor();
    await assertClean(page);
    await shot(page, 'host');
  });

  test('the settings tab: a join token shown once, a pack applied, the group saved', async () => {
    await open(other, '/hosts/web1?tab=settings');
    // The token is prompted once, and never written into the page by the server.
    const prompts = [];
    other.once('dialog', (d) => {
      prompts.push(d.message());
      d.accept();
    });
    // Once the token was shown the page reloads: the test waits for that reload, or the pack
    // below could be applied on the page it replaces.
    const [minted] = await Promise.all([
      other.waitForResponse((r) => r.url().endsWith('/api/v1/agents/tokens') && r.request().method() === 'POST'),
      other.waitForNavigation({ waitUntil: 'load' }),
      other.getByRole('button', { name: 'Mint a join token' }).click(),
    ]);
    assert.ok(minted.status() < 300, `minting answered ${minted.status()}`);
    assert.ok(minted.request().headers()['x-requested-with'], 'sent as a page-script write');
    await assert.doesNotReject(async () => {
      for (let i = 0; i < 50 && !prompts.length; i++) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(prompts, ['Copy it now — it is shown once:']);
    });

    // The pack: the page reloads and lists the monitors it made.
    const before = await other.locator('table.hostchecks tbody tr').count();
    // Its reload comes 600 ms after the answer: the test waits for it, or the group chosen
    // below would be chosen on the page the reload then replaces.
    await Promise.all([
      other.waitForResponse((r) => r.url().endsWith('/api/v1/hosts/web1/pack') && r.status() < 300),
      other.waitForNavigation({ waitUntil: 'load' }),
      other.getByRole('button', { name: 'Apply the pack' }).click(),
    ]);
    await other.waitForFunction((n) => document.querySelectorAll('table.hostchecks tbody tr').length > n, before);

    // The group. The save reloads the page: the test ends only once that reload has landed,
    // so the next page this tab opens is not cut short by it.
    await other.locator('form.groupform select[name="group"]').selectOption('frontends');
    const [saved] = await Promise.all([
      other.waitForResponse((r) => r.url().endsWith('/api/v1/hosts/web1/group')),
      other.waitForNavigation({ waitUntil: 'load' }),
      other.locator('form.groupform').getByRole('button', { name: 'Save' }).click(),
    ]);
    // The answer's body went with the page the reload replaced: its status and the request
    // tell what was sent and taken.
    assert.equal(saved.status(), 200);
    assert.deepEqual(JSON.parse(saved.request().postData()), { group: 'frontends' });
    assert.equal((await api('GET', '/hosts/web1')).host.group_name, 'frontends');
    await assertClean(other);
    await shot(other, 'host-settings');
  });

  test("leaving the page while its machine charts are being read is no error", async () => {
    const p = await signedIn(browser, server.url);
    // The charts' read is held unanswered until the page is left.
    let held;
    const asked = new Promise((r) => (held = r));
    await p.route('**/api/v1/hosts/web1/metrics*', (route) => held(route));
    await open(p, '/hosts/web1');
    const route = await asked;
    await open(p, '/about');
    await route.abort().catch(() => {});
    await assertClean(p);
    await p.context().close();
  });

  test('the same write without X-Requested-With is refused to the session', async () => {
    const req = other.context().request;
    const bare = await req.put(`${server.url}/api/v1/hosts/web1/group`, { data: { group: 'frontends' } });
    assert.equal(bare.status(), 403, await bare.text());
    const marked = await req.put(`${server.url}/api/v1/hosts/web1/group`, { data: { group: 'frontends' }, headers: { 'X-Requested-With': 'fetch' } });
    assert.equal(marked.status(), 200, await marked.text());
  });
});

describe('the services page', () => {
  test('a service that stops answering moves into the wrong rows without a reload', async () => {
    await open(other, '/services');
    const row = other.locator('[data-live-region="services"] tr', { hasText: 'smtp' });
    await row.first().waitFor();
    await other
      .waitForFunction(() => {
        const r = [...document.querySelectorAll('[data-live-region="services"] tr')].find((t) => t.textContent.includes('smtp'));
        return r && r.classList.contains('ok');
      }, null, { timeout: 30000 })
      .catch(async (e) => {
        throw new Error(`${e.message}\n${await other.locator('[data-live-region="services"]').innerHTML()}`);
      });
    await shot(other, 'services');
    const loads = [];
    other.on('load', () => loads.push(Date.now()));
    smtp.close();
    await other.waitForFunction(() => {
      const r = [...document.querySelectorAll('[data-live-region="services"] tr')].find((t) => t.textContent.includes('smtp'));
      return r && r.classList.contains('wrong') && r.id === 'wrong';
    }, null, { timeout: 60000 });
    assert.deepEqual(loads, []);
    await assertClean(other);
  });
});
