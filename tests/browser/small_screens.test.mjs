// Every console page at a phone's width (390 and 360 pixels, in both themes), as an operator
// and as a customer, over an estate with something on every page: a machine with a customer's
// sites (one with a long name), a site watched from outside, a site that is down with its
// incident, a channel, a window, a status page with a publication. No page may scroll sideways:
// a wide table scrolls in its own box and a long name wraps or is cut; no table cell breaks a
// word over two lines. Each page renders with no script error and no failed request.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { ADMIN, assertClean, launch, newPage, open, shot, signIn, startServe, until } from './support/index.mjs';

const CUSTOMER = { login: 'acme-ops', password: 'customer pass 9' };
const LONG = 'a-rather-long-subdomain-name-for-the-spring-campaign.shop.acme-example-store.test';

let server;
let browser;
let peer;
let ids = {};

const api = (method, address, body) => server.api(method, address, body);

// A port on 127.0.0.2 where nothing listens: the site checked there is down.
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.2', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

before(async () => {
  peer = http.createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end('<html><body>shop</body></html>'));
  await new Promise((r) => peer.listen(0, '127.0.0.2', r));
  const up = `http://127.0.0.2:${peer.address().port}/`;
  server = await startServe();
  const acme = (await api('POST', '/customers', { name: 'Acme Example Store', contact: { email: 'ops@acme.test' } })).customer;
  await api('PUT', '/hosts/web1', { addresses: ['127.0.0.2'] });
  await api('PUT', '/groups/frontends', {});
  await api('PUT', '/hosts/web1/group', { group: 'frontends' });
  await api('PUT', '/sites/shop.acme.test', { host_name: 'web1', customer: acme.id, check_url: up });
  await api('PUT', `/sites/${LONG}`, { host_name: 'web1', customer: acme.id, check_url: up });
  await api('PUT', '/sites/down.acme.test', { host_name: 'web1', customer: acme.id, check_url: `http://127.0.0.2:${await closedPort()}/` });
  await api('PUT', '/sites/outside-watched-site-with-a-long-name.example.test', { check_url: up });
  await api('PUT', '/channels/ops', { kind: 'webhook', config: { url: 'http://127.0.0.2:9/hook' } });
  await api('POST', '/windows', { host: 'web1', title: 'Kernel upgrade on the frontends', note: 'Short reboot.', duration: '1h' });
  await api('PUT', '/status-pages/main', { title: 'Hosting', refresh: 60, sections: [{ title: 'Web servers', items: [{ kind: 'group', name: 'frontends' }] }] });
  const published = await api('POST', '/published', { title: 'Network trouble', page: 'main', impact: 'outage' });
  const user = (await api('POST', '/users', { login: CUSTOMER.login, password: CUSTOMER.password, scope: 'customer', customers: [acme.id], write: true })).user;
  const incident = await until('the incident of down.acme.test', async () =>
    (await api('GET', '/incidents')).incidents?.find((i) => JSON.stringify(i).includes('down.acme.test')),
  );
  const monitors = (await api('GET', '/monitors')).monitors;
  ids = {
    customer: acme.id,
    user: user.id,
    incident: incident.id,
    published: published.incident.id,
    monitor: monitors.find((m) => m.name?.includes('shop.acme.test'))?.id ?? monitors[0].id,
  };
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  peer?.close();
});

