// The overview tree's behaviour, the wall and the activity tape in a real browser, on the real
// pages of a served fleet: two machines, sites of mixed statuses with subdomains and owners.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, newPage, open, shot, signIn, signedIn, startServe } from './support/index.mjs';

const VIEWER = { login: 'viewer', password: 'correct horse 9' };

let server;
let browser;
let page;
let peer;
let wallPeer;
let acme;

const api = (method, address, body) => server.api(method, address, body);

function startPeer(answer) {
  return new Promise((resolve, reject) => {
    const s = http.createServer((req, res) => {
      const code = answer(req.url);
      res.writeHead(code, { 'Content-Type': 'text/html' });
      res.end('<html><body>' + code + '</body></html>');
    });
    s.on('error', reject);
    s.listen(0, '127.0.0.2', () => resolve(s));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs a site's checks now, asking until the engine has planned them.
async function checkNow(domain) {
  for (let i = 0; ; i++) {
    try {
      return await api('POST', `/sites/${domain}/check`);
    } catch (err) {
      if (i >= 60) throw err;
      await sleep(200);
    }
  }
}

async function statusOf(domain) {
  const j = await api('GET', `/sites/${domain}`);
  return (j.site || j).status;
}

async function settle(domains) {
  const deadline = Date.now() + 30000;
  for (const d of domains) {
    while ((await statusOf(d)) === 'unknown') {
      if (Date.now() > deadline) throw new Error(`${d} never measured`);
      await sleep(250);
    }
  }
}

const SITES = [
  // domain, host, path, owner, parent
  ['alpha.test', 'web1', '/ok', true, null],
  ['www.alpha.test', 'web1', '/ok', true, 'alpha.test'],
  ['shop.alpha.test', 'web1', '/bad', true, 'alpha.test'],
  ['beta.test', 'web1', '/bad', false, null],
  ['gamma.test', 'web1', '/ok', false, null],
  ['delta.test', 'web2', '/bad', false, null],
  ['epsilon.test', 'web2', '/ok', true, null],
  ['zeta.test', 'web2', '/ok', false, null],
];

before(async () => {
  peer = await startPeer((url) => (url.startsWith('/bad') ? 503 : 200));
  wallPeer = await startPeer(() => 200);
  server = await startServe({ users: [ADMIN] });
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  await api('PUT', '/hosts/web2', { addresses: ['127.0.0.2'] });
  acme = await api('POST', '/customers', { name: 'Acme' });
  acme = acme.customer || acme;
  await api('POST', '/users', { login: VIEWER.login, password: VIEWER.password, scope: 'customer', customers: [acme.id], write: false });
  const ids = {};
  for (const [domain, host, path, owned, parent] of SITES) {
    const body = { host_name: host, check_url: `http://127.0.0.2:${peer.address().port}${path}` };
    if (owned) body.customer = acme.id;
    if (parent) {
      body.type = 'subdomain';
      body.parent_site = ids[parent];
    }
    const put = await api('PUT', `/sites/${domain}`, body);
    ids[domain] = (put.site || put).id;
  }
  await api('PUT', '/sites/wall.test', { host_name: 'web2', check_url: `http://127.0.0.2:${wallPeer.address().port}/` });
  for (const [domain] of SITES) await checkNow(domain);
  await checkNow('wall.test');
  await settle([...SITES.map((s) => s[0]), 'wall.test']);
  browser = await launch();
  page = await signedIn(browser, server.url);
  await assertClean(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  peer?.close();
  wallPeer?.close();
});

const visibleRows = () =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#tree tr.site'))
      .filter((r) => !r.classList.contains('fout'))
      .map((r) => [r.getAttribute('data-name'), r.getAttribute('data-status'), r.classList.contains('ctx')]),
  );

async function openAllBlocks() {
  await page.evaluate(() => document.querySelectorAll('details.hostblock').forEach((d) => (d.open = true)));
}

test('a status filter from the address bar, and clearing it', async () => {
  const bad = await statusOf('beta.test');
  const good = await statusOf('gamma.test');
  assert.notEqual(bad, good);
  await open(page, `/?status=${bad},${good}`);
  await openAllBlocks();
  const rows = await visibleRows();
  assert.ok(rows.length > 0);
  for (const [name, status, ctx] of rows) assert.ok(ctx || status === bad || status === good, `${name} ${status}`);
  const on = await page.$$eval('#statusbtns .fb.on', (bs) => bs.map((b) => b.getAttribute('data-v')).sort());
  assert.deepEqual(on, [bad, good].sort());
  assert.match(await page.locator('#treecount').textContent(), /clear the filter/);
  await shot(page, 'overview-filtered');
  await page.locator('#treecount a').click();
  assert.equal(await page.evaluate(() => location.search), '');
  assert.equal(await page.locator('#statusbtns .fb.on').count(), await page.locator('#statusbtns .fb').count());
  assert.equal(await page.locator('#treecount').textContent(), '');
  await assertClean(page);
});

test('a text matching only a subdomain shows it with its parent greyed', async () => {
  await open(page, '/');
  await openAllBlocks();
  await page.locator('#treefilter').fill('shop.alpha');
  const rows = await visibleRows();
  assert.deepEqual(
    rows.map((r) => [r[0], r[2]]),
    [
      ['alpha.test', true],
      ['shop.alpha.test', false],
    ],
  );
  assert.equal(await page.locator('details.hostblock[data-host="web2"]').evaluate((d) => d.classList.contains('fout')), true);
  await assertClean(page);
});

test('healthy subdomains stay folded until unfolded; a failing one always shows', async () => {
  await open(page, '/');
  await openAllBlocks();
  const shown = async () => (await visibleRows()).map((r) => r[0]);
  const www = await statusOf('www.alpha.test');
  const before = await shown();
  assert.equal(before.includes('www.alpha.test'), www !== 'ok');
  assert.ok(before.includes('shop.alpha.test'));
  await page.locator('.caret[data-parent="alpha.test"]').click();
  assert.ok((await shown()).includes('www.alpha.test'));
  await assertClean(page);
});

test('sorting by "Since" twice reverses; children stay under their parent; the owner row first', async () => {
  await open(page, '/');
  await openAllBlocks();
  await page.locator('.caret[data-parent="alpha.test"]').click();
  const th = page.locator('details.hostblock[data-host="web1"] th[data-sort="since"]');
  const order = () =>
    page.$$eval('details.hostblock[data-host="web1"] tbody', (bodies) =>
      bodies.map((b) => Array.from(b.rows).map((r) => (r.classList.contains('owner') ? 'OWNER' : r.getAttribute('data-name')))),
    );
  await th.click();
  assert.equal(await th.getAttribute('class'), 'c-since on asc');
  const asc = await order();
  await th.click();
  assert.equal(await th.getAttribute('class'), 'c-since on');
  const desc = await order();
  for (let i = 0; i < asc.length; i++) {
    assert.equal(asc[i][0], 'OWNER');
    assert.equal(desc[i][0], 'OWNER');
    const a = asc[i].indexOf('alpha.test');
    if (a >= 0) assert.deepEqual(asc[i].slice(a, a + 3), ['alpha.test', 'shop.alpha.test', 'www.alpha.test']);
  }
  // Within each owner, the principal rows run by their status-since, one way then the other.
  const since = () =>
    page.$$eval('details.hostblock[data-host="web1"] tbody', (bodies) =>
      bodies.map((b) => Array.from(b.querySelectorAll('tr.site:not(.child)')).map((r) => Number(r.getAttribute('data-sincets')))),
    );
  const descSince = await since();
  await th.click();
  const ascSince = await since();
  for (const list of ascSince) assert.deepEqual(list, [...list].sort((a, b) => a - b));
  for (const list of descSince) assert.deepEqual(list, [...list].sort((a, b) => b - a));
  assert.ok(ascSince.flat().length >= 3);
  await assertClean(page);
});

// Ticks or unticks a column in the columns menu, which opens on hover. A live refresh of the
// bar between the hover and the click closes the menu under the pointer; it is opened again.
async function setColumn(col, on) {
  for (let i = 0; ; i++) {
    await page.locator('.colsmenu summary').hover();
    try {
      await page.locator(`input[data-col="${col}"]`).setChecked(on, { timeout: 5000 });
      return;
    } catch (e) {
      if (i >= 4) throw e;
      await page.mouse.move(0, 0);
    }
  }
}

test('unticking a column hides it and stores the choice', async () => {
  await open(page, '/');
  await setColumn('addr', false);
  assert.equal(await page.locator('#tree').evaluate((t) => t.classList.contains('no-addr')), true);
  let prefs = {};
  for (let i = 0; i < 40 && prefs.col_addr !== false; i++) {
    await sleep(150);
    const r = await page.request.get(new URL('/api/v1/account', server.url).href);
    const j = await r.json();
    prefs = (j.user || j).prefs || {};
  }
  assert.equal(prefs.col_addr, false);
  await open(page, '/');
  assert.equal(await page.locator('#tree').evaluate((t) => t.classList.contains('no-addr')), true);
  await setColumn('addr', true);
  await assertClean(page);
});

test('an owner fold survives a reload', async () => {
  await open(page, '/');
  await openAllBlocks();
  const body = page.locator(`details.hostblock[data-host="web1"] tbody[data-owner="c${acme.id}"]`);
  await body.locator('.ownerfold').click();
  await sleep(1500);
  await open(page, '/');
  await openAllBlocks();
  assert.equal(await body.locator('.ownerfold').textContent(), '▸');
  assert.equal(await body.locator('tr.site.ofold').count(), await body.locator('tr.site').count());
  await body.locator('.ownerfold').click();
  await sleep(1500);
  await assertClean(page);
});

test('the wall changes when a site goes down, without a reload; no audit lines', async () => {
  await open(page, '/wall');
  await page.evaluate(() => {
    window.__same = true;
  });
  const body = await page.locator('#wallbody').innerHTML();
  assert.equal(await page.locator('#wall').getAttribute('data-stream'), '/api/v1/stream');
  await new Promise((resolve) => wallPeer.close(resolve));
  wallPeer = null;
  await checkNow('wall.test');
  await page.waitForFunction((was) => document.getElementById('wallbody').innerHTML !== was, body, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.__same), true);
  const kinds = await page.$$eval('#wall tr.ev td.mono', (tds) => tds.map((t) => t.textContent));
  assert.ok(!kinds.includes('audit') && !kinds.includes('user.login'), kinds.join(','));
  await shot(page, 'wall');
  await assertClean(page);
});

test("a customer's viewer is sent from the activity page to the wall", async () => {
  const p = await newPage(browser, server.url);
  await signIn(p, VIEWER.login, VIEWER.password);
  const r = await p.request.get(new URL('/activity', server.url).href, { maxRedirects: 0 });
  assert.equal(r.status(), 302);
  assert.equal(r.headers().location, '/wall');
  await p.context().close();
});

test('the tape reads the plan, follows the stream and lands packets', async () => {
  const p = await newPage(browser, server.url);
  await signIn(p, ADMIN.login, ADMIN.password);
  const asked = [];
  p.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname === '/api/v1/schedule' || u.pathname === '/api/v1/stream') asked.push(u.pathname + u.search);
  });
  await open(p, '/activity');
  await p.waitForFunction(() => document.querySelector('#tape canvas.strip'), null, { timeout: 5000 });
  const deadline = Date.now() + 10000;
  while (!(asked.includes('/api/v1/schedule?window=90') && asked.includes('/api/v1/stream')) && Date.now() < deadline) await sleep(100);
  assert.ok(asked.includes('/api/v1/schedule?window=90'), asked.join(' '));
  assert.ok(asked.includes('/api/v1/stream'), asked.join(' '));
  // A result lands on a packet (a planned one, or one made at the bar).
  await checkNow('gamma.test');
  await p.waitForFunction(() => document.getElementById('tape')._ktTape.packets().some((k) => k.cls), null, { timeout: 15000 });
  await shot(p, 'activity');

  // The browser's cost of the tape over a few seconds.
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('Performance.enable');
  const m0 = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await sleep(10000);
  const m1 = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const secs = m1.Timestamp - m0.Timestamp;
  console.log(
    `activity tape: ${((m1.LayoutCount - m0.LayoutCount) / secs).toFixed(1)} layouts/s, ` +
      `${((m1.RecalcStyleCount - m0.RecalcStyleCount) / secs).toFixed(1)} style recalculations/s, ` +
      `${((m1.ScriptDuration - m0.ScriptDuration) / secs).toFixed(3)} s of script per s (over ${secs.toFixed(1)} s)`,
  );
  await assertClean(p);
  await p.context().close();
});

