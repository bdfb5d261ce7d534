// The alerting settings and access pages in Chromium against the real service: the channel
// form's name suggestion, a webhook channel made there and tested to a receiver, a customer
// subscribing from "My alerts", a token minted once, and a sign-in link that opens a fresh
// browser as its account, once.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, navigate, newPage, open, shot, signIn, signedIn, startServe } from './support/index.mjs';

let server;
let browser;
let page;
let receiver;
const hooks = [];

// The JSON API with the service's token.
const api = (method, address, body) => server.api(method, address, body);

before(async () => {
  receiver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      hooks.push({ path: req.url, body });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
    });
  });
  await new Promise((r) => receiver.listen(0, '127.0.0.2', r));
  server = await startServe();
  // The receiver's address is a fleet machine's: deliveries may go there.
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  browser = await launch();
  page = await signedIn(browser, server.url, ADMIN, { next: '/channels', status: 200 });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await new Promise((r) => (receiver ? receiver.close(r) : r()));
});

test('the alerting page, and a webhook channel made on the form gets its test', async () => {
  await open(page, '/channels');
  await assert.doesNotReject(page.getByText('Nothing departs from the default.').waitFor());
  await shot(page, 'channels');

  await open(page, '/channels/new');
  const name = page.locator('#chanform input[name="name"]');
  const kind = page.locator('#chanform select[name="kind"]');
  assert.equal(await name.getAttribute('placeholder'), 'Discord');
  await kind.selectOption('ntfy');
  assert.equal(await name.getAttribute('placeholder'), 'Ntfy');
  await kind.selectOption('email');
  assert.equal(await name.getAttribute('placeholder'), 'Email');
  assert.equal(await name.inputValue(), '', 'the suggestion never fills the field');
  await shot(page, 'channel-new');

  await kind.selectOption('webhook');
  await name.fill('hook');
  const port = receiver.address().port;
  await page.locator('input[name="config.url"]').fill(`http://127.0.0.2:${port}/w4b`);
  const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/channels/hook'));
  await navigate(page, () => page.getByRole('button', { name: 'Save' }).click());
  const body = JSON.parse((await sent).postData());
  assert.deepEqual(body.config, { url: `http://127.0.0.2:${port}/w4b` });
  assert.equal(body.kind, 'webhook');
  assert.equal('name' in body, false, 'the name travels in the address');
  assert.equal(new URL(page.url()).pathname, '/channels');
  // The page never shows the channel's address.
  assert.equal((await page.content()).includes('/w4b'), false);

  await page.locator('tr', { hasText: 'hook' }).getByRole('button', { name: 'Send a test' }).click();
  await assert.doesNotReject(page.getByText('test sent').waitFor());
  for (let i = 0; i < 100 && !hooks.length; i++) await page.waitForTimeout(100);
  assert.equal(hooks.length, 1);
  assert.equal(hooks[0].path, '/w4b');
  await assertClean(page);
});

test('a customer subscribes to a site from My alerts', async () => {
  const acme = (await api('POST', '/customers', { name: 'Acme' })).customer;
  await api('PUT', '/sites/shop.acme.test', { customer: acme.id });
  await api('POST', '/users', {
    login: 'cust',
    password: 'customer pass 9',
    email: 'cust@acme.test',
    scope: 'customer',
    customers: [acme.id],
  });
  const other = await newPage(browser, server.url);
  await signIn(other, 'cust', 'customer pass 9', { next: '/channels', status: 200 });
  await assert.doesNotReject(other.getByRole('heading', { name: 'My alerts' }).waitFor());
  await assert.doesNotReject(other.getByText('Nothing yet: you are told nothing.').waitFor());
  const form = other.locator('form[data-url="/api/v1/subscriptions"]');
  await form.locator('select[name="subject_kind"]').selectOption('site');
  await form.locator('input[name="site"]').fill('shop.acme.test');
  await form.locator('select[name="min_severity"]').selectOption('down');
  const reloaded = other.waitForEvent('load');
  await form.getByRole('button', { name: 'Subscribe' }).click();
  await reloaded;
  const row = other.locator('[data-live-region="my-subscriptions"] tr', { hasText: 'shop.acme.test' });
  await assert.doesNotReject(row.waitFor());
  assert.match(await row.textContent(), /my email \(cust@acme\.test\)\s*outages only/);
  await shot(other, 'myalerts');
  await assertClean(other);
  await other.context().close();
});

test('a token minted on the access page shows its secret once', async () => {
  await open(page, '/access/tokens');
  await page.getByText('Mint a token').click();
  const form = page.locator('form[data-url="/api/v1/tokens"]');
  await form.locator('input[name="label"]').fill('client area');
  let shown = '';
  page.once('dialog', (d) => {
    shown = d.defaultValue();
    d.accept();
  });
  const reloaded = page.waitForEvent('load');
  await form.getByRole('button', { name: 'Mint' }).click();
  await reloaded;
  assert.match(shown, /^kt_/);
  const html = await page.content();
  assert.equal(html.includes(shown), false, 'the secret is never on the page');
  assert.ok(html.includes('client area'));
  await shot(page, 'access-tokens');
  await assertClean(page);
});

test('a sign-in link opens a fresh browser as the account, once', async () => {
  await open(page, '/access');
  await shot(page, 'access');
  await navigate(page, () => page.getByRole('link', { name: 'cust' }).click());
  // An owner account: only the owners' pick list shows, with its owner ticked.
  assert.equal(await page.locator('.picklist[data-for="host"]').isHidden(), true);
  assert.equal(await page.locator('input[name="hosts"]:checked').count(), 0);
  assert.equal(await page.locator('.picklist[data-for="customer"] input:checked').count(), 1);
  await shot(page, 'user');
  await navigate(page, () => page.getByRole('button', { name: 'Make a sign-in link' }).click());
  const link = await page.locator('a.mono').getAttribute('href');
  assert.match(link, /\/login\?as=[A-Za-z0-9_-]{24}$/);
  await assertClean(page);

  const fresh = await newPage(browser, server.url);
  const path = link.slice(link.indexOf('/login'));
  const res = await fresh.request.get(`${server.url}${path}`, { maxRedirects: 0 });
  assert.equal(res.status(), 302);
  assert.equal(res.headers().location, '/');
  await open(fresh, '/channels');
  await assert.doesNotReject(fresh.getByRole('heading', { name: 'My alerts' }).waitFor());
  const again = await fresh.request.get(`${server.url}${path}`, { maxRedirects: 0 });
  assert.ok((await again.text()).includes('This sign-in link is spent or expired.'));
  await assertClean(fresh);
  await fresh.context().close();
});

test('a cookie write without X-Requested-With is refused', async () => {
  const req = page.context().request;
  const bare = await req.put(`${server.url}/api/v1/channels/hook`, { data: { enabled: false } });
  assert.ok(bare.status() >= 400 && bare.status() < 500, `answered ${bare.status()}`);
  const marked = await req.put(`${server.url}/api/v1/channels/hook`, {
    data: { enabled: false },
    headers: { 'X-Requested-With': 'fetch' },
  });
  assert.equal(marked.status(), 200, await marked.text());
});
