// Pages left open through an outage follow it without a reload: the host page's "Sites on this
// host" cards and its sites heading, the overview's "Open now" (absent when the page loaded)
// with its heading and the cards beside it, and the wall's latest changes. An acknowledgement
// made on the operator's host page shows on a customer's page of the same host, who is offered
// no button a read-only account could not use. A machine stopped under a maintenance window
// reads as maintenance on the overview, and its held alert names the window on the incident
// page and in the log of alerts sent.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { ADMIN, assertClean, launch, navigate, open, shot, signedIn, startServe } from './support/index.mjs';

const CUSTOMER = Object.freeze({ login: 'acme', password: 'correct horse 12' });

let server;
let browser;
let hostPage; // the operator's page of web1
let overview; // the operator's overview
let wall; // the operator's wall
let customerHost; // the customer's page of web1
const webs = {}; // host name → its one web server (the sites' checks and the host's port check)
const times = {}; // what was seen, in seconds after the server stopped

const api = (method, address, body) => server.api(method, address, body);

// One web server on 127.0.0.2 answering "ok"; stop() cuts kept-alive connections too, so the
// next check finds nothing listening.
function startWeb() {
  const s = http.createServer((req, res) => res.end('ok'));
  return new Promise((resolve, reject) => {
    s.once('error', reject);
    s.listen(0, '127.0.0.2', () =>
      resolve({
        port: s.address().port,
        stop: () => {
          const closed = new Promise((r) => s.close(r));
          s.closeAllConnections();
          return closed;
        },
      }),
    );
  });
}

// A machine whose one web server carries its site: the site's HTTP check and the machine's own
// port check both watch it. Answers the two monitors.
async function machine(name, domain, customer) {
  const web = await startWeb();
  webs[name] = web;
  const host = (await api('PUT', `/hosts/${name}`, { addresses: ['127.0.0.2'], preset: false })).host;
  const site = await api('PUT', `/sites/${domain}`, { host_name: name, preset: false, ...(customer ? { customer } : {}) });
  const siteID = (site.site ?? site).id;
  const port = (await api('POST', '/monitors', {
    name: `${name} web`,
    host: host.id,
    interval: 2,
    target: { kind: 'port', params: { host: '127.0.0.2', port: web.port } },
  })).monitor;
  const check = (await api('POST', '/monitors', {
    name: domain,
    site: siteID,
    interval: 2,
    target: { kind: 'http', params: { url: `http://127.0.0.2:${web.port}/` } },
  })).monitor;
  return { host, siteID, port, check };
}

async function siteStatus(domain) {
  return (await api('GET', `/sites/${domain}`)).site.status;
}