test("folding the overview's activity section closes its stream", async () => {
  const p = await newPage(browser, server.url);
  await p.addInitScript(() => {
    const Real = window.EventSource;
    window.__streams = [];
    window.EventSource = function (url, opts) {
      const es = new Real(url, opts);
      const rec = { url: String(url), closed: false };
      window.__streams.push(rec);
      const close = es.close.bind(es);
      es.close = () => {
        rec.closed = true;
        close();
      };
      return es;
    };
  });
  await signIn(p, ADMIN.login, ADMIN.password);
  await p.waitForFunction(() => window.__streams.some((s) => s.url.endsWith('/api/v1/stream') && !s.closed), null, { timeout: 5000 });
  await p.locator('[data-fold="activity"]').click();
  await p.waitForFunction(() => window.__streams.filter((s) => s.url.endsWith('/api/v1/stream')).every((s) => s.closed), null, {
    timeout: 5000,
  });
  await p.locator('[data-fold="activity"]').click();
  await assertClean(p);
  await p.context().close();
});

test('the filter over 2,000 rows (printed)', async () => {
  await open(page, '/');
  // The served rows copied up to 2,000 under the first block's first owner.
  const rows = await page.evaluate(() => {
    const body = document.querySelector('#tree tbody[data-owner]');
    const model = body.querySelector('tr.site:not(.child)');
    let n = document.querySelectorAll('#tree tr.site').length;
    for (let i = 0; n < 2000; i++, n++) {
      const r = model.cloneNode(true);
      r.setAttribute('data-name', 'copy' + i + '.test');
      body.appendChild(r);
    }
    return document.querySelectorAll('#tree tr.site').length;
  });
  assert.equal(rows, 2000);
  const times = await page.evaluate(() => {
    const box = document.getElementById('treefilter');
    const text = 'copy1234.test';
    const out = [];
    box.value = '';
    for (let i = 0; i < 20; i++) {
      box.value = text.slice(0, (i % text.length) + 1);
      const t0 = performance.now();
      box.dispatchEvent(new Event('input', { bubbles: true }));
      out.push(performance.now() - t0);
    }
    return out.sort((a, b) => a - b);
  });
  console.log(`tree filter over 2000 rows: median ${times[10].toFixed(1)} ms per keystroke (target <= 50 ms)`);
});

