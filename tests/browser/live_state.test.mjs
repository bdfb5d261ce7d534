// The console follows an outage without a reload: a host page left open while the host's
// server stops shows the host failing in its header, a check's tile red and the incident
// listed; the overview's line of that host turns with it through the tree's row diff; the two
// incidents of the host's two checks read apart; a tree whose cursor is past the server's
// counter (a page older than a restart) re-reads itself whole and goes back to diffs; and a
// customer's view of the host draws the check charts its tiles show.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { ADMIN, assertClean, launch, open, shot, signedIn, startServe } from './support/index.mjs';

const CUSTOMER = Object.freeze({ login: 'acme', password: 'correct horse 11' });

let server;
let browser;
let hostPage;
let overview;
let services = []; // the listeners the host's two service checks connect to

const api = (method, address, body) => server.api(method, address, body);

function listen(at = 0) {
  return new Promise((resolve, reject) => {
    const s = net.createServer((c) => {
      c.on('error', () => {});
      c.end('220 ready\r\n');
    });
    s.once('error', reject);
    s.listen(at, '127.0.0.2', () => resolve(s));
  });
}

// The live refresh at a brisk pace whatever the window's focus.
async function brisk(p) {
  await p.evaluate(() => localStorage.setItem('kt-live', JSON.stringify({ every: 1000, blur: 'same', hid: 'same' })));
}

// Waits for fn in the page, telling what the page held when it never came.
async function until(p, fn, arg, what, selector) {
  await p.waitForFunction(fn, arg, { timeout: 90000 }).catch(async (e) => {
    const held = await p.locator(selector).first().innerHTML().catch(() => '(gone)');
    throw new Error(`${what}: ${e.message}\n${held}`);
  });
}

async function hostStatus() {
  const got = await api('GET', '/hosts/web1');
  return (got?.host ?? got)?.status ?? '';
}

