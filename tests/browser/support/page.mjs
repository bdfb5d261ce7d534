// Pages of the console in the browser, with everything that went wrong on them recorded:
// uncaught page errors, console errors (Content-Security-Policy refusals arrive as these),
// answers of 400 or more from the console's origin, and failed requests other than those the
// page cancelled itself (net::ERR_ABORTED). assertClean() says whether any happened.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';

import { ADMIN } from './serve.mjs';

// page → { origin, events, expected }: `expected` holds the answers a test declared (a page
// still answering 501 with its placeholder, say), which are not problems.
const watched = new WeakMap();

// How long a wait of Playwright's may take when a test names no time of its own.
const PATIENCE_MS = 90_000;

// A page in a new browser context whose relative addresses resolve against `url` (the
// console's, as startServe gives it), recorded from its first request on.
export async function newPage(browser, url, contextOptions = {}) {
  const context = await browser.newContext({
    baseURL: url,
    viewport: { width: 1280, height: 800 },
    ...contextOptions,
  });
  // Playwright's waits give up after 30 s by default; a sanitizer build beside other suites on
  // a two-core machine can take longer than that to draw a page that is right. A broken page
  // still fails, only later.
  context.setDefaultTimeout(PATIENCE_MS);
  const page = await context.newPage();
  watch(page, url);
  return page;
}

// Starts recording `page`'s problems; `url` names the console's origin.
export function watch(page, url) {
  const rec = { origin: new URL(url).origin, events: [], expected: new Set() };
  watched.set(page, rec);
  page.on('pageerror', (err) => rec.events.push({ text: `page error: ${err.message}` }));
  page.on('crash', () => rec.events.push({ text: 'the page crashed' }));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    rec.events.push({ text: `console error: ${msg.text()}`, console: msg.text(), url: msg.location().url });
  });
  page.on('response', (response) => {
    if (response.status() < 400 || new URL(response.url()).origin !== rec.origin) return;
    const method = response.request().method();
    rec.events.push({ text: `answer ${response.status()} to ${method} ${response.url()}`, response });
  });
  page.on('requestfailed', (request) => {
    const why = request.failure()?.errorText ?? 'unknown';
    if (why === 'net::ERR_ABORTED') return;
    rec.events.push({ text: `request failed (${why}): ${request.method()} ${request.url()}` });
  });
  return page;
}

function recordOf(page) {
  const rec = watched.get(page);
  if (!rec) throw new Error('this page is not watched: make it with newPage() or watch()');
  return rec;
}

// Checks the document answer of a navigation: `status` when given (and then it is no
// problem), else below 400.
function admit(page, response, status) {
  assert.ok(response, `no answer for ${page.url()}`);
  if (status === undefined) {
    assert.ok(response.status() < 400, `${response.url()} answered ${response.status()}`);
    return response;
  }
  assert.equal(response.status(), status, `${response.url()} answered ${response.status()}, not ${status}`);
  recordOf(page).expected.add(response);
  return response;
}

// Loads `address` (relative to the console) and waits for its load event. The document's
// answer must be `status` when given (a placeholder's 501, say), else below 400. Resolves to
// that answer.
export async function open(page, address, { status } = {}) {
  recordOf(page);
  return admit(page, await page.goto(address, { waitUntil: 'load' }), status);
}

// Runs `action` (a click that submits a form, say) and waits until the navigation it starts
// has loaded; the final document's answer is checked as open() checks it.
export async function navigate(page, action, { status } = {}) {
  const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  return admit(page, response, status);
}

// Signs in through the console's own form: GET /login (with `next` when given), the fields
// "login" and "password", the button "Sign in". Resolves to the answer of the page it lands
// on, which must be `status` when given.
export async function signIn(page, login, password, { next, status } = {}) {
  await open(page, next === undefined ? '/login' : `/login?next=${encodeURIComponent(next)}`);
  const form = page.locator('form[action="/login"]');
  await form.locator('input[name="login"]').fill(login);
  await form.locator('input[name="password"]').fill(password);
  return navigate(page, () => form.getByRole('button', { name: 'Sign in' }).click(), { status });
}

// Text as markup reads it back, for attribute values and element text.
export const escapeHTML = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// The markup of a console page for fixture(): the stylesheet and the theme script, `prefs` on
// <body>, the `top` markup before <main>, the body, then the static `scripts`, deferred, in order.
export function consoleShell(body, { scripts = ['core.js', 'app.js'], prefs = '{}', top = '' } = {}) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<link rel="stylesheet" href="/static/style.css?v=t"><script src="/static/theme.js?v=t"></script>
</head><body data-prefs="${escapeHTML(prefs)}">
${top}<main>${body}</main>
${scripts.map((s) => `<script src="/static/${s}?v=t" defer></script>\n`).join('')}</body></html>`;
}

// A fresh page (see newPage) already signed in as `user` through the form.
export async function signedIn(browser, url, user = ADMIN, options = {}) {
  const page = await newPage(browser, url);
  await signIn(page, user.login, user.password, options);
  return page;
}

// Declares an answer the test provoked on purpose (a refused write, say): no problem for the
// next assertClean().
export function expectAnswer(page, response) {
  recordOf(page).expected.add(response);
}

// Asserts that nothing went wrong on the page since it was made or last checked, then
// starts afresh. Declared answers are no problem, nor the console line Chromium writes for each.
export async function assertClean(page) {
  const rec = recordOf(page);
  // One round trip to the page: every event Chromium sent before it has been delivered.
  if (!page.isClosed()) await page.evaluate(() => 0).catch(() => {});
  const excused = (e) => {
    if (e.response) return rec.expected.has(e.response);
    if (!e.console) return false;
    const m = /^Failed to load resource: the server responded with a status of (\d+)/.exec(e.console);
    return m !== null && [...rec.expected].some((r) => r.url() === e.url && r.status() === Number(m[1]));
  };
  const problems = rec.events.filter((e) => !excused(e)).map((e) => e.text);
  rec.events = [];
  rec.expected.clear();
  assert.deepEqual(problems, [], `problems on ${page.url()}:\n  ${problems.join('\n  ')}`);
}

// Answers GET `address` (its path; any query) with `html` instead of the console's page, so a
// script and the real API can be driven, with the page's session, before the page exists.
// The answer keeps the headers the console gives that address (its Content-Security-Policy
// among them), so the markup runs under the same rules as a real page.
export async function fixture(page, address, html) {
  const target = new URL(address, recordOf(page).origin);
  await page.route(
    (url) => url.origin === target.origin && url.pathname === target.pathname,
    async (route) => {
      if (route.request().method() !== 'GET') return route.fallback();
      const real = await route.fetch({ maxRedirects: 0 });
      const headers = real.headers();
      for (const h of ['content-length', 'content-encoding', 'transfer-encoding', 'location']) delete headers[h];
      headers['content-type'] = 'text/html; charset=utf-8';
      return route.fulfill({ status: 200, headers, body: html });
    },
  );
}

// The folder screenshots go to: KESTRANE_SHOTS (CTest sets <build>/browser-shots).
export function shotsDir() {
  return process.env.KESTRANE_SHOTS || path.resolve('browser-shots');
}

// A full-page screenshot into <shots>/<name>.png, for a person to look at; resolves to its path.
export async function shot(page, name) {
  const dir = shotsDir();
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