test('chips landing close together: a label that would reach the next chip is left out, its chip keeps its tooltip', async () => {
  const p = await newPage(browser, server.url);
  await signIn(p, ADMIN.login, ADMIN.password);
  await open(p, '/');
  await p.waitForFunction(() => document.querySelector('#tape canvas.strip') && document.getElementById('tape')._ktTape);
  // Six checks of the host lane due 0.3 s apart, right of the bar, and a belt that stands still
  // to be pointed at.
  await p.evaluate(() => {
    KT.live.set('', true, '');
    const t = document.getElementById('tape')._ktTape;
    const at = Date.now() + 3000;
    for (let i = 0; i < 6; i++) {
      t.offer({ at: new Date(at + i * 300).toISOString(), target: 990001 + i, kind: 'ping', name: `machine${i} ping` });
    }
  });
  await p.waitForFunction(() => {
    const t = document.getElementById('tape')._ktTape;
    const k = t.packets().find((c) => c.target > 990000);
    const x = t.place(k).x;
    return new Promise((r) => setTimeout(() => r(t.place(k).x === x), 250));
  });
  // The rows our chips are in, with every chip of them: the service's own checks run all the
  // while, and one of theirs due after ours in the same row takes the last place.
  const rows = await p.evaluate(() => {
    const t = document.getElementById('tape')._ktTape;
    const ours = new Set(t.packets().filter((k) => k.target > 990000).map((k) => `${k.lane}:${k.line}`));
    const out = {};
    for (const k of t.packets()) {
      const row = `${k.lane}:${k.line}`;
      if (ours.has(row)) (out[row] ||= []).push({ name: k.name, mine: k.target > 990000, bare: k.bare, w: k.w, ...t.place(k) });
    }
    return Object.values(out).map((r) => r.sort((a, b) => a.x - b.x));
  });
  assert.equal(rows.flat().filter((c) => c.mine).length, 6);
  assert.ok(rows.flat().some((c) => c.mine && c.bare), JSON.stringify(rows));
  for (const row of rows) {
    // A labelled chip of ours ends before the next chip of its row begins; a chip in the last
    // place keeps its label (two chips due at once share a place, and one of them is bare).
    row.forEach((c, i) => {
      if (c.mine && !c.bare && i + 1 < row.length) assert.ok(c.x + c.w <= row[i + 1].x, JSON.stringify(row));
    });
    const last = row[row.length - 1].x;
    assert.ok(row.some((c) => c.x === last && !c.bare), JSON.stringify(row));
  }
  // Pointing at a chip without a label shows its name.
  const bare = rows.flat().find((c) => c.mine && c.bare);
  const box = await p.locator('#tape').boundingBox();
  await p.mouse.move(box.x + bare.x + 4, box.y + bare.y + 6);
  await p.waitForFunction((name) => document.getElementById('tape').title.startsWith(name), bare.name);
  await shot(p, 'tape-crowded');
  await assertClean(p);
  await p.context().close();
});

test('names are shortened and kinds find their lanes', async () => {
  const rows = await page.evaluate(() => {
    const names = ['example.com DNS', 'example.com certificate', 'a.test registration', 'shop sitemap', 'web1 ping', 'home cold/warm', 'x → https://y/z', 'DNS', 'plain'];
    const kinds = ['ping', 'port', 'mysql', 'http', 'sitemap', 'tls', 'rdap', 'dns', 'smtp'];
    return {
      names: names.map((n) => KT.tapeName(n)),
      full: kinds.map((k) => KT.tapeLane(k, true)),
      home: kinds.map((k) => KT.tapeLane(k, false)),
    };
  });
  assert.deepEqual(rows.names, ['example.com', 'example.com', 'a.test', 'shop', 'web1', 'home', 'x →', 'DNS', 'plain']);
  assert.deepEqual(rows.full, [0, 1, 2, 3, 4, 5, 6, 7, 0]);
  assert.deepEqual(rows.home, [0, 0, 0, 1, 1, 2, 2, 3, 0]);
});
