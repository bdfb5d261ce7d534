// The console's frame in a real browser: the sign-in page, signing in through its form onto a
// page that is not built yet, the header of a signed-in page, and signing out from it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, navigate, newPage, open, shot, signIn, startServe } from './support/index.mjs';

// The images that did not load or decode: none should.
const brokenImages = (page) =>
  page.$$eval('img', (imgs) => imgs.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));

let server;
let browser;
let page;

before(async () => {
  server = await startServe();
  browser = await launch();
  page = await newPage(browser, server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the sign-in page renders clean', async () => {
  await open(page, '/login');
  const form = page.locator('form[action="/login"]');
  await assert.doesNotReject(form.locator('input[name="login"]').waitFor());
  assert.equal(await form.locator('input[name="password"]').getAttribute('type'), 'password');
  assert.equal(await page.title(), 'Sign in — Kestrane');
  assert.deepEqual(await brokenImages(page), []);
  await assertClean(page);
  await shot(page, 'login');
});

test('signing in lands on the overview, whose header shows the menu and the login', async () => {
  const landed = await signIn(page, ADMIN.login, ADMIN.password);
  assert.equal(new URL(landed.url()).pathname, '/');
  await assert.doesNotReject(page.getByRole('heading', { name: /Hosts and sites/ }).waitFor());
  for (const [name, href] of [
    ['Overview', '/'],
    ['Wall', '/wall'],
    ['History', '/history'],
  ]) {
    assert.equal(await page.getByRole('link', { name, exact: true }).getAttribute('href'), href);
  }
  assert.equal(await page.getByRole('link', { name: ADMIN.login, exact: true }).getAttribute('href'), '/account');
  assert.ok(await page.getByRole('button', { name: 'Sign out' }).isVisible());
  assert.deepEqual(await brokenImages(page), []);
  await assertClean(page);
  await shot(page, 'signed-in');
});

test('a settings tab marks its whole section, visibly in both themes', async () => {
  for (const [path, tab] of [
    ['/settings/server', 'Server'],
    ['/access', 'Access'],
    ['/access/tokens', 'Access'],
    ['/channels/new', 'Alerting'],
    ['/announce', 'Windows'],
  ]) {
    await open(page, path);
    assert.deepEqual(await page.locator('body > nav.tabs a.on').allInnerTexts(), [tab], path);
  }
  for (const theme of ['light', 'dark']) {
    const look = await page.evaluate((t) => {
      document.documentElement.setAttribute('data-theme', t);
      const on = getComputedStyle(document.querySelector('body > nav.tabs a.on'));
      const bar = getComputedStyle(document.querySelector('body > nav.tabs'));
      return { on: on.backgroundColor, bar: bar.backgroundColor, mark: on.boxShadow };
    }, theme);
    assert.notEqual(look.on, look.bar, theme);
    assert.notEqual(look.mark, 'none', theme);
  }
  await assertClean(page);
});

test('"Sign out" in the header ends the session', async () => {
  const out = await navigate(page, () => page.getByRole('button', { name: 'Sign out' }).click());
  assert.equal(new URL(out.url()).pathname, '/login');
  const cookies = await page.context().cookies();
  assert.deepEqual(
    cookies.filter((c) => c.name === 'kestrane_session'),
    [],
  );
  // The guarded page sends the browser back to the sign-in page, with the way back.
  const again = await open(page, '/wall');
  const url = new URL(again.url());
  assert.equal(url.pathname + url.search, '/login?next=/wall');
  await assertClean(page);
});