// Every console page, with the answer a customer gets where it is not the page (the refusal is
// a page of its own, and must fit too).
const routes = () => [
  ['/'],
  ['/wall'],
  ['/activity'],
  ['/sites/shop.acme.test'],
  [`/sites/${LONG}`],
  ['/sites/shop.acme.test/dns'],
  ['/hosts/web1'],
  ['/hosts/web1?tab=settings'],
  ['/services'],
  ['/domains'],
  ['/history'],
  ['/history/changes'],
  ['/history/alerts'],
  ['/history/published', 404],
  ['/history/published/new', 404],
  [`/history/published/${ids.published}`, 404],
  ['/incidents'],
  [`/incidents/${ids.incident}`],
  ['/events'],
  [`/monitors/${ids.monitor}`],
  ['/channels'],
  ['/channels/new'],
  ['/channels/ops', 404],
  ['/windows'],
  ['/announce', 404],
  ['/access'],
  ['/access/tokens'],
  ['/access/owners'],
  [`/access/users/${ids.user}`, 404],
  [`/customers/${ids.customer}`],
  ['/account'],
  ['/settings/checks', 404],
  ['/settings/groups', 404],
  ['/settings/server', 404],
  ['/settings/mail', 404],
  ['/settings/status', 404],
  ['/settings/status/main', 404],
  ['/settings/audit', 404],
  ['/settings/maintenance', 404],
  ['/about'],
  ['/self', 404],
  ['/status/main'],
];

// Words of table cells that the layout broke over two lines. A word is what the browser's
// own word segmentation calls one ("Time", "host.status", "127.0.0.2"), so a line that ends at
// a space or after a hyphen breaks no word.
function brokenWords() {
  const words = new Intl.Segmenter('en', { granularity: 'word' });
  const found = [];
  for (const cell of document.querySelectorAll('td, th')) {
    const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (const { segment, index, isWordLike } of words.segment(node.data)) {
        if (!isWordLike || segment.length < 2) continue;
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + segment.length);
        const boxes = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
        // A box that starts below the first one's bottom is on a later line.
        if (boxes.some((r) => r.top >= boxes[0].bottom - 1)) found.push(`${cell.tagName.toLowerCase()} "${segment}"`);
      }
    }
  }
  return found;
}

// Each account at two phone widths, and each width in both themes.
const runs = [
  { who: ADMIN, width: 390, theme: 'light' },
  { who: CUSTOMER, width: 390, theme: 'dark' },
  { who: ADMIN, width: 360, theme: 'dark' },
  { who: CUSTOMER, width: 360, theme: 'light' },
];

for (const { who, width, theme } of runs) {
  test(`every console page fits ${width} pixels in the ${theme} theme, as ${who === ADMIN ? 'an operator' : 'a customer'}`, async () => {
    const page = await newPage(browser, server.url, { colorScheme: theme });
    await page.setViewportSize({ width, height: 844 });
    // A refusal is a plain answer without the console's icon link, so the browser asks the
    // site's root for an icon, which the console does not serve.
    await page.route('**/favicon.ico', (route) => route.fulfill({ status: 204 }));
    await signIn(page, who.login, who.password);
    const wide = [];
    const broken = [];
    for (const [path, refused] of routes()) {
      const res = await open(page, path, { status: who === CUSTOMER ? refused : undefined });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      const name = `narrow-${width}-${theme}-${who.login}-${path.replace(/[^a-z0-9]+/gi, '-')}`;
      if (scroll > inner) {
        // The innermost elements reaching past the window's edge, to say what to mend.
        const past = await page.evaluate(() =>
          [...document.body.querySelectorAll('*')]
            .filter((e) => !e.closest('details:not([open]) > :not(summary)'))
            .filter((e) => e.getBoundingClientRect().width > 0 && e.getBoundingClientRect().right > window.innerWidth + 0.5)
            .filter((e) => ![...e.children].some((c) => c.getBoundingClientRect().width > 0 && c.getBoundingClientRect().right > window.innerWidth + 0.5))
            .slice(0, 4)
            .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${Math.round(e.getBoundingClientRect().right)}`),
        );
        wide.push(`${path} (${res.status()}): ${scroll} px, past the edge: ${past.join(', ')}`);
        await shot(page, name);
      }
      const words = await page.evaluate(brokenWords);
      if (words.length > 0) {
        broken.push(`${path}: ${words.length} broken, such as ${words.slice(0, 4).join(', ')}`);
        await shot(page, `${name}-words`);
      }
      await assertClean(page);
    }
    assert.deepEqual(wide, []);
    assert.deepEqual(broken, []);
  });
}
