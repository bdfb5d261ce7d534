// The status page and publication administration in a real browser: lay a page out in the
// editor and save it, find it listed and public; declare an incident on it, post a "resolved"
// update, and read "Resolved" on its public page; no script error and no failed request
// throughout. The API refuses a cookie-authenticated write without "X-Requested-With".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  ADMIN,
  assertClean,
  expectAnswer,
  fixture,
  launch,
  navigate,
  newPage,
  open,
  shot,
  signIn,
  signedIn,
  startServe,
} from './support/index.mjs';

let server;
let browser;
let page;

const api = (method, address, body) => server.api(method, address, body);

before(async () => {
  server = await startServe();
  browser = await launch();
  await api('PUT', '/groups/web', {});
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  await api('PUT', '/hosts/web1/group', { group: 'web' });
  await api('PUT', '/sites/a.test', {});
  page = await signedIn(browser, server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a page laid out in the editor is saved, listed and public', async () => {
  await open(page, '/settings/status/new');
  await assert.doesNotReject(page.getByText('No category yet: add one, then its lines.').waitFor());
  const form = page.locator('form.statusform');
  await form.locator('input[name="slug"]').fill('main');
  await form.locator('input[name="title"]').fill('Hosting');
  await page.getByRole('button', { name: 'Add a category' }).click();
  await form.locator('.layoutsection input[placeholder="category title (optional)"]').fill('Platform');

  const pick = form.locator('.layoutpick');
  await pick.locator('input').fill('WEB');
  await pick.getByRole('button', { name: 'Add' }).click();
  await assert.doesNotReject(page.getByText('No group of machines named WEB').waitFor());
  await pick.locator('input').fill('web');
  await pick.getByRole('button', { name: 'Add' }).click();
  await form.locator('.layoutpick select').selectOption('site');
  await form.locator('.layoutpick input').fill('a.test');
  await form.locator('.layoutpick input').press('Enter');
  assert.equal(await form.locator('.layoutline').count(), 2);
  const group = form.locator('.layoutline').first();
  await group.getByLabel('list the machines').uncheck();
  // The host preset's ping is planned by now; it and its chart are offered under the group.
  await group.getByLabel('ping', { exact: true }).uncheck();
  await group.getByLabel(/chart: network round trip/).check();
  await shot(page, 'status-editor');

  await navigate(page, () => page.getByRole('button', { name: 'Create' }).click());
  assert.equal(new URL(page.url()).pathname, '/settings/status');
  await assert.doesNotReject(page.getByRole('link', { name: '/status/main' }).waitFor());
  await assertClean(page);

  const pub = await (await page.request.get(new URL('/status/main', server.url).href)).text();
  assert.match(pub, /class="clabel">web</);
  assert.match(pub, /class="clabel">a\.test</);
  assert.doesNotMatch(pub, /Machines/);
  // The editor reads the page back as it was saved.
  await open(page, '/settings/status/main');
  const layout = JSON.parse(await page.locator('form.statusform').getAttribute('data-layout'));
  assert.deepEqual(layout[0].items[0], {
    kind: 'group',
    name: 'web',
    hide: ['ping'],
    hide_machines: true,
    charts: ['rtt'],
  });
  await assertClean(page);
});

test('an incident declared on the page, resolved, reads "Resolved" in public', async () => {
  await open(page, '/history/published/new?page=main');
  assert.equal(await page.locator('select[name="page"]').inputValue(), 'main');
  await page.locator('input[name="title"]').fill('Slow mail');
  await page.locator('textarea[name="text"]').fill('We are looking.');
  await navigate(page, () => page.getByRole('button', { name: 'Publish' }).click());
  const id = new URL(page.url()).pathname.split('/').pop();
  assert.match(id, /^\d+$/);
  await shot(page, 'publication');

  const post = page.locator(`form[data-url="/api/v1/published/${id}/updates"]`);
  await post.locator('select[name="status"]').selectOption('resolved');
  await navigate(page, () => post.getByRole('button', { name: 'Post' }).click());
  await assertClean(page);

  await open(page, `/status/main/incidents/${id}`);
  await assert.doesNotReject(page.locator('.pubtags .tag.ok', { hasText: 'Resolved' }).waitFor());
  await assertClean(page);

  // The same write without the header the page script sends is refused.
  const bare = await page.request.put(new URL(`/api/v1/published/${id}`, server.url).href, {
    data: { title: 'changed' },
  });
  expectAnswer(page, bare);
  assert.ok(bare.status() >= 400, `answered ${bare.status()}`);
});

test("the editor's pure parts: defensive reading, the save body, exact names", async () => {
  // Attributes that are missing, broken or null draw an empty editor without a script error.
  const p = await newPage(browser, server.url);
  await signIn(p, ADMIN.login, ADMIN.password);
  await fixture(
    p,
    '/settings/status/fixture',
    `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"></head><body><main>
<form class="statusform" data-layout="{broken" data-services="null" data-charts="[1]" data-hosts="&quot;x&quot;">
<div class="layout-sections"></div><button type="button" class="layout-add">Add a category</button></form>
</main><script src="/static/core.js?v=t" defer></script><script src="/static/app.js?v=t" defer></script><script src="/static/status-editor.js?v=t" defer></script></body></html>`,
  );
  await open(p, '/settings/status/fixture');
  await assert.doesNotReject(p.getByText('No category yet: add one, then its lines.').waitFor());
  await p.getByRole('button', { name: 'Add a category' }).click();
  await p.locator('.layoutpick input').fill('anything');
  await p.locator('.layoutpick input').press('Enter');
  await assert.doesNotReject(p.getByText('No group of machines named anything').waitFor());

  const got = await p.evaluate(() => {
    const E = window.KT.layoutEditor;
    return {
      lists: [E.parseAttr(undefined, true), E.parseAttr('null', true), E.parseAttr('{"a":1}', true)],
      maps: [E.parseAttr('[1]', false), E.parseAttr('', false), E.parseAttr('{"a":[]}', false)],
      body: E.saveBody({ title: 'T', refresh: 'x', incident_days: '', window_days: ' 7 ', bar_hours: '24' }, [
        { title: '', items: [{ kind: 'host', name: 'a', hide: ['x'] }] },
      ]),
      refused: [E.refusal('host', 'Web1', ['web1']), E.refusal('host', 'web1', ['web1']), E.refusal('site', 'b', [])],
    };
  });
  assert.deepEqual(got.lists, [[], [], []]);
  assert.deepEqual(got.maps, [{}, {}, { a: [] }]);
  assert.deepEqual(got.body, {
    title: 'T',
    description: '',
    sections: [
      {
        title: '',
        description: '',
        items: [{ kind: 'host', name: 'a', label: '', note: '', hide: ['x'], hide_machines: false, charts: [] }],
      },
    ],
    refresh: 0,
    incident_days: 0,
    window_days: 7,
    bar_hours: 24,
  });
  assert.deepEqual(got.refused, ['No machine named Web1', '', 'No site named b']);
  await assertClean(p);
});
