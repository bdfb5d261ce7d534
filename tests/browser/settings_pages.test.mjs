// The settings pages in Chromium: the settings form, the cost of a cadence and the name-server
// editor on fixture pages whose API calls are recorded, then the real server, mail, host
// groups and check policy pages saving through the real API, a test mail delivered to a sink.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ADMIN,
  assertClean,
  consoleShell,
  expectAnswer,
  fixture,
  launch,
  open,
  shot,
  signedIn,
  startServe,
  startSink,
} from './support/index.mjs';

let server;
let sink;
let browser;
let page;

const shell = (body) => consoleShell(body, { scripts: ['core.js', 'app.js', 'settings.js'] });

async function load(path, html) {
  await fixture(page, path, html);
  await open(page, path);
  await page.waitForFunction(() => window.KT && KT.nsSets && document.readyState === 'complete');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

// A written duration control as the "duration" partial draws it.
const duration = (key, value) => {
  const choices = [30, 60, 300, 600];
  const custom = !choices.includes(value);
  return `<span class="durctl" data-dur><select class="durpick">${choices
    .map((c) => `<option value="${c}"${c === value ? ' selected' : ''}>${c}</option>`)
    .join('')}<option value="custom"${custom ? ' selected' : ''}>Custom…</option></select>
<span class="durcustom"${custom ? '' : ' hidden'}><input type="number" class="durn" value="${value}"><select class="duru"><option value="1" selected>seconds</option></select></span>
<input type="hidden" data-key="${key}" data-written value="${value}s"></span>`;
};

const toast = () => page.locator('#toast').textContent();
const pick = (sel, value) =>
  page.evaluate(
    ([s, v]) => {
      const el = document.querySelector(s);
      el.value = v;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [sel, value],
  );

// Calls of PUT /api/v1/settings, answered by `answer` and recorded.
const calls = [];
let answer = { status: 200, body: { ok: true } };

before(async () => {
  server = await startServe();
  sink = await startSink();
  browser = await launch();
  page = await signedIn(browser, server.url, ADMIN, { next: '/settings/server' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sink?.close();
});

describe('on fixture pages', () => {
  before(async () => {
    await page.route('**/api/v1/settings', (route) => {
      const req = route.request();
      calls.push({ method: req.method(), body: JSON.parse(req.postData() || 'null'), xrw: req.headers()['x-requested-with'] });
      return route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    });
  });
  after(async () => {
    await page.unroute('**/api/v1/settings');
  });

  const form = `<form id="settings-form">
<input id="url" data-key="public_url" value="https://a.test">
<input id="pw" type="password" data-key="mail.password" data-keep value="">
<input id="rate" data-key="mail.rate" value="30">
${duration('checks.intervals.http', 300)}
<div class="savebar" hidden><span>Unsaved changes</span> <button type="submit">Save</button></div>
</form>`;

  // Submits the form; with `calls` true waits for its call, a refusal declared as expected.
  async function submit(call = false) {
    calls.length = 0;
    const answered = call ? page.waitForResponse('**/api/v1/settings') : null;
    await page.evaluate(() => document.getElementById('settings-form').requestSubmit());
    if (!answered) return page.waitForTimeout(150);
    const res = await answered;
    if (res.status() >= 400) expectAnswer(page, res);
    await page.waitForTimeout(50);
  }

  test('the settings form sends what changed, and only that', async () => {
    await load('/fixture/settings', shell(form));
    const bar = page.locator('.savebar');
    assert.equal(await bar.isHidden(), true);
    // The duration control wrote "5m" before the form remembered it: nothing changed yet.
    assert.equal(await page.locator('[data-key="checks.intervals.http"]').inputValue(), '5m');
    await submit();
    assert.deepEqual(calls, []);
    assert.equal(await toast(), 'Nothing changed');

    await page.locator('#pw').fill('typed');
    assert.equal(await bar.isVisible(), true);
    await page.locator('#pw').fill('');
    await submit();
    assert.deepEqual(calls, [], 'a password typed and cleared is kept');

    answer = { status: 400, body: { error: 'mail.rate: a whole number' } };
    await page.locator('#rate').fill(' 45 ');
    await pick('.durpick', '30');
    await submit(true);
    assert.deepEqual(calls, [{ method: 'PUT', body: { 'mail.rate': '45', 'checks.intervals.http': '30s' }, xrw: 'fetch' }]);
    assert.equal(await toast(), 'mail.rate: a whole number');
    assert.equal(await page.locator('.savebar button').isDisabled(), false);

    answer = { status: 200, body: { ok: true } };
    await page.locator('#url').fill('');
    const reloaded = page.waitForEvent('load');
    await submit(true);
    assert.deepEqual(calls[0].body, { public_url: '', 'mail.rate': '45', 'checks.intervals.http': '30s' });
    assert.equal(await toast(), 'Saved — applied live');
    await reloaded;
    await assertClean(page);
  });

  test('the cost of a cadence', async () => {
    const line = (budget) => `<form id="settings-form"><table><tbody>
<tr><td class="cadence">${duration('checks.intervals.http', 300)}</td><td class="proj" data-proj="10" data-permin="2.000"></td></tr>
<tr><td class="cadence">${duration('checks.intervals.dns', 600)}</td><td class="proj" data-proj="0" data-permin="0.000"></td></tr>
</tbody></table>
<p data-projection data-other="3.000" data-budget="${budget}">total <b class="projtotal">5</b></p></form>`;
    await load('/fixture/cost', shell(line('20.0')));
    const cell = page.locator('.proj').first();
    const total = page.locator('.projtotal');
    const state = async () => [await cell.textContent(), await total.textContent(), await total.evaluate((t) => t.classList.contains('c-down'))];
    assert.deepEqual(await state(), ['', '5', false]);
    await pick('.durpick', '30');
    assert.deepEqual(await state(), ['20.0', '23', true]);
    await pick('.durpick', '300');
    assert.deepEqual(await state(), ['', '5', false]);
    // A row without targets costs nothing whatever its cadence.
    await pick('tr:nth-child(2) .durpick', '30');
    assert.equal(await page.locator('.proj').nth(1).textContent(), '0.0');

    await load('/fixture/cost0', shell(line('0.0')));
    await pick('.durpick', '30');
    assert.deepEqual(await state(), ['20.0', '23', false], 'no budget, never over it');
    assert.deepEqual(
      await page.evaluate(() => ['5m', '90', '2h', '1d', 'soon', '', '45s'].map(KT.writtenSeconds)),
      [300, 90, 7200, 86400, 0, 0, 45],
    );
    await assertClean(page);
  });

  test('the name-server editor', async () => {
    assert.equal(
      await page.evaluate(() => KT.nsSets('ns1.a.test, ns2.a.test\nsecond:\n\n')),
      JSON.stringify([{ name: 'ours', servers: ['ns1.a.test', 'ns2.a.test'] }]),
    );
    const ed = `<form id="settings-form"><div data-nsedit><div class="nssets"></div><button type="button" class="nsadd">Add a set</button>
<textarea data-key="dns.nameservers" data-ns hidden>ours: ns1.a.test, ns2.a.test
</textarea></div><div class="savebar" hidden><button type="submit">Save</button></div></form>`;
    await load('/fixture/ns', shell(ed));
    assert.deepEqual(await page.locator('.nsserver').allTextContents(), ['ns1.a.test×', 'ns2.a.test×']);
    // A server added on Enter, a trailing comma dropped; the focus stays for the next one.
    const more = page.locator('.nsmore').first();
    await more.fill('ns3.a.test,');
    await more.press('Enter');
    assert.deepEqual(await page.locator('.nsserver').allTextContents(), ['ns1.a.test×', 'ns2.a.test×', 'ns3.a.test×']);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('nsmore')), true);
    assert.equal(await page.locator('textarea').inputValue(), 'ours: ns1.a.test, ns2.a.test, ns3.a.test\n');
    assert.equal(await page.locator('.savebar').isVisible(), true);
    // A new set without servers is not written; its name takes the focus.
    await page.locator('.nsadd').click();
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('nsname')), true);
    await page.locator('.nsname').nth(1).fill('cloud');
    assert.equal(await page.locator('textarea').inputValue(), 'ours: ns1.a.test, ns2.a.test, ns3.a.test\n');
    // Names and servers are text, never markup.
    const evil = page.locator('.nsmore').nth(1);
    await evil.fill('<img src=x>');
    await evil.press('Enter');
    assert.equal(await page.locator('.nssets img').count(), 0);
    // Emptied: the editor says so and the setting is sent as the empty text.
    while (await page.locator('.nsdropset').count()) await page.locator('.nsdropset').first().click();
    assert.equal(await page.locator('.nssets').textContent(), 'No set yet: every domain reads "name servers elsewhere".');
    answer = { status: 400, body: { error: 'stay' } };
    await submit(true);
    assert.deepEqual(calls[0]?.body, { 'dns.nameservers': '' });
    await assertClean(page);
    answer = { status: 200, body: { ok: true } };
  });
});