before(async () => {
  server = await startServe();
  services = [await listen(), await listen()];
  const host = (await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] })).host;
  // Two services of the machine: stopping both opens two incidents of one host.
  for (const [i, name] of ['web1 web', 'web1 mail'].entries()) {
    const port = services[i].address().port;
    await api('POST', '/monitors', { name, host: host.id, interval: 1, target: { kind: 'port', params: { host: '127.0.0.2', port } } });
  }
  let acme = await api('POST', '/customers', { name: 'Acme' });
  acme = acme.customer || acme;
  await api('POST', '/users', { login: CUSTOMER.login, password: CUSTOMER.password, scope: 'customer', customers: [acme.id], write: false });
  await api('PUT', '/sites/a.test', { host_name: 'web1', customer: acme.id });
  // The pages open on a host that is up: the first run has settled.
  for (let i = 0; (await hostStatus()) !== 'ok'; i++) {
    assert.ok(i < 600, `web1 never came up: ${await hostStatus()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  browser = await launch();
  hostPage = await signedIn(browser, server.url, ADMIN);
  await brisk(hostPage);
  overview = await signedIn(browser, server.url);
  await brisk(overview);
});

after(async () => {
  for (const s of services) s.close();
  await browser?.close();
  await server?.stop();
});

describe("a customer's view of the host", () => {
  test('draws the check charts its tiles show', async () => {
    const viewer = await signedIn(browser, server.url, CUSTOMER);
    await brisk(viewer);
    await open(viewer, '/hosts/web1');
    const tiles = await viewer.locator('.tiles .tile').count();
    assert.ok(tiles >= 2, await viewer.locator('.hosthead').innerHTML());
    const charts = await viewer.locator('.mchart[data-svc]').count();
    assert.equal(charts, tiles);
    await until(
      viewer,
      () => [...document.querySelectorAll('.mchart[data-svc] svg')].every((svg) => !svg.querySelector('text.ktempty') && svg.querySelector('path')),
      null,
      'every check chart draws',
      '[data-fold-body="hw-services"]',
    );
    await shot(viewer, 'live-customer-host');
    await assertClean(viewer);
    await viewer.context().close();
  });
});

describe('an outage, followed without a reload', () => {
  test('the host page and the overview\'s host line turn as the host fails', async () => {
    await open(hostPage, '/hosts/web1');
    await open(overview, '/');
    const line = 'details.hostblock[data-host="web1"] > summary.hostline';
    await until(hostPage, () => document.querySelector('.hosthead h1 .tag')?.classList.contains('ok'), null, 'header up', '.hosthead');
    await until(hostPage, () => [...document.querySelectorAll('.tiles .tile')].every((t) => t.classList.contains('ok')), null, 'tiles up', '.hosthead');
    await until(overview, (sel) => document.querySelector(sel + ' > .tag')?.classList.contains('ok'), line, 'line up', '#tree');
    assert.equal(await hostPage.locator('.openinc').count(), 0);
    // The overview's tree must follow through its row diff, not by being drawn again.
    await overview.evaluate(() => {
      document.querySelector('#tree table.sites').dataset.kept = 'yes';
    });
    const loads = [];
    hostPage.on('load', () => loads.push('host'));
    overview.on('load', () => loads.push('overview'));

    await Promise.all(services.map((s) => new Promise((r) => s.close(r))));

    await until(
      hostPage,
      () => {
        const tag = document.querySelector('.hosthead h1 .tag');
        const dot = document.querySelector('.hosthead h1 .dot');
        return tag && !tag.classList.contains('ok') && (tag.classList.contains('down') || tag.classList.contains('warn')) && !dot.classList.contains('ok');
      },
      null,
      'the header shows the host failing',
      '.hosthead',
    );
    await until(hostPage, () => !!document.querySelector('.tiles .tile.down'), null, 'a tile turns red', '[data-live-region="host-tiles"]');
    await until(hostPage, () => !!document.querySelector('.openinc .incline'), null, 'the open incident is listed', '.hosthead');
    await until(
      hostPage,
      () => [...document.querySelectorAll('table.incidents tr')].some((r) => r.textContent.includes('open')),
      null,
      'the incident list holds it open',
      '[data-live-region="host-incidents"]',
    );
    await until(
      overview,
      (sel) => {
        const tag = document.querySelector(sel + ' > .tag');
        return tag && !tag.classList.contains('ok') && !!document.querySelector(sel + ' .marks .mark.down');
      },
      line,
      "the overview's host line turns",
      '#tree',
    );
    assert.equal(await overview.evaluate(() => document.querySelector('#tree table.sites')?.dataset.kept), 'yes');
    assert.deepEqual(loads, []);
    await shot(hostPage, 'live-host-outage');
    await assertClean(hostPage);
    await assertClean(overview);
  });

  test("the host's two open incidents read apart", async () => {
    // Both are confirmed once the host page lists both as open.
    await until(hostPage, () => document.querySelectorAll('.openinc .incline').length === 2, null, 'two open incidents', '.hosthead');
    await until(
      hostPage,
      () => [...document.querySelectorAll('table.incidents tr')].filter((r) => r.textContent.includes('open')).length === 2,
      null,
      'both confirmed in the list',
      '[data-live-region="host-incidents"]',
    );
    let lines = [];
    for (let i = 0; lines.length < 2; i++) {
      assert.ok(i < 60, `"Open now" holds ${lines.length} lines`);
      if (i) await new Promise((r) => setTimeout(r, 500));
      await open(overview, '/');
      lines = (await overview.locator('.opennow .incline').allTextContents()).map((l) => l.replace(/\s+/g, ' ')).filter((l) => l.includes('web1'));
    }
    const subjects = lines.map((l) => l.replace(/^.*?(web1[^—]*)—.*$/s, '$1').trim());
    assert.deepEqual(subjects.slice().sort(), ['web1 · mail', 'web1 · web'], lines.join('\n'));
    const banner = await hostPage.locator('.openinc .incline b').allInnerTexts();
    assert.notEqual(banner[0], banner[1], banner.join('\n'));
    await assertClean(overview);
  });
});

describe("the tree's cursor", () => {
  test('a cursor past the counter answers "re-read the whole tree", and the page does', async () => {
    await open(overview, '/');
    const answer = await overview.evaluate(async () => {
      const res = await fetch('/?cursor=99999', { headers: { 'X-Requested-With': 'fetch', 'X-Live-Regions': 'tree' } });
      return res.json();
    });
    assert.equal(answer.whole, true, JSON.stringify(answer));
    assert.ok(answer.cursor < 99999, JSON.stringify(answer));
    assert.deepEqual(answer.rows, {});

    const wholeReads = [];
    overview.on('request', (req) => {
      const names = (req.headers()['x-live-regions'] || '').split(',');
      if (names.includes('tree') && !new URL(req.url()).searchParams.has('cursor')) wholeReads.push(req.url());
    });
    await overview.evaluate(() => document.querySelector('#tree').setAttribute('data-cursor', '99999'));
    // Re-read whole, then back on diffs with the server's own cursor.
    await until(
      overview,
      () => {
        const c = document.querySelector('#tree').getAttribute('data-cursor');
        return c !== '' && Number(c) < 99999;
      },
      null,
      'the tree re-read whole with a fresh cursor',
      '#tree',
    );
    assert.ok(wholeReads.length >= 1, 'no whole read of the tree');
    await assertClean(overview);
  });
});
