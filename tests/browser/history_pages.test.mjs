// The history pages in a real browser: each renders with no script error and no failed
// request, the audit log lists the sign-in, and an incident that does not exist is the plain
// 404. The live refresh and the pager's swap are the page runtime's; these checks hold
// against the server-rendered page alone.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, newPage, open, shot, signIn, startServe } from './support/index.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await startServe();
  browser = await launch();
  page = await newPage(browser, server.url);
  await signIn(page, ADMIN.login, ADMIN.password);
  await assertClean(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the incident history renders clean with its live region and tabs', async () => {
  await open(page, '/history');
  assert.equal(await page.title(), 'History — Kestrane');
  await assert.doesNotReject(page.locator('[data-live-region="incidents"]').getByText('No incident.').waitFor());
  for (const [name, href] of [
    ['Incidents', '/history'],
    ['Changes', '/history/changes'],
    ['Alerts sent', '/history/alerts'],
  ]) {
    assert.equal(await page.locator('nav.tabs').getByRole('link', { name, exact: true }).getAttribute('href'), href);
  }
  await assertClean(page);
  await shot(page, 'history');
});

test('the change history and the alerts sent render clean', async () => {
  await open(page, '/history/changes');
  await assert.doesNotReject(page.locator('[data-live-region="events"]').waitFor());
  await assertClean(page);
  await shot(page, 'history-changes');
  await open(page, '/history/alerts');
  await assert.doesNotReject(page.getByText('Nothing sent yet.').waitFor());
  await assertClean(page);
});

test('the audit log shows the sign-in with who did it', async () => {
  await open(page, '/settings/audit');
  const row = page.locator('tr.ev').first();
  await assert.doesNotReject(row.waitFor());
  assert.match(await row.innerText(), new RegExp(ADMIN.login));
  await assertClean(page);
  await shot(page, 'audit');
});

test('an incident that does not exist is the plain 404', async () => {
  // Read through the page's own session without navigating: a document that fails to load
  // leaves a console line the harness cannot tie to its answer.
  for (const address of ['/incidents/999', '/incidents/4x']) {
    const r = await page.request.get(new URL(address, server.url).href, { maxRedirects: 0 });
    assert.equal(r.status(), 404, address);
    assert.equal((await r.text()).trim(), '404 page not found');
  }
});
