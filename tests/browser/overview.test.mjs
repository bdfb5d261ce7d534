// The overview in a real browser: two machines with their sites render clean, a reader sees
// no "+ Add", a tag holding markup shows as text, and a site whose peer stops changes its row
// in place through the tree's row diff, without a reload.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, newPage, open, shot, signIn, signedIn, startServe } from './support/index.mjs';

const READER = { login: 'reader', password: 'correct horse 9' };

let server;
let browser;
let page;
let peer;

const api = (method, address, body) => server.api(method, address, body);

// A small web server on 127.0.0.2 standing in for a customer's site.
function startPeer() {
  return new Promise((resolve, reject) => {
    const s = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<html><body>shop</body></html>');
    });
    s.on('error', reject);
    s.listen(0, '127.0.0.2', () => resolve(s));
  });
}

before(async () => {
  peer = await startPeer();
  server = await startServe({ users: [ADMIN] });
  await api('POST', '/users', { login: READER.login, password: READER.password, scope: 'global', write: false });
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  await api('PUT', '/hosts/web2', {});
  await api('PUT', '/sites/shop.test', {
    host_name: 'web1',
    tags: ['<b>bold</b>'],
    check_url: `http://127.0.0.2:${peer.address().port}/`,
  });
  await api('PUT', '/sites/blog.test', { host_name: 'web1' });
  await api('PUT', '/sites/docs.test', { host_name: 'web2' });
  browser = await launch();
  page = await signedIn(browser, server.url);
  await assertClean(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  peer?.close();
});

test('two machines with their sites render clean', async () => {
  await open(page, '/');
  assert.equal(await page.title(), 'Overview — Kestrane');
  const tree = page.locator('#tree');
  assert.equal(await tree.getAttribute('data-live-region'), 'tree');
  assert.equal(await tree.getAttribute('data-n'), '3');
  assert.match(await tree.getAttribute('data-cursor'), /^\d+$/);
  assert.equal(await page.locator('details.hostblock').count(), 2);
  assert.equal(await page.locator('details.hostblock[open]').count(), 0);
  await page.locator('details.hostblock[data-host="web1"] > summary').click();
  await assert.doesNotReject(page.locator('tr.site[data-name="shop.test"]').waitFor());
  assert.ok(await page.getByRole('heading', { name: /Customers' sites/ }).isVisible());
  await assertClean(page);
  await shot(page, 'overview');
});

test('a tag holding markup shows as text', async () => {
  await open(page, '/');
  const badge = page.locator('tr.site[data-name="shop.test"] .tag.badge');
  assert.equal(await badge.textContent(), '<b>bold</b>');
  assert.equal(await page.locator('tr.site[data-name="shop.test"] b', { hasText: 'bold' }).count(), 0);
  await assertClean(page);
});

test('a reader sees no "+ Add"', async () => {
  const p = await newPage(browser, server.url);
  await signIn(p, READER.login, READER.password);
  assert.equal(await p.locator('details.addmenu').count(), 0);
  assert.equal(await p.getByText('+ Add', { exact: true }).count(), 0);
  await assertClean(p);
  await p.context().close();
});

test('a site whose peer stops changes its row without a reload', async () => {
  await open(page, '/');
  await page.locator('details.hostblock[data-host="web1"] > summary').click();
  const row = () => page.locator('tr.site[data-name="shop.test"]');
  // The site's checks are planned shortly after it was put, and a busy engine may take a while
  // to look and settle: ask again until the site's status moves away from what it was.
  const statusOf = async () => (await api('GET', '/sites/shop.test')).site.status;
  const until = async (done) => {
    for (let i = 0; i < 40 && !(await done()); i++) {
      try {
        await api('POST', '/sites/shop.test/check');
      } catch {
        // not planned yet
      }
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  const diffs = [];
  page.on('response', (res) => {
    const req = res.request();
    if (new URL(res.url()).searchParams.has('cursor') && req.headers()['x-live-regions'] === 'tree') {
      diffs.push(res.headers()['content-type']);
    }
  });
  await page.evaluate(() => {
    window.__marker = 'same document';
  });
  await until(async () => (await statusOf()) !== 'unknown');
  await page.waitForFunction(
    () => document.querySelector('tr.site[data-name="shop.test"]')?.getAttribute('data-status') !== 'unknown',
    null,
    { timeout: 20000 },
  );
  const before = await row().getAttribute('data-status');
  await new Promise((resolve) => peer.close(resolve));
  peer = null;
  await until(async () => (await statusOf()) !== before);
  await page.waitForFunction(
    (was) => document.querySelector('tr.site[data-name="shop.test"]')?.getAttribute('data-status') !== was,
    before,
    { timeout: 20000 },
  );
  assert.equal(await page.evaluate(() => window.__marker), 'same document');
  assert.ok(diffs.length > 0, 'the tree asked for its changed rows');
  assert.ok(diffs.every((t) => t === 'application/json; charset=utf-8'), diffs.join(', '));
  await assertClean(page);
});
