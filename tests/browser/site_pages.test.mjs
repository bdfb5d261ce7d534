// The site and monitor pages in a real browser, over a service whose inventory is made through
// the API: each renders with no script error and no failed request, "Check now" and the
// thresholds form go through the API, and the alerting block's form composes its own request
// (recorded on a fixture page, then sent for real).
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { ADMIN, assertClean, fixture, launch, navigate, newPage, open, shot, signIn, signedIn, startServe } from './support/index.mjs';

let server;
let browser;
let page;
let site;
let web;

const api = (method, address, body) => server.api(method, address, body);

const settled = (p) => p.evaluate(() => new Promise((r) => setTimeout(r, 0)));

before(async () => {
  server = await startServe();
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  await api('PUT', '/sites/a.test', { host_name: 'web1' });
  site = (await api('GET', '/sites/a.test')).site;
  web = (await api('POST', '/monitors', { name: 'web', site: site.id, target: { kind: 'http', params: { url: 'http://127.0.0.2:9/x' } } })).monitor;
  await api('POST', '/channels', { kind: 'webhook', name: 'ops hook', config: { url: 'http://127.0.0.1:9/hook' } }).catch(() => null);
  browser = await launch();
  page = await signedIn(browser, server.url);
  await assertClean(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('the site page', () => {
  test('renders clean with its cards and live regions', async () => {
    await open(page, '/sites/a.test');
    assert.equal(await page.title(), 'a.test — Kestrane');
    for (const region of ['site-head', 'site-state']) {
      assert.equal(await page.locator(`[data-live-region="${region}"]`).count(), 1, region);
    }
    for (const label of ['availability 24 h', 'availability 30 days', 'response', 'server wait', 'certificate']) {
      await assert.doesNotReject(page.locator('.cards .card').getByText(label, { exact: true }).first().waitFor());
    }
    await assertClean(page);
    await shot(page, 'site');
  });

  test('saving the alerting block with "nowhere" stores the rule', async () => {
    await open(page, '/sites/a.test');
    await page.locator('details.alerting > summary').click();
    await page.locator('form.alertform input[name="where"][value="none"]').check();
    await navigate(page, () => page.locator('form.alertform button[type="submit"]').click());
    const rules = await api('GET', '/alerting');
    const text = JSON.stringify(rules);
    assert.match(text, /"channels":\[\]/);
    assert.ok(await page.locator('form.alertform input[name="where"][value="none"]').isChecked());
    await assertClean(page);
    // Back to inheriting removes it again.
    await page.locator('details.alerting > summary').click();
    await navigate(page, () => page.locator('form.alertform [data-clear]').click());
    assert.ok(await page.locator('form.alertform input[name="where"][value="inherit"]').isChecked());
    await assertClean(page);
  });

  test('the head turns down without a reload when the site stops answering', async () => {
    // The site's web server: answers until it is closed.
    const web = http.createServer((req, res) => res.end('ok'));
    await new Promise((resolve) => web.listen(0, '127.0.0.2', resolve));
    await api('PUT', '/sites/b.test', { host_name: 'web1' });
    await api('PUT', '/sites/b.test/check-url', { url: `http://127.0.0.2:${web.address().port}/` });
    const statusOf = async () => (await api('GET', '/sites/b.test')).site.status;
    const until = async (done) => {
      for (let i = 0; i < 30 && !(await done()); i++) {
        await api('POST', '/sites/b.test/check');
        await new Promise((r) => setTimeout(r, 1000));
      }
    };
    await until(async () => !['unknown', 'down'].includes(await statusOf()));
    await open(page, '/sites/b.test');
    const head = page.locator('[data-live-region="site-head"]');
    assert.notEqual(await head.locator('h1 .tag').first().innerText(), 'down');
    await page.evaluate(() => (window.__stayed = true));
    web.closeAllConnections();
    await new Promise((resolve) => web.close(resolve));
    await until(async () => (await statusOf()) === 'down');
    await assert.doesNotReject(head.locator('h1 .tag.down').first().waitFor({ timeout: 15000 }));
    assert.equal(await page.evaluate(() => window.__stayed), true);
    await assertClean(page);
  });

  test('a cookie write needs the script header', async () => {
    const bare = await page.request.post(new URL(`/api/v1/monitors/${web.id}/check`, server.url).href, { maxRedirects: 0 });
    assert.ok(bare.status() >= 400, `answered ${bare.status()}`);
    const sent = await page.request.post(new URL(`/api/v1/monitors/${web.id}/check`, server.url).href, {
      headers: { 'X-Requested-With': 'fetch' },
    });
    assert.ok(sent.ok(), `answered ${sent.status()}`);
  });
});

describe('the monitor page', () => {
  test('renders clean; "Check now" and the thresholds form go through the API', async () => {
    await open(page, `/monitors/${web.id}`);
    assert.equal(await page.title(), 'web — Kestrane');
    await assert.doesNotReject(page.getByRole('heading', { name: 'Last results' }).waitFor());
    await navigate(page, () => page.getByRole('button', { name: 'Check now' }).click());
    await page.locator('form.thresholds input[name="thresholds.failures"]').fill('4');
    await navigate(page, () => page.locator('form.thresholds button[type="submit"]').click());
    const stored = (await api('GET', `/monitors/${web.id}`)).monitor;
    assert.equal(stored.thresholds.failures, 4);
    assert.equal(await page.locator('form.thresholds input[name="thresholds.failures"]').inputValue(), '4');
    await assertClean(page);
    await shot(page, 'monitor');
  });
});

test('an emptied threshold goes back to the policy', async () => {
  const host = (await api('GET', '/hosts/web1')).host;
  const load = (await api('POST', '/monitors', { name: 'load', host: host.id, target: { kind: 'load', params: { host: 'web1' } } })).monitor;
  await open(page, `/monitors/${load.id}`);
  const warn = page.locator('form.thresholds input[name="thresholds.load_warn"]');
  await warn.fill('0.7');
  await navigate(page, () => page.locator('form.thresholds button[type="submit"]').click());
  assert.equal((await api('GET', `/monitors/${load.id}`)).monitor.thresholds.load_warn, 0.7);
  // Thresholds merge key by key: an emptied field must be sent (as zero, which reads as unset),
  // not left out, or the old value stays.
  await warn.fill('');
  await navigate(page, () => page.locator('form.thresholds button[type="submit"]').click());
  assert.equal((await api('GET', `/monitors/${load.id}`)).monitor.thresholds.load_warn, 0);
  assert.equal(await warn.inputValue(), '');
  await assertClean(page);
});

describe('the alerting form', () => {
  const form = (where, channels) => `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="/static/style.css?v=t"></head><body data-prefs="{}">
<main><form class="alertform inline" data-scope="site" data-ref="a b/c.test">
<select name="importance.all"><option value="">follow</option><option value="2">2</option><option value="-1">-1</option></select>
<select name="importance.site"><option value="">follow</option><option value="-1">-1</option></select>
${['inherit', 'these', 'none'].map((w) => `<label><input type="radio" name="where" value="${w}"${w === where ? ' checked' : ''}> ${w}</label>`).join('')}
<div class="alertch">${channels.map((c) => `<label class="check"><input type="checkbox" name="ch" value="${c}"> ch ${c}</label>`).join('')}</div>
<button type="submit">Save</button> <button type="button" data-clear>Back to inheriting</button>
</form></main>
<script src="/static/core.js?v=t" defer></script><script src="/static/app.js?v=t" defer></script><script src="/static/alerting.js?v=t" defer></script></body></html>`;

  const sent = [];
  let p;
  before(async () => {
    p = await newPage(browser, server.url);
    await signIn(p, ADMIN.login, ADMIN.password);
    await p.route('**/api/v1/alerting/**', (route) => {
      const req = route.request();
      sent.push({ method: req.method(), path: new URL(req.url()).pathname, body: req.postData() === null ? null : JSON.parse(req.postData()) });
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    });
    // The page reloads after a save; the fixture answers again.
  });

  // Clicks `control` and waits for the toast, then for the reload the page makes after it: a
  // test that ended before it would have the reload abort the next test's first navigation.
  async function saved(control, said) {
    const reloaded = p.waitForNavigation({ waitUntil: 'load' });
    await p.locator(control).click();
    await p.waitForFunction((s) => document.querySelector('#toast') && document.querySelector('#toast').textContent.includes(s), said);
    await reloaded;
  }

  async function load(where, channels = [3, 5]) {
    await fixture(p, '/fixture/alerting', form(where, channels));
    await open(p, '/fixture/alerting');
    await p.waitForFunction(() => window.KT && document.readyState === 'complete');
    await settled(p);
  }

  test('follow everything and inherit sends two nulls to the encoded address', async () => {
    await load('inherit');
    assert.ok(await p.locator('input[name="ch"][value="3"]').isDisabled());
    sent.length = 0;
    await saved('button[type="submit"]', 'Saved');
    assert.deepEqual(sent, [{ method: 'PUT', path: '/api/v1/alerting/site/a%20b%2Fc.test', body: { importance: null, channels: null } }]);
  });

  test('nowhere sends an empty list; the shifts go as integers', async () => {
    await load('none');
    await p.locator('select[name="importance.site"]').selectOption('-1');
    sent.length = 0;
    await saved('button[type="submit"]', 'Saved');
    assert.deepEqual(sent[0].body, { importance: { site: -1 }, channels: [] });
  });

  test('ticking a channel while nowhere chooses only these channels', async () => {
    await load('none');
    assert.ok(await p.locator('input[name="ch"][value="5"]').isDisabled());
    // A person clicks the greyed line; the harness holds a label of a disabled box as not
    // clickable, so the click is forced onto the same point.
    await p.locator('.alertch label').filter({ hasText: 'ch 5' }).click({ force: true });
    assert.ok(await p.locator('input[name="where"][value="these"]').isChecked());
    assert.ok(await p.locator('input[name="ch"][value="5"]').isChecked());
    assert.ok(!(await p.locator('input[name="ch"][value="3"]').isDisabled()));
    sent.length = 0;
    await saved('button[type="submit"]', 'Saved');
    assert.deepEqual(sent[0].body, { importance: null, channels: [5] });
  });

  test('back to inheriting deletes the rule', async () => {
    await load('these');
    sent.length = 0;
    await saved('[data-clear]', 'Back to inheriting');
    assert.deepEqual(sent, [{ method: 'DELETE', path: '/api/v1/alerting/site/a%20b%2Fc.test', body: null }]);
  });
});
