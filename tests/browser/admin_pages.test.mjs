// The administration pages in a real browser: declaring a daily window, preparing and sending
// the announcement of a window to the mail sink, enrolling an authenticator with a code the
// test computes (and the account's current password), a new address given with that password,
// on the account page and on the administrator's own user page (a wrong one changes nothing),
// dropping a machine's month of results, the service's own page drawing its
// figures, and retiring and bringing back a domain. Each page renders with no script error and
// no failed request; every change goes through the API with the session and "X-Requested-With".
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import vm from 'node:vm';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, expectAnswer, launch, navigate, newPage, open, shot, signIn, startServe, startSink, until } from './support/index.mjs';

let server;
let browser;
let page;
let sink;
let web;

before(async () => {
  server = await startServe();
  sink = await startSink();
  browser = await launch();
  page = await newPage(browser, server.url);
  // Every confirmation is accepted.
  page.on('dialog', (d) => d.accept());
  await signIn(page, ADMIN.login, ADMIN.password);
  await assertClean(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sink?.close();
  if (web?.listening) await new Promise((r) => web.close(r));
});

const api = (method, address, body) => server.api(method, address, body);

// RFC 6238 over the base32 secret the page shows: the code of the current 30-second step, or
// of the one `steps` away.
function totp(secret, steps = 0) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const step = Buffer.alloc(8);
  step.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + steps));
  const mac = crypto.createHmac('sha1', key).update(step).digest();
  const at = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1e6).padStart(6, '0');
}

test('the own page script: tail merge, uptime, per-run time', async () => {
  const src = await readFile(new URL('../../static/series-server.js', import.meta.url), 'utf8');
  const KT = { fmtMs: (v) => `${Math.round(v)} ms` };
  const ctx = { window: { KT }, document: { readyState: 'complete', querySelectorAll: () => [] } };
  vm.runInNewContext(src, ctx);
  const self = KT.selfPage;
  const pts = (...ts) => ts.map((t) => ({ t }));
  // Older points before the first new one kept, the rest replaced; one point before the floor.
  assert.deepEqual(self.mergeTail(pts(1, 2, 3, 4), pts(3, 5), 0).map((p) => p.t), [1, 2, 3, 5]);
  assert.deepEqual(self.mergeTail(pts(1, 2, 3, 4), pts(4, 5), 3).map((p) => p.t), [2, 3, 4, 5]);
  assert.deepEqual(self.mergeTail(pts(1, 2), [], 0).map((p) => p.t), [1, 2]);
  for (const [s, want] of [
    [86400 + 3600 + 60, '1 d 1 h'],
    [3600 + 61, '1 h 1 min'],
    [300, '5 min'],
    [0, '—'],
  ]) {
    assert.equal(self.uptimeText(s), want, String(s));
  }
  assert.equal(self.secondsText(1500 / 1000), '1.5 s');
  assert.equal(self.perRun({ runs: 3, wall_ms: 1500 }), '500 ms');
  assert.equal(self.perRun({ runs: 0, wall_ms: 0 }), '—');
  // Without fleet figures the fleet chart has no line.
  assert.equal(self.chartDefs({}).fleet.lines.length, 0);
  assert.equal(self.chartDefs({ fleet: { sites: { total: 2, ok: 2 } } }).fleet.lines.length, 3);
});

test('declaring a daily window from the windows page lists it', async () => {
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'], preset: false });
  await open(page, '/windows');
  await page.locator('details.adder summary').click();
  const form = page.locator('form.windowform');
  await form.locator('select[name="_kind"]').selectOption('host');
  await form.locator('select[name="host"]').selectOption('web1');
  await form.locator('input[name="title"]').fill('Nightly dump');
  await form.locator('select[name="_when"]').selectOption('daily');
  await form.locator('input[name="daily_at"]').fill('23:00');
  const sent = page.waitForRequest((q) => q.url().endsWith('/api/v1/windows') && q.method() === 'POST');
  await navigate(page, () => form.getByRole('button', { name: 'Declare' }).click());
  const body = JSON.parse((await sent).postData());
  assert.equal(body._kind, undefined);
  assert.equal(body._when, undefined);
  assert.equal(body.host, 'web1');
  assert.equal(body.daily_at, '23:00');
  const row = page.locator('tr.window').filter({ hasText: 'Nightly dump' });
  await row.waitFor();
  assert.match(await row.innerText(), /web1 and its sites/);
  assert.match(await row.innerText(), /every day at 23:00/);
  await assertClean(page);
  await shot(page, 'windows');
});

