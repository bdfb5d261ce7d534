// The history pages in a real browser: each renders with no script error and no failed
// request, the audit log lists the sign-in, and an incident that does not exist is the plain
// 404. Then a real check against a small web server on 127.0.0.2: stopping that server shows
// the new incident in the live list without a reload, the incident page acknowledges it, and
// its results pager swaps its own region and holds it while the page refreshes around it.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, navigate, open, shot, signedIn, startServe, until as waitUntil } from './support/index.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await startServe();
  browser = await launch();
  page = await signedIn(browser, server.url);
  await assertClean(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (web?.listening) await stopWeb();
});

// The watched web server: answers every request "ok" until stopped. Connections kept alive
// are cut too, so the next check finds nothing listening.
let web;
let hits = 0;
function startWeb() {
  web = http.createServer((req, res) => {
    hits++;
    res.end('ok');
  });
  return new Promise((resolve, reject) => {
    web.once('error', reject);
    web.listen(0, '127.0.0.2', () => resolve(web.address().port));
  });
}
function stopWeb() {
  const closed = new Promise((resolve) => web.close(resolve));
  web.closeAllConnections();
  return closed;
}

const api = (method, address, body) => server.api(method, address, body);

const until = (what, probe, ms = 90_000) => waitUntil(what, probe, ms);

// Set by the live-list test: the watching monitor and the incident the stopped server opened.
let monitorID;
let targetID;
let incidentID;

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

test('stopping the watched server shows the incident in the live list without a reload', async () => {
  const port = await startWeb();
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'], preset: false });
  const site = await api('PUT', '/sites/a.test', { host_name: 'web1', preset: false });
  const siteID = (site.site ?? site).id;
  assert.ok(siteID > 0, JSON.stringify(site));
  const made = await api('POST', '/monitors', {
    name: 'a.test web',
    site: siteID,
    interval: 20,
    target: { kind: 'http', params: { url: `http://127.0.0.2:${port}/` } },
  });
  monitorID = made.monitor.id;
  targetID = made.monitor.target;
  await until('the check to reach the server', () => hits >= 1);

  await open(page, '/history');
  await page.evaluate(() => (window.stillHere = true));
  await stopWeb();
  // The failure is found now rather than at the next run.
  await api('POST', `/monitors/${monitorID}/check`);
  const row = page.locator('[data-live-region="incidents"] tr.inc.open').filter({ has: page.locator('a[href="/sites/a.test"]') });
  await row.waitFor({ timeout: 90_000 });
  assert.equal(await page.evaluate(() => window.stillHere), true, 'the page was reloaded');
  incidentID = Number((await row.locator('a[href^="/incidents/"]').first().getAttribute('href')).split('/').pop());
  assert.ok(incidentID > 0);
  await assertClean(page);
  await shot(page, 'history-open-incident');
});

test('acknowledging from the incident page shows the acknowledgement after the reload', async () => {
  assert.ok(incidentID, 'needs the incident of the live-list test');
  await open(page, `/incidents/${incidentID}`);
  const form = page.locator('[data-live-region="incident-head"] form.ackform');
  assert.equal(await form.getAttribute('data-url'), `/api/v1/incidents/${incidentID}/ack`);
  await form.locator('input[name="note"]').fill('restarting <the> web server');
  const sent = page.waitForRequest((q) => q.url().endsWith(`/api/v1/incidents/${incidentID}/ack`));
  await navigate(page, () => form.getByRole('button', { name: 'Acknowledge' }).click());
  const q = await sent;
  assert.equal(q.method(), 'POST');
  assert.deepEqual(JSON.parse(q.postData()), { note: 'restarting <the> web server' });
  const box = page.locator('[data-live-region="incident-head"] .ackbox');
  await box.waitFor();
  assert.match(await box.innerText(), new RegExp(`^Acknowledged by ${ADMIN.login} .*: restarting <the> web server$`));
  assert.equal(await page.locator('form.ackform').count(), 0);
  await assertClean(page);
  await shot(page, 'incident');
});

test('the results pager swaps only its region and holds it through the live refresh', async () => {
  assert.ok(incidentID, 'needs the incident of the live-list test');
  const results = page.locator('[data-live-region="incident-results"]');
  const older = results.locator('nav.pager a[data-pg]:not([data-pg=""])');
  // More than a page of results (25): runs asked for one after the other, each writing one
  // when it is not folded into a run already under way.
  await until('more than a page of results', async () => {
    await api('POST', `/monitors/${monitorID}/check`);
    const { results: rows } = await api('GET', `/targets/${targetID}/results?since=-1h&limit=100`);
    return rows.length > 30;
  });
  await until('a full page of results', async () => {
    await open(page, `/incidents/${incidentID}`);
    return (await older.count()) > 0;
  });
  const firstRow = async () => results.locator('tr').first().innerText();
  const newest = await firstRow();
  const address = page.url();
  await page.evaluate(() => {
    window.stillHere = true;
    document.querySelector('[data-live-region="incident-head"]').marked = true;
  });

  const asked = page.waitForRequest((q) => q.url().includes('pg.results='));
  await older.click();
  const q = await asked;
  assert.equal(q.headers()['x-live-regions'], 'incident-results');
  await results.locator('nav.pager a[data-pg=""]').waitFor();
  assert.notEqual(await firstRow(), newest);
  const paged = await firstRow();
  assert.equal(page.url(), address);
  assert.deepEqual(
    await page.evaluate(() => [window.stillHere, document.querySelector('[data-live-region="incident-head"]').marked]),
    [true, true],
  );

  // New results keep arriving, so each refresh swaps the region that encloses the results
  // (once the clicked link no longer holds the focus): the paged list stays where it was.
  await page.evaluate(() => document.activeElement?.blur());
  const swapped = page.evaluate(
    () =>
      new Promise((resolve) =>
        document.addEventListener('kt:swapped', (e) => {
          if (e.detail.name === 'incident-detail') resolve();
        }),
      ),
  );
  await until('the enclosing region to be swapped', async () => {
    await page.evaluate(() => KT.refreshIn(document, location.href, true));
    return Promise.race([swapped.then(() => true), new Promise((r) => setTimeout(() => r(false), 1000))]);
  });
  assert.equal(await firstRow(), paged);
  assert.equal(await results.locator('nav.pager a[data-pg=""]').count(), 1);

  await results.locator('nav.pager a[data-pg=""]').click();
  await until('the newest page back', async () => (await results.locator('nav.pager a[data-pg=""]').count()) === 0);
  await assertClean(page);
});
