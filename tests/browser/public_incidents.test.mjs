// A public incident page in a real browser, read by a stranger: it renders with no script
// error and no failed request, loads only the public page script, and shows the update's
// paragraphs with their markup as text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertClean, launch, newPage, open, shot, startServe } from './support/index.mjs';

let server;
let browser;

const api = (method, address, body) => server.api(method, address, body);

before(async () => {
  server = await startServe();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('an anonymous incident page renders clean with the public script only', async () => {
  await api('PUT', '/status-pages/main', { title: 'Hosting', components: [] });
  const pub = await api('POST', '/published', {
    title: 'Slow mail',
    page: 'main',
    text: 'Mail is slow.\n\nWe are on it <b>now</b>.\nMore soon.',
  });
  const id = pub.incident?.id;
  assert.ok(id, JSON.stringify(pub));

  const page = await newPage(browser, server.url);
  await open(page, `/status/main/incidents/${id}`);
  assert.equal(await page.title(), 'Slow mail — Hosting — Kestrane');
  const scripts = await page.locator('script[src]').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
  assert.equal(scripts.length, 2, scripts.join(' '));
  assert.ok(scripts.some((s) => s.startsWith('/static/status.js')), scripts.join(' '));
  assert.ok(!scripts.some((s) => /core\.js|app\.js|charts\.js/.test(s)), scripts.join(' '));
  const entry = page.locator('.pubentry').first();
  assert.equal(await entry.locator('p').nth(2).innerText(), 'We are on it <b>now</b>.\nMore soon.');
  assert.match(await page.locator('.pubfoot').innerText(), /Monitored by Kestrane\./);
  await assertClean(page);
  await shot(page, 'public-incident');

  const feed = await page.request.get(new URL('/status/main/incidents.json', server.url).href);
  assert.equal(feed.headers()['access-control-allow-origin'], '*');
  assert.equal((await feed.json()).incidents[0].status, 'investigating');
});