test('an announcement prepared from a window reaches the mail sink and its run shows without a reload', async () => {
  // Six mails a minute: the second recipient's mail leaves ten seconds after the first.
  await api('PUT', '/settings', {
    public_url: 'https://mon.example.org',
    'mail.smtp': `127.0.0.2:${sink.port}`,
    'mail.from': 'kestrane@a.test',
    'mail.rate': '6',
  });
  await api('POST', '/customers', { name: 'Acme', contact: { email: 'ops@acme.test' } });
  await api('POST', '/customers', { name: 'Beta', contact: { email: 'ops@beta.test' } });
  const made = await api('POST', '/windows', { host: 'web1', title: 'Kernel upgrade', note: 'Short reboot.', duration: '1h' });
  const id = (made.window ?? made).id;
  await open(page, `/announce?window=${id}`);
  assert.equal(await page.locator('input[name="subject"]').inputValue(), 'Planned maintenance: Kernel upgrade');
  assert.match(await page.locator('textarea[name="body"]').inputValue(), /Short reboot\.\n$/);
  const sent = page.waitForResponse((r) => r.url().endsWith('/api/v1/announce'));
  await navigate(page, () => page.locator('form.announceform button[type="submit"]').click());
  assert.ok((await sent).ok());
  const mail = await sink.nth(1);
  assert.match(mail, /Kernel upgrade/);
  assert.match(mail, /ops@(acme|beta)\.test/);
  // After the reload that follows the call, the runs region follows the sending by itself.
  await page.evaluate(() => (window.stillHere = true));
  const runs = page.locator('[data-live-region="announce-runs"]');
  assert.doesNotMatch(await runs.innerText(), /2\/2/);
  await until('the run to show its progress', async () => /2\/2/.test(await runs.innerText()), 40_000);
  assert.equal(await page.evaluate(() => window.stillHere), true, 'the page was reloaded');
  assert.match(await sink.nth(2), /Kernel upgrade/);
  await assertClean(page);
  await shot(page, 'announce');
});

test("the account page in the overlay brings its own script, once", async () => {
  // The wall does not load the account page's script; the overlay loads it with the page.
  await open(page, '/wall');
  const loaded = () => page.evaluate(() => document.querySelectorAll('script[src*="/static/account.js"]').length);
  assert.equal(await loaded(), 0);
  for (let i = 0; i < 2; i++) {
    await page.locator('header a.who').click();
    const start = page.locator('#modal #totp-start');
    await start.click();
    const secret = page.locator('#modal #totp-secret');
    await until('the secret in the overlay', async () => (await secret.textContent()).length > 0);
    await page.keyboard.press('Escape');
  }
  assert.equal(await loaded(), 1);
  await assertClean(page);
});