describe('the real pages', () => {
  test('the server page saves the public URL', async () => {
    await open(page, '/settings/server');
    await assert.doesNotReject(page.getByText('not set', { exact: true }).waitFor());
    await shot(page, 'settings-server');
    await page.locator('[data-key="public_url"]').fill(server.url);
    const reloaded = page.waitForEvent('load');
    await page.getByRole('button', { name: 'Save' }).click();
    await reloaded;
    await assert.doesNotReject(page.locator('.tag.ok', { hasText: 'set' }).waitFor());
    assert.equal(await page.locator('.mono', { hasText: server.url }).count(), 1);
    await assertClean(page);
  });

  test('the mail page saves the relay and a test mail arrives', async () => {
    await open(page, '/settings/mail');
    assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);
    await page.locator('[data-key="mail.smtp"]').fill(`127.0.0.2:${sink.port}`);
    await page.locator('[data-key="mail.from"]').fill('kestrane@a.test');
    const reloaded = page.waitForEvent('load');
    await page.getByRole('button', { name: 'Save' }).click();
    await reloaded;
    await assert.doesNotReject(page.locator('.tag.ok', { hasText: 'configured' }).waitFor());
    await page.locator('input[name="to"]').fill('w4b@a.test');
    await page.getByRole('button', { name: 'Send' }).click();
    await assert.doesNotReject(page.getByText('Sent — check the mailbox').waitFor());
    const mail = await sink.nth(1);
    assert.match(mail, /w4b@a\.test/);
    await shot(page, 'settings-mail');
    await assertClean(page);
  });

  test('a group is added under its typed name', async () => {
    await open(page, '/settings/groups');
    const add = page.locator('form[data-url="/api/v1/groups/{name}"]');
    await add.locator('input[name="name"]').fill('Name servers');
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().includes('/api/v1/groups/'));
    const reloaded = page.waitForEvent('load');
    await add.getByRole('button', { name: 'Add' }).click();
    const req = await sent;
    assert.equal(new URL(req.url()).pathname, '/api/v1/groups/Name%20servers');
    assert.deepEqual(JSON.parse(req.postData()), { rank: 100, redundant: false });
    await reloaded;
    await assert.doesNotReject(page.getByRole('heading', { name: 'Name servers' }).waitFor());
    await assert.doesNotReject(page.getByText('no machine in this group yet').waitFor());
    await shot(page, 'settings-groups');
    await assertClean(page);
  });

  test('a ping monitor added on the check policy page is listed', async () => {
    await open(page, '/settings/checks');
    await page.getByText('Add a monitor').click();
    const add = page.locator('form[data-url="/api/v1/monitors"]');
    await add.locator('select[name="target.kind"]').selectOption('ping');
    await add.locator('input[name="target.params.host"]').fill('127.0.0.3');
    await add.locator('input[name="name"]').fill('loopback ping');
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/monitors'));
    const reloaded = page.waitForEvent('load');
    await add.getByRole('button', { name: 'Create' }).click();
    const body = JSON.parse((await sent).postData());
    assert.deepEqual(body, { 'target': { kind: 'ping', params: { host: '127.0.0.3' } }, name: 'loopback ping', interval: 0, host: 0, channels: [] });
    await reloaded;
    await assert.doesNotReject(page.locator('[data-live-region="custom-monitors"] a', { hasText: 'loopback ping' }).waitFor());
    await shot(page, 'settings-checks');
    await assertClean(page);
  });

  test('a cookie write without X-Requested-With is refused', async () => {
    const req = page.context().request;
    const bare = await req.put(`${server.url}/api/v1/settings`, { data: { 'mail.rate': '12' } });
    assert.ok(bare.status() >= 400 && bare.status() < 500, `answered ${bare.status()}`);
    const marked = await req.put(`${server.url}/api/v1/settings`, { data: { 'mail.rate': '12' }, headers: { 'X-Requested-With': 'fetch' } });
    assert.equal(marked.status(), 200, await marked.text());
  });
});
