// The public sign-in pages beside the sign-in form, in a real browser: asking for a new
// password (first on a server without mail, then with a relay on loopback), the mailed link's
// form, and the DNS history page the person lands near once signed in.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, navigate, newPage, open, shot, startServe, startSink } from './support/index.mjs';

let server;
let sink;
let browser;
let page;

const api = (method, address, body) => server.api(method, address, body);

before(async () => {
  server = await startServe();
  sink = await startSink();
  browser = await launch();
  page = await newPage(browser, server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sink?.close();
});

test('without mail the forgotten-password form says so and cannot be sent', async () => {
  await open(page, '/login/forgot');
  assert.equal(await page.title(), 'Forgotten password — Kestrane');
  await assert.doesNotReject(page.getByText('This server sends no mail yet').waitFor());
  assert.ok(await page.getByRole('button', { name: 'Send me a link' }).isDisabled());
  await assertClean(page);
  await shot(page, 'forgot-no-mail');
});

test('a mailed link opens the new-password form, which signs the person in', async () => {
  await api('PUT', '/settings', {
    'mail.smtp': `127.0.0.2:${sink.port}`,
    'mail.from': 'kestrane@example.test',
    public_url: server.url,
  });
  const users = await api('GET', '/users');
  const list = Array.isArray(users) ? users : users.users;
  const admin = list.find((u) => u.login === ADMIN.login);
  await api('PUT', `/users/${admin.id}`, { email: 'admin@example.test' });

  await open(page, '/login/forgot');
  await page.locator('input[name="who"]').fill('Admin');
  await navigate(page, () => page.getByRole('button', { name: 'Send me a link' }).click());
  await assert.doesNotReject(page.getByText('a link to choose a new password is on its way').waitFor());
  await assertClean(page);
  await shot(page, 'forgot-sent');

  const mail = await sink.nth(1);
  const link = /(\S+\/login\/reset\?token=[A-Za-z0-9_-]{24})\r?\n/.exec(mail);
  assert.ok(link, mail);
  assert.ok(link[1].startsWith(`${server.url}/login/reset?token=`), link[1]);

  await open(page, link[1]);
  await assert.doesNotReject(page.getByText(`${ADMIN.login} · choose a new password`).waitFor());
  await assertClean(page);
  await shot(page, 'reset-form');

  await page.locator('input[name="password"]').fill('eight888');
  const landed = await navigate(page, () => page.getByRole('button', { name: 'Save and sign in' }).click());
  assert.equal(new URL(landed.url()).pathname, '/');
  await assertClean(page);
});

test('the DNS history page of a site renders clean', async () => {
  // No preset: the site gets no checks, so nothing leaves the machine.
  await api('PUT', '/sites/example.test', { preset: false });
  await open(page, '/sites/example.test/dns');
  assert.equal(await page.title(), 'example.test — DNS history — Kestrane');
  await assert.doesNotReject(page.getByText('No DNS check has written this name down yet.').waitFor());
  await page.locator('input[name="at"]').fill('2026-03-09T14:05');
  const shown = await navigate(page, () => page.getByRole('button', { name: 'Show' }).click());
  assert.equal(new URL(shown.url()).searchParams.get('at'), '2026-03-09T14:05');
  await assert.doesNotReject(page.getByRole('link', { name: 'now', exact: true }).waitFor());
  await assertClean(page);
  await shot(page, 'dnshistory');
});