// Waits until the site's checks have settled it up.
async function up(domain) {
  for (let i = 0; (await siteStatus(domain)) !== 'ok'; i++) {
    assert.ok(i < 600, `${domain} never came up: ${await siteStatus(domain)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The live refresh at a brisk pace whatever the window's focus.
async function brisk(p) {
  await p.evaluate(() => localStorage.setItem('kt-live', JSON.stringify({ every: 1000, blur: 'same', hid: 'same' })));
}

// Waits for fn in the page, telling what the page held when it never came.
async function until(p, fn, arg, what, selector) {
  await p.waitForFunction(fn, arg, { timeout: 90000, polling: 100 }).catch(async (e) => {
    const held = await p.locator(selector).first().innerHTML().catch(() => '(gone)');
    throw new Error(`${what}: ${e.message}\n${held}`);
  });
}

async function openIncident(target) {
  const list = (await api('GET', `/incidents?open=1&target=${target}`)).incidents ?? [];
  return list.find((i) => i.target === target && i.confirmed);
}

let web1;
let web2;

before(async () => {
  server = await startServe();
  let acme = await api('POST', '/customers', { name: 'Acme' });
  acme = acme.customer || acme;
  await api('POST', '/users', { login: CUSTOMER.login, password: CUSTOMER.password, scope: 'customer', customers: [acme.id], write: false });
  web1 = await machine('web1', 'a.test', acme.id);
  web2 = await machine('web2', 'b.test');
  await up('a.test');
  await up('b.test');
  browser = await launch();
  hostPage = await signedIn(browser, server.url, ADMIN);
  await brisk(hostPage);
  overview = await signedIn(browser, server.url, ADMIN);
  await brisk(overview);
  wall = await signedIn(browser, server.url, ADMIN);
  await brisk(wall);
  customerHost = await signedIn(browser, server.url, CUSTOMER);
  await brisk(customerHost);
});

after(async () => {
  for (const w of Object.values(webs)) await w.stop().catch(() => {});
  await browser?.close();
  await server?.stop();
});

describe('an outage, followed without a reload', () => {
  test('the host page cards, "Open now" and the latest changes turn with it', async (t) => {
    await open(hostPage, '/hosts/web1');
    await open(overview, '/');
    await open(wall, '/wall');
    const cards = '[data-live-region="host-sitecards"]';
    const card = (label) => `${cards} a.card:has(.lbl:text-is("${label}")) .num`;
    assert.equal(await hostPage.locator(card('Up')).textContent(), '1');
    assert.equal(await hostPage.locator(card('Down')).textContent(), '0');
    assert.equal(await overview.locator('.opennowsec h2').count(), 0, 'something was open at load');
    assert.equal(await overview.locator('[data-card="openalerts"] .num').textContent(), '0');
    for (const p of [hostPage, overview, wall]) await p.evaluate(() => (window.stillHere = true));

    const stopped = Date.now();
    const seen = (what) => {
      times[what] = (Date.now() - stopped) / 1000;
    };
    await webs.web1.stop();

    const watching = [
      until(
        hostPage,
        () => {
          const num = (l) => [...document.querySelectorAll('[data-live-region="host-sitecards"] a.card')].find((c) => c.querySelector('.lbl')?.textContent === l)?.querySelector('.num')?.textContent;
          const heading = document.querySelector('[data-live-region="host-sitecount"]')?.textContent ?? '';
          const row = document.querySelector('tr.site[data-name="a.test"]')?.getAttribute('data-status');
          return num('Up') === '0' && num('Down') === '1' && /1 down/.test(heading) && !/ok/.test(heading) && row === 'down';
        },
        null,
        'the host page cards and sites heading turn with the row',
        'main',
      ).then(() => seen('host page cards')),
      until(
        overview,
        () => {
          const sec = document.querySelector('.opennowsec');
          const head = sec?.querySelector('h2 small')?.textContent ?? '';
          const lines = [...(sec?.querySelectorAll('.incline') ?? [])];
          const alerts = lines.filter((l) => l.querySelector('.tag.down')).length;
          const warnings = lines.filter((l) => l.querySelector('.tag.warn')).length;
          const num = (k) => document.querySelector(`[data-card="${k}"] .num`)?.textContent;
          // Both checks of web1 confirmed: the machine's port (an alert) and the site (a warning).
          return (
            alerts === 1 &&
            warnings === 1 &&
            head.includes(`${alerts} alerts`) &&
            head.includes(`${warnings} warnings`) &&
            num('openalerts') === String(alerts) &&
            num('warnings') === String(warnings) &&
            lines.every((l) => l.textContent.includes('web1') || l.textContent.includes('a.test'))
          );
        },
        null,
        '"Open now" appears, its heading and the cards agreeing with its lines',
        'main',
      ).then(() => seen('overview "Open now"')),
      until(
        wall,
        () => [...document.querySelectorAll('#wall-events tr.ev')].some((r) => r.textContent.includes('a.test is down')),
        null,
        "the wall's latest changes take the site's change",
        '#wall-events',
      ).then(() => seen('wall "Latest changes"')),
    ];
    await Promise.all(watching);
    const site = await openIncident(web1.check.target);
    const port = await openIncident(web1.port.target);
    const confirmed = Math.max(Date.parse(site.confirmed), Date.parse(port.confirmed));
    times.confirmed = Math.round((confirmed - stopped) / 100) / 10;
    t.diagnostic(`seconds after the server stopped: ${JSON.stringify(times)}`);
    for (const p of [hostPage, overview, wall]) {
      assert.equal(await p.evaluate(() => window.stillHere), true, 'a page was reloaded');
      await assertClean(p);
    }
    await shot(hostPage, 'follow-host-cards');
    await shot(overview, 'follow-open-now');
    await shot(wall, 'follow-wall-changes');
  });

  test("an acknowledgement shows on the operator's and the customer's pages", async (t) => {
    const inc = await openIncident(web1.port.target);
    await open(customerHost, '/hosts/web1');
    const line = (p) => p.locator(`.openinc .incline:has(a[href="/incidents/${inc.id}"])`);
    await line(customerHost).waitFor();
    assert.equal(await line(customerHost).locator('form.ackform').count(), 0, 'a read-only customer is offered the button');
    assert.equal(await line(customerHost).locator('.ackbox').count(), 0);
    await customerHost.evaluate(() => (window.stillHere = true));

    await open(hostPage, '/hosts/web1');
    const form = line(hostPage).locator('form.ackform');
    await form.locator('input[name="note"]').fill('swapping the disk');
    const acked = Date.now();
    await navigate(hostPage, () => form.getByRole('button', { name: 'Acknowledge' }).click());
    const box = line(hostPage).locator('.ackbox');
    await box.waitFor();
    assert.match(await box.textContent(), /acknowledged by admin .*: swapping the disk/);
    assert.equal(await line(hostPage).locator('form.ackform').count(), 0);

    // The customer's page takes it in without a reload: acknowledged, and no button.
    await until(
      customerHost,
      (id) => {
        const l = document.querySelector(`.openinc .incline:has(a[href="/incidents/${id}"])`);
        return !!l?.querySelector('.ackbox') && !l.querySelector('form');
      },
      inc.id,
      "the customer's page shows the acknowledgement",
      '.hosthead',
    );
    times['customer sees the acknowledgement'] = (Date.now() - acked) / 1000;
    assert.equal(await customerHost.evaluate(() => window.stillHere), true, 'the customer page was reloaded');
    assert.match(await line(customerHost).locator('.ackbox').textContent(), /^✓ acknowledged \d/);
    // The operator's overview marks the machine's service as in hand.
    await until(
      overview,
      () => !!document.querySelector('details.hostblock[data-host="web1"] .marks .mark.ack'),
      null,
      "the overview's line of web1 marks the acknowledged service",
      '#tree',
    );
    // And so does a fresh load of the customer's page.
    await open(customerHost, '/hosts/web1');
    assert.equal(await line(customerHost).locator('.ackbox').count(), 1);
    assert.equal(await line(customerHost).locator('form').count(), 0);
    t.diagnostic(`seconds after the acknowledgement: ${times['customer sees the acknowledgement']}`);
    await shot(customerHost, 'follow-customer-ack');
    await assertClean(customerHost);
    await assertClean(hostPage);
    await assertClean(overview);
  });
});

describe('a maintenance window', () => {
  test('its machine reads as maintenance, and its held alert names it', async (t) => {
    await api('POST', '/windows', { host: 'web2', duration: '1h', title: 'Kernel upgrade' });
    await open(overview, '/');
    await overview.evaluate(() => (window.stillHere = true));
    const alertsBefore = await overview.locator('[data-card="openalerts"] .num').textContent();
    const stopped = Date.now();
    await webs.web2.stop();

    await until(
      overview,
      () => {
        const sec = document.querySelector('.opennowsec');
        const held = [...(sec?.querySelectorAll('.incline') ?? [])].filter((l) => l.querySelector('.tag.maint'));
        const head = sec?.querySelector('h2 small')?.textContent ?? '';
        const line = document.querySelector('details.hostblock[data-host="web2"] > summary.hostline > .tag');
        const hosts = document.querySelector('[data-card="hosts"] .lbl')?.textContent ?? '';
        const maint = document.querySelector('[data-card="maintenance"] .num')?.textContent;
        return (
          held.length === 2 &&
          held.every((l) => /web2|b\.test/.test(l.textContent) && /maintenance/.test(l.textContent)) &&
          head.includes('2 in maintenance') &&
          line?.textContent.trim() === 'maintenance' &&
          hosts.includes('1 in maintenance') &&
          maint === '1'
        );
      },
      null,
      'the overview shows the machine and its site in maintenance',
      'main',
    );
    t.diagnostic(`seconds after the server stopped: ${(Date.now() - stopped) / 1000}`);
    assert.equal(await overview.locator('[data-card="openalerts"] .num').textContent(), alertsBefore, 'a held incident counts as an alert');
    assert.equal(await overview.locator('.opennowsec .incline .tag.down').filter({ hasText: /web2/ }).count(), 0);
    assert.equal(await overview.evaluate(() => window.stillHere), true, 'the overview was reloaded');
    await shot(overview, 'follow-maintenance');
    await assertClean(overview);

    const inc = await openIncident(web2.port.target);
    assert.ok(inc, 'the held incident is confirmed');
    await open(overview, `/incidents/${inc.id}`);
    const row = overview.locator('[data-live-region="incident-alerts"] table.alerts tr').first();
    await row.waitFor();
    const cells = (await row.locator('td').allInnerTexts()).map((c) => c.trim());
    assert.deepEqual(cells.slice(1), ['open', 'held by Kernel upgrade', 'held', ''], cells.join(' | '));

    await open(overview, '/history/alerts');
    const logged = overview.locator('[data-live-region="alertlog"] tr').filter({ has: overview.locator(`a[href="/incidents/${inc.id}"]`) });
    const logCells = (await logged.first().locator('td').allInnerTexts()).map((c) => c.trim());
    assert.equal(logCells[3], 'held by Kernel upgrade', logCells.join(' | '));
    assert.equal(logCells[4], 'held');
    assert.equal(logCells[5], '');
    await assertClean(overview);
  });
});
