// The harness itself: what it records on a page served by a small in-test server, the sign-in
// form driving, the fixtures, the screenshots, the missing-browser failure, and `kestrane
// serve` started with a token and an administrator.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  ADMIN,
  assertClean,
  CHROMIUM_FLAGS,
  chromiumPath,
  DEFAULT_CHROMIUM,
  fixture,
  launch,
  newPage,
  open,
  shot,
  signIn,
  startServe,
} from './support/index.mjs';

// Images may come from any loopback port, so that one from a closed port fails as a request.
const CSP = "default-src 'self'; script-src 'self'; img-src 'self' data: http://127.0.0.1:*";
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

// Runs `fn` with the environment variable `name` set to `value`, then restores it.
async function withEnv(name, value, fn) {
  const saved = process.env[name];
  process.env[name] = value;
  try {
    return await fn();
  } finally {
    if (saved === undefined) delete process.env[name];
    else process.env[name] = saved;
  }
}

// A port nothing listens on: taken from the system, then released.
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// A stand-in site with a clean page, a page that goes wrong in every recorded way, a page
// that answers 501 and a sign-in form that sets a cookie.
async function startSite() {
  const refused = await closedPort();
  const html = (body, status = 200) => [
    status,
    { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': CSP },
    `<!doctype html><title>t</title><link rel="icon" href="/dot.png">${body}`,
  ];
  const escape = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const pages = {
    'GET /clean': () => html('<p>clean</p><img src="/dot.png" alt=""><script src="/ran.js" defer></script>'),
    'GET /broken': () =>
      html(
        '<p>broken</p><script>window.inline = 1</script><script src="/throw.js"></script>' +
          `<script src="/log.js"></script><img src="/nothing.png" alt=""><img src="http://127.0.0.1:${refused}/x.png" alt="">`,
      ),
    'GET /soon': () => html('<p>This page is not built yet.</p>', 501),
    'GET /ran.js': () => [200, { 'content-type': 'text/javascript' }, 'document.body.dataset.ran = "yes";'],
    'GET /throw.js': () => [200, { 'content-type': 'text/javascript' }, 'throw new Error("thrown on purpose");'],
    'GET /log.js': () => [200, { 'content-type': 'text/javascript' }, 'console.error("logged on purpose");'],
    'GET /dot.png': () => [200, { 'content-type': 'image/png' }, PNG],
    'GET /login': (req) => {
      const next = new URL(req.url, 'http://x').searchParams.get('next') ?? '';
      return html(
        `<form method="post" action="/login"><input type="hidden" name="next" value="${escape(next)}">` +
          '<label>Login <input name="login"></label><label>Password <input type="password" name="password"></label>' +
          '<button>Sign in</button></form>',
      );
    },
    'POST /login': (req, body) => {
      const f = new URLSearchParams(body);
      if (f.get('login') !== 'ada' || f.get('password') !== 'pw 1') return html('<p>Wrong login or password.</p>');
      return [302, { location: f.get('next') || '/', 'set-cookie': 'who=ada; Path=/; HttpOnly' }, ''];
    },
    'GET /home': (req) => html(`<p id="who">${/who=(\w+)/.exec(req.headers.cookie ?? '')?.[1] ?? 'nobody'}</p>`),
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const handler = pages[`${req.method} ${new URL(req.url, 'http://x').pathname}`];
      const [status, headers, text] = handler ? handler(req, body) : [404, { 'content-type': 'text/plain' }, 'no'];
      res.writeHead(status, headers);
      res.end(text);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const close = () => {
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  };
  return { url: `http://127.0.0.1:${server.address().port}`, refused, close };
}

describe('pages on a stand-in site', () => {
  let site;
  let browser;
  let page;
  before(async () => {
    site = await startSite();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await site?.close();
  });

  test('a clean page passes, and its scripts ran', async () => {
    page = await newPage(browser, site.url);
    await open(page, '/clean');
    assert.equal(await page.locator('body').getAttribute('data-ran'), 'yes');
    await assertClean(page);
  });

  test('every kind of problem is reported, and the record starts afresh', async () => {
    await open(page, '/broken');
    const err = await assertClean(page).then(
      () => null,
      (e) => e,
    );
    assert.ok(err, 'a broken page passed');
    for (const want of [
      /console error: .*Content Security Policy/,
      /page error: thrown on purpose/,
      /console error: logged on purpose/,
      new RegExp(`answer 404 to GET ${site.url}/nothing.png`),
      new RegExp(`request failed \\(net::ERR_CONNECTION_REFUSED\\): GET http://127.0.0.1:${site.refused}/x.png`),
    ]) {
      assert.match(err.message, want);
    }
    await assertClean(page);
  });

  test('a declared status is no problem; an undeclared one is', async () => {
    const soon = await open(page, '/soon', { status: 501 });
    assert.equal(soon.status(), 501);
    await assertClean(page);
    await assert.rejects(open(page, '/soon'), /answered 501/);
    await assert.rejects(assertClean(page), /answer 501 to GET/);
  });

  test('signIn fills and submits the form and lands where next says', async () => {
    const p = await newPage(browser, site.url);
    const landed = await signIn(p, 'ada', 'pw 1', { next: '/home' });
    assert.equal(new URL(landed.url()).pathname, '/home');
    assert.equal(await p.locator('#who').textContent(), 'ada');
    await assertClean(p);
    await p.context().close();
  });

  test('a fixture answers with its markup under the address own headers', async () => {
    await fixture(page, '/soon', '<p id="f">fixture</p><script src="/ran.js"></script><script>window.inline = 1</script>');
    const answer = await open(page, '/soon?x=1');
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()['content-security-policy'], CSP);
    assert.equal(await page.locator('#f').textContent(), 'fixture');
    assert.equal(await page.locator('body').getAttribute('data-ran'), 'yes');
    // The inline script was refused as on the real page.
    assert.equal(await page.evaluate(() => window.inline), undefined);
    await assert.rejects(assertClean(page), /Content Security Policy/);
  });

  test('shot writes a PNG under KESTRANE_SHOTS', async () => {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'kestrane-shots-'));
    try {
      await open(page, '/clean');
      const file = await withEnv('KESTRANE_SHOTS', path.join(dir, 'sub'), () => shot(page, 'clean'));
      assert.equal(file, path.join(dir, 'sub', 'clean.png'));
      const bytes = await readFile(file);
      assert.deepEqual([...bytes.subarray(1, 4)], [...Buffer.from('PNG')]);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});

// The argument lists of the processes this one started, read from /proc: the headless shell
// has no chrome://version page to show its own.
async function childCommandLines() {
  const lines = [];
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      // "pid (command) state ppid ...": the command may hold spaces and parentheses.
      const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid) lines.push((await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0'));
    } catch {
      // The process ended while the list was read.
    }
  }
  return lines;
}

test('the browser is Debian Chromium, and a missing one fails naming the package', async () => {
  assert.equal(DEFAULT_CHROMIUM, '/usr/bin/chromium-headless-shell');
  assert.equal(chromiumPath({}), DEFAULT_CHROMIUM);
  // The flags that keep it off the network reach it, with a profile of its own.
  const browser = await launch();
  try {
    const line = (await childCommandLines()).find((l) => l.includes('--remote-debugging-pipe'));
    assert.ok(line, 'no browser process among this one\'s children');
    for (const flag of CHROMIUM_FLAGS) assert.ok(line.includes(flag), `${flag} is not on ${line.join(' ')}`);
    assert.ok(line.some((a) => a.startsWith(`--user-data-dir=${os.tmpdir()}/`)), line.join(' '));
  } finally {
    await browser.close();
  }
  await withEnv('KESTRANE_CHROMIUM', '/nonexistent/chromium', () =>
    assert.rejects(
      launch(),
      /^Error: no Chromium at \/nonexistent\/chromium: install Debian's package "chromium-headless-shell"/,
    ),
  );
});

test('startServe runs kestrane serve with a token and an administrator', async () => {
  const server = await startServe();
  let browser;
  try {
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    browser = await launch();
    const page = await newPage(browser, server.url);
    const auth = { headers: { authorization: `Bearer ${server.token}` } };
    const version = await page.request.get('/api/v1/version', auth);
    assert.equal(version.status(), 200);
    const users = await page.request.get('/api/v1/users', auth);
    assert.equal(users.status(), 200);
    assert.ok(JSON.stringify(await users.json()).includes(`"${ADMIN.login}"`));
  } finally {
    await browser?.close();
    await server.stop();
  }
});

test('a service that exits before listening fails startServe at once, with its log', async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kestrane-fake-'));
  const fake = path.join(dir, 'kestrane');
  await writeFile(fake, '#!/bin/sh\n[ "$1" = serve ] || exit 0\necho "msg=\\"no such thing\\"" >&2\nexit 1\n');
  await chmod(fake, 0o755);
  try {
    await withEnv('KESTRANE_BIN', fake, () =>
      assert.rejects(startServe(), /exited \(status 1, signal null\) before listening:\nmsg="no such thing"/),
    );
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