test('enrolling an authenticator with its current code turns the second factor on', async () => {
  await open(page, '/account');
  await page.locator('#totp-start').click();
  const secret = page.locator('#totp-secret');
  await until('the secret', async () => (await secret.textContent()).length > 0);
  assert.match(await page.locator('#totp-uri').getAttribute('href'), /^otpauth:/);
  const enrolled = await secret.textContent();
  await page.locator('#totp-confirm input[name="code"]').fill(totp(enrolled));
  // A first factor takes the account's current password too.
  await page.locator('#totp-confirm input[name="current_password"]').fill(ADMIN.password);
  await navigate(page, () => page.locator('#totp-confirm button[type="submit"]').click());
  await page.locator('.tag.ok', { hasText: 'on' }).waitFor();
  await assertClean(page);
  await shot(page, 'account');
  // Turning it off takes a code of it (the enrolment spent the current one, so the next).
  await page.locator('form.totpoff input[name="current_code"]').fill(totp(enrolled, 1));
  await navigate(page, () => page.locator('form.totpoff button[type="submit"]').click());
  await page.locator('.tag.mute', { hasText: 'off' }).waitFor();
  // The same write without "X-Requested-With" is refused to the session.
  const bare = await page.context().request.put(`${server.url}/api/v1/account/totp`, { data: { secret: 'x', code: '000000' } });
  assert.ok(bare.status() >= 400 && bare.status() < 500, `answered ${bare.status()}`);
  assert.match(await bare.text(), /X-Requested-With|request|forbidden|refused/i);
});

test('a new address on the account page takes the current password', async () => {
  await open(page, '/account');
  const form = page.locator('form.profileform');
  await form.locator('input[name="email"]').fill('admin@example.test');
  const current = form.locator('input[name="current_password"]');
  assert.notEqual(await current.getAttribute('required'), null, 'the current password is required');
  await current.fill(ADMIN.password);
  const [put] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/v1/account') && r.request().method() === 'PUT'),
    form.locator('button[type="submit"]').click(),
  ]);
  assert.equal(put.status(), 200, await put.text());
  assert.equal(put.request().postDataJSON().current_password, ADMIN.password);
  const { users } = await api('GET', '/users');
  assert.equal(users.find((u) => u.login === ADMIN.login).email, 'admin@example.test');
  await assertClean(page);
});

test("on the administrator's own user page a new address takes the current password", async () => {
  const { users } = await api('GET', '/users');
  const me = users.find((u) => u.login === ADMIN.login);
  const before = me.email ?? '';
  await open(page, `/access/users/${me.id}`);
  const form = page.locator('form.userform', { has: page.locator('input[name="login"]') });
  const current = form.locator('input[name="current_password"]');
  assert.equal(await current.getAttribute('type'), 'password');
  assert.equal(await current.getAttribute('autocomplete'), 'current-password');
  // The new password asks it before anything is sent.
  const renew = page.locator('form.userform', { has: page.locator('input[name="password"]') });
  assert.notEqual(await renew.locator('input[name="current_password"]').getAttribute('required'), null);

  const save = (password) =>
    Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/api/v1/users/${me.id}`) && r.request().method() === 'PUT'),
      (async () => {
        await form.locator('input[name="email"]').fill('root@example.test');
        await current.fill(password);
        await form.locator('button[type="submit"]').click();
      })(),
    ]).then(([put]) => put);

  // A wrong password: the refusal is shown and the address stays.
  const refused = await save('not the password');
  expectAnswer(page, refused);
  assert.equal(refused.status(), 403, await refused.text());
  await page.locator('#toast.bad', { hasText: 'the current password or code is wrong' }).waitFor();
  const still = await api('GET', '/users');
  assert.equal(still.users.find((u) => u.id === me.id).email ?? '', before);
  await assertClean(page);

  // The right one: the address changes and the page comes back with it.
  // (The page reloads at once, taking the answer's body with it: only its status is kept.)
  const [, put] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), save(ADMIN.password)]);
  assert.equal(put.status(), 200);
  assert.equal(put.request().postDataJSON().current_password, ADMIN.password);
  const after = await api('GET', '/users');
  assert.equal(after.users.find((u) => u.id === me.id).email, 'root@example.test');
  assert.equal(await form.locator('input[name="email"]').inputValue(), 'root@example.test');
  await shot(page, 'user-own');
  await assertClean(page);

  // Another account's page is administered as before: no proof is asked.
  const { user: other } = await api('POST', '/users', { login: 'ops', password: 'ops password 1', scope: 'global', write: true });
  await open(page, `/access/users/${other.id}`);
  await page.locator('form.userform input[name="login"]').waitFor();
  assert.equal(await page.locator('input[name="current_password"]').count(), 0);
  await assertClean(page);
});

test("dropping a machine's month of results removes its row", async () => {
  web = http.createServer((req, res) => res.end('ok'));
  await new Promise((r) => web.listen(0, '127.0.0.2', r));
  const site = await api('PUT', '/sites/a.test', { host_name: 'web1', preset: false });
  const mon = await api('POST', '/monitors', {
    name: 'a.test web',
    site: (site.site ?? site).id,
    target: { kind: 'http', params: { url: `http://127.0.0.2:${web.address().port}/` } },
  });
  await until('a result of web1', async () => {
    const { results } = await api('GET', `/targets/${mon.monitor.target}/results?since=-1h`);
    return results.length > 0;
  });
  await api('POST', `/monitors/${mon.monitor.id}/pause`);
  await open(page, '/settings/maintenance');
  const row = page.locator('tr.month').filter({ has: page.locator('td', { hasText: /^web1$/ }) });
  await row.waitFor();
  await navigate(page, () => row.getByRole('button', { name: 'Drop results' }).click());
  assert.equal(await page.locator('tr.month').filter({ has: page.locator('td', { hasText: /^web1$/ }) }).count(), 0);
  await assertClean(page);
  await shot(page, 'maintenance');
});

