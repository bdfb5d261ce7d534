// A public status page in a real browser, read by a stranger: it renders clean and loads only
// the public page script; with a one-second refresh it re-reads itself in place, so a line the
// reader unfolded stays unfolded and a published outage turns the banner without a reload.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertClean, launch, newPage, open, shot, startServe } from './support/index.mjs';

let server;
let browser;

const api = (method, address, body) => server.api(method, address, body);

before(async () => {
  server = await startServe();
  browser = await launch();
  await api('PUT', '/groups/web', {});
  // Machines that answer: a line with something wrong would be served unfolded, and whether
  // their first check has come back when the page opens is a matter of time.
  for (const name of ['web1', 'web2']) {
    await api('PUT', `/hosts/${name}`, { addresses: ['127.0.0.2'] });
    await api('PUT', `/hosts/${name}/group`, { group: 'web' });
  }
  await api('PUT', '/status-pages/main', {
    title: 'Hosting',
    description: 'What works, and what is being mended',
    refresh: 1,
    sections: [
      {
        title: 'Web servers',
        items: [
          { kind: 'group', name: 'web' },
          { kind: 'host', name: 'web1', label: 'Frontend', note: 'the first one' },
        ],
      },
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('an anonymous status page renders clean, re-reads in place and keeps what was unfolded', async () => {
  const page = await newPage(browser, server.url);
  await open(page, '/status/main');
  assert.equal(await page.title(), 'Hosting — Kestrane');
  const scripts = await page.locator('script[src]').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
  assert.ok(scripts.some((s) => s.startsWith('/static/status.js')), scripts.join(' '));
  assert.ok(!scripts.some((s) => /core\.js|app\.js|charts\.js/.test(s)), scripts.join(' '));
  assert.equal(await page.locator('.daybar').first().locator('span').count(), 24);

  const fold = page.locator('details.compdet[data-key="c:web"]');
  assert.equal(await fold.getAttribute('open'), null);
  await fold.locator('summary').click();
  assert.notEqual(await fold.getAttribute('open'), null);

  await api('POST', '/published', { title: 'Network trouble', page: 'main', impact: 'outage' });
  await assert.doesNotReject(page.locator('.banner', { hasText: 'Some systems are down' }).waitFor({ timeout: 8000 }));
  assert.notEqual(await page.locator('details.compdet[data-key="c:web"]').getAttribute('open'), null);
  assert.equal(await page.locator('.pubcard .pubtitle').innerText(), 'Network trouble');
  await assertClean(page);
  await shot(page, 'status-page');

  // A new load of the page opens the line again from local storage.
  await open(page, '/status/main');
  assert.notEqual(await page.locator('details.compdet[data-key="c:web"]').getAttribute('open'), null);
  await assertClean(page);
});