test('the own page draws its figures', async () => {
  await open(page, '/self');
  const tag = page.locator('[data-self="status"]');
  await until('the status tag', async () => (await tag.textContent()) !== '…');
  await until('the charts', async () => (await page.locator('.chartblock svg *').count()) > 0);
  // Every chart stands in the shared frame: its grid and its time axis.
  await until('the frames', async () => (await page.locator('.chartblock svg g.grid').count()) === 9);
  // A drag on one chart moves the window of the others and offers the way back to live.
  const axis = () => page.locator('[data-chart="mem"] svg g.grid text.tx').allTextContents();
  const live = await axis();
  const back = page.locator('[data-live-back]');
  assert.equal(await back.isHidden(), true);
  const box = await page.locator('[data-chart="cpu"] svg').boundingBox();
  // Over a chart, the tooltip names its lines and the crosshair stands on every chart.
  await page.mouse.move(box.x + box.width * 0.9, box.y + box.height / 2);
  const tip = page.locator('[data-chart="cpu"] .tip');
  await tip.waitFor({ state: 'visible' });
  assert.match(await tip.textContent(), /process/);
  assert.equal(await page.locator('[data-chart="mem"] svg g.hover line').count(), 1);
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await back.waitFor({ state: 'visible' });
  assert.notDeepEqual(await axis(), live);
  await back.click();
  await until('back to live', async () => await back.isHidden());
  await assertClean(page);
  await shot(page, 'self');
});

test('retiring a domain and bringing it back', async () => {
  await api('PUT', '/sites/b.test', { tags: ['unhosted'], preset: false });
  await open(page, '/domains');
  const inState = (state) => page.locator(`section[data-state="${state}"] tr[data-domain="b.test"]`);
  // Without a check of its own the site may already read as paused: either list offers Retire.
  const live = page.locator('section[data-state="watched"], section[data-state="paused"]').locator('tr[data-domain="b.test"]');
  await live.waitFor();
  await navigate(page, () => live.getByRole('button', { name: 'Retire' }).click());
  await inState('retired').waitFor();
  await navigate(page, () => inState('retired').getByRole('button', { name: 'Bring back' }).click());
  await live.waitFor();
  assert.equal(await inState('retired').count(), 0);
  await assertClean(page);
  await shot(page, 'domains');
});

test('the about page renders clean', async () => {
  await open(page, '/about');
  await page.getByRole('heading', { name: 'About this server' }).waitFor();
  await assertClean(page);
  await shot(page, 'about');
});
