// The console's page behaviours (app.js) in Chromium, on fixture pages at the console's origin
// that load the served scripts: the form body builder against a recording stand-in for the API,
// the real API for the "Add a machine" form and its refusals, the widgets, the list filter, the
// overlay and the owner folds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assertClean, consoleShell, expectAnswer, fixture, launch, open, shot, signedIn, startServe } from './support/index.mjs';

let server;
let browser;
let page; // signed in, on fixture pages

// A console page: the overlay box, the given body, the runtime and the page script.
const shell = (body, prefs = '{}') =>
  consoleShell(body, {
    prefs,
    top: '<div id="modal" hidden><div class="box"><button type="button" class="close" aria-label="Close">×</button><div class="body"></div></div></div>\n',
  });

async function load(p, path, html) {
  await fixture(p, path, html);
  await open(p, path);
  await p.waitForFunction(() => window.KT && KT.reopenModal && document.readyState === 'complete');
  // Wiring runs on a zero timeout after the deferred scripts.
  await p.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

// Calls to /api/v1/probe/… are answered here and recorded: method, path, body, header.
const probes = [];
let probeAnswer = {};
async function routeProbe(p) {
  await p.route('**/api/v1/probe/**', (route) => {
    const req = route.request();
    const u = new URL(req.url());
    probes.push({
      method: req.method(),
      path: u.pathname + u.search,
      body: req.postData() === null ? null : JSON.parse(req.postData()),
      xrw: req.headers()['x-requested-with'],
    });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(probeAnswer) });
  });
}

const toastText = (p) => p.locator('#toast').textContent();

before(async () => {
  server = await startServe();
  browser = await launch();
  page = await signedIn(browser, server.url);
  await routeProbe(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('API forms and buttons', () => {
  // Each form posts to the probe and never reloads within a test.
  const form = (id, url, fields, extra = '') =>
    `<form id="${id}" data-api="POST" data-url="${url}" data-reload="600000"${extra}>${fields}<button>Send</button></form>`;
  const forms = [
    form('nest', '/api/v1/probe/nest', '<input name="config.webhook" value="https://h.test/x"><input type="checkbox" name="enabled" checked><input type="checkbox" name="config.quiet">'),
    form(
      'multi',
      '/api/v1/probe/multi',
      ['dns', 'http', 'ping'].map((v) => `<input type="checkbox" data-multi name="accepts.kinds" value="${v}">`).join('') +
        [3, 5].map((v) => `<input type="checkbox" data-multi data-ints name="ids" value="${v}">`).join(''),
    ),
    form('mark', '/api/v1/probe/hosts/{name}/x', '<input name="name"><input name="note" value="n">'),
    form('json', '/api/v1/probe/json', '<textarea name="config" data-json></textarea>'),
    form(
      'kinds',
      '/api/v1/probe/kinds',
      '<input type="number" name="n"><input name="t"><input name="o" data-omitempty><input name="i" data-int><input name="f" data-float value="2.5">' +
        '<input name="b" data-bool value="true"><input name="b2" data-bool value="yes"><input name="l" data-list value=" a, ,b ,">' +
        '<select name="sel" multiple data-ints><option value="1" selected>1</option><option value="2">2</option><option value="7" selected>7</option></select>' +
        '<input name="_local" value="x"><input value="nameless"><input name="off" value="x" disabled><input type="email" name="mail"><input type="number" name="req" required value="4">',
    ),
    form(
      'chooser',
      '/api/v1/probe/chooser',
      '<select name="kind" data-chooser><option value="host">host</option><option value="site" selected>site</option></select>' +
        '<select name="_when" data-chooser><option value="now">now</option><option value="at">at</option></select>' +
        '<label data-for="host">Host <input name="host" value="h1"></label><label data-for="site">Site <input name="site" value="s.test"></label>' +
        '<label data-for="at">From <input name="from" value="2026-01-01"></label>',
    ),
  ];

  before(async () => {
    await load(page, '/fixture/forms', shell(forms.join('\n')));
    await assertClean(page);
  });

  // Submits a form after `act` and resolves to the one probe call it made, or null when
  // `calls` is false.
  async function send(id, act, calls = true) {
    probes.length = 0;
    // A sent form waits for its reload with the button disabled: these tests go on.
    await page.evaluate(() => document.querySelectorAll('button').forEach((b) => (b.disabled = false)));
    if (act) await page.evaluate(act);
    const answered = calls ? page.waitForResponse('**/api/v1/probe/**') : null;
    await page.locator(`#${id} button`).first().click();
    await (answered ?? page.waitForTimeout(200));
    assert.ok(probes.length <= 1, `${probes.length} calls`);
    return probes[0] ?? null;
  }

  test('the body builder', async () => {
    const cases = [
      ['nest', null, '/api/v1/probe/nest', { config: { webhook: 'https://h.test/x', quiet: false }, enabled: true }],
      ['nest', () => (document.querySelector('#nest [name=enabled]').checked = false), '/api/v1/probe/nest', { config: { webhook: 'https://h.test/x', quiet: false }, enabled: false }],
      ['multi', null, '/api/v1/probe/multi', {}],
      [
        'multi',
        () => document.querySelectorAll('#multi input').forEach((c) => (c.checked = c.value !== 'http')),
        '/api/v1/probe/multi',
        { accepts: { kinds: ['dns', 'ping'] }, ids: [3, 5] },
      ],
      ['mark', () => (document.querySelector('#mark [name=name]').value = 'web 1'), '/api/v1/probe/hosts/web%201/x', { note: 'n' }],
      ['mark', () => (document.querySelector('#mark [name=name]').value = 'a/b?c#d'), '/api/v1/probe/hosts/a%2Fb%3Fc%23d/x', { note: 'n' }],
      ['json', () => (document.querySelector('#json textarea').value = ''), '/api/v1/probe/json', { config: {} }],
      ['json', () => (document.querySelector('#json textarea').value = '{"a":[1]}'), '/api/v1/probe/json', { config: { a: [1] } }],
      ['kinds', null, '/api/v1/probe/kinds', { t: '', i: 0, f: 2.5, b: true, b2: false, l: ['a', 'b'], sel: [1, 7], req: '4' }],
      ['chooser', null, '/api/v1/probe/chooser', { kind: 'site', site: 's.test' }],
      [
        'chooser',
        () => {
          const s = document.querySelector('#chooser [name=kind]');
          s.value = 'host';
          s.dispatchEvent(new Event('change'));
          const w = document.querySelector('#chooser [name=_when]');
          w.value = 'at';
          w.dispatchEvent(new Event('change'));
        },
        '/api/v1/probe/chooser',
        { kind: 'host', host: 'h1', from: '2026-01-01' },
      ],
    ];
    for (const [id, act, path, body] of cases) {
      const got = await send(id, act);
      assert.deepEqual(got && { path: got.path, body: got.body, xrw: got.xrw }, { path, body, xrw: 'fetch' }, `${id} ${act}`);
    }
    // The hidden label and its field follow the chooser.
    const shown = await page.evaluate(() => [...document.querySelectorAll('#chooser label')].map((l) => [l.hidden, l.querySelector('input').disabled]));
    assert.deepEqual(shown, [
      [false, false],
      [true, true],
      [false, false],
    ]);
    assert.equal(await toastText(page), 'Saved');
    await assertClean(page);
  });

  test('text that is not JSON stops the submission with the field named', async () => {
    const got = await send('json', () => (document.querySelector('#json textarea').value = '{nope'), false);
    assert.equal(got, null);
    assert.equal(await toastText(page), 'config: not JSON');
    assert.equal(await page.locator('#json button').isDisabled(), false);
  });

  test('a declined confirmation sends nothing; an accepted one sends', async () => {
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'ask';
      b.setAttribute('data-api', 'DELETE');
      b.setAttribute('data-url', '/api/v1/probe/thing');
      b.setAttribute('data-confirm', 'Delete it?');
      b.setAttribute('data-reload', '600000');
      b.textContent = 'Delete';
      document.querySelector('main').appendChild(b);
      const s = document.createElement('button');
      s.id = 'asksubmit';
      s.setAttribute('data-confirm', 'Send it?');
      document.querySelector('#nest').appendChild(s);
      KT.wire(document);
    });
    for (const [sel, answer, calls] of [
      ['#ask', false, 0],
      ['#asksubmit', false, 0],
      ['#ask', true, 1],
      ['#asksubmit', true, 1],
    ]) {
      probes.length = 0;
      const asked = [];
      page.once('dialog', (d) => {
        asked.push(d.message());
        return answer ? d.accept() : d.dismiss();
      });
      const answered = calls ? page.waitForResponse('**/api/v1/probe/**') : null;
      await page.locator(sel).click();
      await (answered ?? page.waitForTimeout(200));
      assert.equal(asked.length, 1, sel);
      assert.equal(probes.length, calls, `${sel} ${answer}`);
      // Declined, the control stays usable; sent, it waits for its reload.
      if (!answer) assert.equal(await page.locator(sel).isDisabled(), false, sel);
      await page.evaluate(() => document.querySelectorAll('button').forEach((b) => (b.disabled = false)));
    }
    assert.equal(await toastText(page), 'Saved');
  });

  test('after success: the shown value, then only an address of this origin is opened', async () => {
    // A shown value is prompted once, and the page reloads at once.
    await page.evaluate(() => {
      window.stay = 1;
      const f = document.querySelector('#nest');
      f.setAttribute('data-show', 'secret');
    });
    probeAnswer = { secret: 'kt_s3cret' };
    const prompts = [];
    page.once('dialog', (d) => {
      prompts.push([d.type(), d.message(), d.defaultValue()]);
      return d.accept();
    });
    await page.locator('#nest button').first().click();
    // The form waits 600 s before a plain reload: this one came at once.
    await page.waitForFunction(() => !window.stay, null, { timeout: 3000 });
    assert.deepEqual(prompts, [['prompt', 'Copy it now — it is shown once:', 'kt_s3cret']]);
    probeAnswer = {};

    // data-next, data-goto and data-goto-from: followed only when a path of this origin.
    const cases = [
      ['data-next', '/fixture/landed', '/fixture/landed'],
      ['data-next', '//evil.test/x', null],
      ['data-next', '/\\evil.test/x', null],
      ['data-goto', '/fixture/landed?n={note}', '/fixture/landed?n=a%20b'],
      ['data-goto', 'https://evil.test/', null],
      ['data-goto-from', '/fixture/landed?from', '/fixture/landed?from'],
      ['data-goto-from', '//evil.test/', null],
    ];
    await fixture(page, '/fixture/landed', shell('<p>landed</p>'));
    for (const [name, value, want] of cases) {
      await load(page, '/fixture/forms', shell(forms.join('\n')));
      await page.evaluate(
        ([name, value]) => {
          window.stay = 1;
          const f = document.querySelector('#mark');
          f.querySelector('[name=note]').value = ' a b ';
          f.setAttribute('data-url', '/api/v1/probe/next');
          if (name === 'data-goto-from') {
            f.setAttribute(name, 'url');
          } else f.setAttribute(name, value);
        },
        [name, value],
      );
      probeAnswer = { url: value };
      await page.locator('#mark button').click();
      if (want) await page.waitForURL(`**${want}`);
      else await page.waitForTimeout(900);
      const where = await page.evaluate(() => (window.stay ? null : location.pathname + location.search));
      assert.equal(where, want, `${name} ${value}`);
    }
    probeAnswer = {};
    await assertClean(page);
  });
});

describe('the real API', () => {
  const addMachine = `<details class="addmenu"><summary>+ Add</summary>
<form id="addhost" data-api="PUT" data-url="/api/v1/hosts/{name}" data-goto="/hosts/{name}?tab=settings#agent" data-done="machine added — its page opens on the agent">
<label>Name <input name="name" required></label> <label>Addresses <input name="addresses" data-list data-omitempty placeholder="192.0.2.10, 2001:db8::10"></label>
<button>Add the machine</button></form>
<form id="addgroup" data-api="PUT" data-url="/api/v1/groups/{name}" data-done="group saved" data-reload="600000">
<label>Group <input name="name" required></label> <label>Note <input name="note" data-omitempty></label><button>Save</button></form>
</details><p style="height:1500px">spacer</p><a href="#" id="addlink" data-menu="add">+ Add</a>`;

  before(async () => {
    await fixture(page, '/hosts/web9', shell('<h1>web9</h1>'));
    await load(page, '/fixture/add', shell(addMachine));
  });

  test('the "Add a machine" form creates web9 and opens its page on the agent', async () => {
    await page.locator('#addlink').click();
    assert.equal(await page.evaluate(() => [document.querySelector('.addmenu').open, document.activeElement.name]).then(String), 'true,name');
    await page.locator('#addhost [name=name]').fill('web9');
    await page.locator('#addhost [name=addresses]').fill('192.0.2.9, ,2001:db8::9');
    await shot(page, 'forms');
    await Promise.all([page.waitForURL('**/hosts/web9?tab=settings#agent'), page.locator('#addhost button').click()]);
    const res = await page.context().request.get('/api/v1/hosts/web9');
    assert.equal(res.status(), 200);
    assert.deepEqual((await res.json()).host.addresses, ['192.0.2.9', '2001:db8::9']);
    await assertClean(page);
  });

  test('a name with a blank reaches the groups route whole', async () => {
    await load(page, '/fixture/add', shell(addMachine));
    await page.locator('#addlink').click();
    await page.locator('#addgroup [name=name]').fill('web 1');
    await page.locator('#addgroup button').click();
    await page.locator('#toast', { hasText: 'group saved' }).waitFor();
    const res = await page.context().request.get('/api/v1/groups');
    assert.ok((await res.json()).groups.some((g) => g.name === 'web 1'));
    await assertClean(page);
  });

  test('a refused name shows the API\'s text and leaves the form usable', async () => {
    await load(page, '/fixture/add', shell(addMachine));
    await page.locator('#addlink').click();
    await page.evaluate(() => (window.stay = 1));
    await page.locator('#addhost [name=name]').fill(' ');
    const [res] = await Promise.all([page.waitForResponse('**/api/v1/hosts/%20'), page.locator('#addhost button').click()]);
    expectAnswer(page, res);
    await page.locator('#toast.bad', { hasText: 'host: a name is required' }).waitFor();
    await page.waitForTimeout(700);
    assert.equal(await page.locator('#addhost button').isDisabled(), false);
    assert.equal(await page.evaluate(() => window.stay), 1);
    await assertClean(page);
  });

  test('a write without X-Requested-With is refused; the same with it succeeds', async () => {
    const put = (header) =>
      page.evaluate(async (header) => {
        const res = await fetch('/api/v1/hosts/web10', {
          method: 'PUT',
          credentials: 'same-origin',
          headers: header ? { 'X-Requested-With': 'fetch' } : {},
          body: '{}',
        });
        return [res.status, (await res.json()).error ?? null];
      }, header);
    const [refused] = await Promise.all([page.waitForResponse('**/api/v1/hosts/web10'), put(false)]).then(async ([r, got]) => {
      expectAnswer(page, r);
      return [got];
    });
    assert.deepEqual(refused, [403, 'session writes need X-Requested-With']);
    assert.deepEqual(await put(true), [201, null]);
    await assertClean(page);
  });
});

describe('widgets', () => {
  const dur = (written) => `<div data-dur><select class="durpick"><option value="60">1 min</option><option value="300" selected>5 min</option><option value="custom">Custom…</option></select>
<span class="durcustom" hidden><input type="number" class="durn" min="1" value="5"><select class="duru"><option value="1">seconds</option><option value="60" selected>minutes</option><option value="3600">hours</option><option value="86400">days</option></select></span>
<input type="hidden" name="d"${written ? ' data-written' : ''} value="${written ? '5m' : '300'}"></div>`;
  const html = `<form id="durs"><div id="d1">${dur(false)}</div><div id="d2">${dur(true)}</div></form>
<form id="ticks"><label><input type="checkbox" data-all="kinds" checked> all</label>
${['a', 'b', 'c'].map((v) => `<label class="tick"><input type="checkbox" name="kinds" value="${v}"> ${v}</label>`).join('')}</form>
<div class="picklist"><input class="pickfilter"><span class="pickcount" data-word="hosts"></span><div class="pickitems">
${['alpha', 'beta', 'gamma'].map((v) => `<label class="check"><input type="checkbox" value="${v}"> ${v}</label>`).join('')}</div></div>
<a href="/fixture/elsewhere" id="wrap"><span id="copy" data-copy="kt_abc">copy</span></a>`;

  before(async () => {
    await load(page, '/fixture/widgets', shell(html));
  });

  test('the duration control writes seconds or the written form', async () => {
    const cases = [
      // choice, number, unit → seconds field, written field
      ['300', null, null, '300', '5m'],
      ['custom', '2', '3600', '7200', '2h'],
      ['custom', '90', '1', '90', '90s'],
      ['custom', '36', '3600', '129600', '36h'],
      ['custom', '0', '60', '60', '1m'],
      ['custom', '', '86400', '86400', '1d'],
      ['custom', '-3', '1', '1', '1s'],
      ['60', null, null, '60', '1m'],
    ];
    for (const [choice, n, unit, secs, written] of cases) {
      const got = await page.evaluate(
        ([choice, n, unit]) =>
          ['#d1', '#d2'].map((id) => {
            const box = document.querySelector(id);
            if (n !== null) box.querySelector('.durn').value = n;
            if (unit !== null) box.querySelector('.duru').value = unit;
            const pick = box.querySelector('.durpick');
            pick.value = choice;
            pick.dispatchEvent(new Event('change', { bubbles: true }));
            return [box.querySelector('input[type=hidden]').value, box.querySelector('.durcustom').hidden];
          }),
        [choice, n, unit],
      );
      assert.deepEqual(got, [
        [secs, choice !== 'custom'],
        [written, choice !== 'custom'],
      ], `${choice} ${n} ${unit}`);
    }
  });

  test('"all" ticks and their peers', async () => {
    const state = () =>
      page.evaluate(() => [...document.querySelectorAll('#ticks input')].map((c) => (c.checked ? 1 : 0)).join('') +
        ' ' + [...document.querySelectorAll('#ticks .tick')].map((l) => (l.classList.contains('off') ? 'o' : '-')).join(''));
    const box = (v) => page.locator(v === 'all' ? '#ticks [data-all]' : `#ticks [value=${v}]`);
    assert.equal(await state(), '1000 ooo');
    const steps = [
      ['a', '0100 ---'],
      ['b', '0110 ---'],
      ['a', '0010 ---'],
      ['b', '1000 ooo'],
      ['all', '1000 ooo'], // unticking "all" with no peer ticked ticks it again
      ['c', '0001 ---'],
      ['all', '1000 ooo'],
    ];
    for (const [v, want] of steps) {
      await box(v).click();
      assert.equal(await state(), want, `after ${v}`);
    }
  });

  test('pick lists filter by text, never hide a ticked line, and count', async () => {
    const state = () =>
      page.evaluate(() => [[...document.querySelectorAll('.pickitems .check')].map((l) => (l.hidden ? '-' : 'v')).join(''), document.querySelector('.pickcount').textContent]);
    assert.deepEqual(await state(), ['vvv', '']);
    await page.locator('.pickitems input[value=alpha]').check();
    await page.locator('.pickfilter').fill(' GAM ');
    assert.deepEqual(await state(), ['v-v', '1 hosts']);
    await page.locator('.pickfilter').fill('');
    assert.deepEqual(await state(), ['vvv', '1 hosts']);
  });

  test('copy writes the text, follows no link, and says when it cannot', async () => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.evaluate(() => {
      window.stay = 1;
      window.bubbled = 0;
      document.querySelector('main').addEventListener('click', () => window.bubbled++);
    });
    await page.locator('#copy').click();
    await page.locator('#toast', { hasText: 'Copied kt_abc' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'kt_abc');
    await page.evaluate(() => (navigator.clipboard.writeText = () => Promise.reject(new Error('no'))));
    await page.locator('#copy').click();
    await page.locator('#toast.bad', { hasText: 'Cannot copy here' }).waitFor();
    assert.deepEqual(await page.evaluate(() => [window.stay, window.bubbled, location.pathname]), [1, 0, '/fixture/widgets']);
    await assertClean(page);
  });
});

describe('list filters', () => {
  const rows = (list) =>
    list.map(([text, status, group]) => `<tr class="r" data-g="${group}" data-text="${text}" data-f-status="${status}"><td>${text}</td><td>${status}</td></tr>`).join('');
  const table = (list) =>
    `<tbody class="grp" id="g1">${rows(list.filter((r) => r[2] === 1))}</tbody><tbody class="grp" id="g2">${rows(list.filter((r) => r[2] === 2))}</tbody>`;
  const first = [
    ['alpha.test', 'open', 1],
    ['beta.test', 'acknowledged', 1],
    ['gamma.test', 'open', 2],
    ['delta.test', 'resolved', 2],
  ];
  const html = `<div class="treebar" data-filter data-rows="tr.r" data-groups="tbody.grp"><input class="ffilter" type="search">
<span class="fbtns" data-facet="status"><button type="button" class="fb" data-v="open">open</button><button type="button" class="fb" data-v="acknowledged" data-off>acknowledged</button><button type="button" class="fb" data-v="resolved">resolved</button><button type="button" class="fb" data-v="muted">muted</button></span>
<span class="fcount"></span></div><table><thead><tr><th>name</th></tr></thead><tbody></tbody></table>
<div data-live-region="list"><table id="list">${table(first)}</table></div>`;

  before(async () => {
    await load(page, '/fixture/filter', shell(html));
  });

  const state = () =>
    page.evaluate(() => ({
      rows: [...document.querySelectorAll('tr.r')].map((r) => (r.classList.contains('fout') ? '-' : r.dataset.text[0])).join(''),
      groups: [...document.querySelectorAll('tbody.grp')].map((g) => (g.classList.contains('fout') ? '-' : 'v')).join(''),
      chips: [...document.querySelectorAll('.fb')].map((c) => `${c.classList.contains('off') ? '-' : '+'}${c.querySelector('.n')?.textContent ?? '?'}`).join(' '),
      count: document.querySelector('.fcount').textContent,
    }));

  test('a chip taken away by default shows no counter until it comes back', async () => {
    assert.deepEqual(await state(), { rows: 'a-gd', groups: 'vv', chips: '+2 -1 +1 +', count: '' });
    // ctrl+click brings the acknowledged chip back: the facet departs from its default.
    await page.locator('.fb[data-v=acknowledged]').click({ modifiers: ['Control'] });
    assert.deepEqual(await state(), { rows: 'abgd', groups: 'vv', chips: '+2 +1 +1 +', count: '4 / 4 · clear the filter' });
    // Only "resolved": the first group holds none and is filtered out whole.
    await page.locator('.fb[data-v=resolved]').click();
    assert.deepEqual(await state(), { rows: '---d', groups: '-v', chips: '-2 -1 +1 -', count: '1 / 4 · clear the filter' });
    await page.locator('.fcount a').click();
    assert.deepEqual(await state(), { rows: 'a-gd', groups: 'vv', chips: '+2 -1 +1 +', count: '' });
  });

  test('typed text filters, and the filter holds across a swap of the rows', async () => {
    await page.locator('.ffilter').fill('  GAMMA ');
    assert.deepEqual((await state()).rows, '--g-');
    assert.equal((await state()).count, '1 / 4 · clear the filter');
    await page.evaluate((html) => {
      const region = document.querySelector('[data-live-region=list]');
      region.innerHTML = html;
      document.dispatchEvent(new CustomEvent('kt:swapped', { detail: { name: 'list', region } }));
    }, `<table id="list">${table([...first, ['gamma2.test', 'acknowledged', 2], ['gamma3.test', 'open', 2]])}</table>`);
    await page.waitForTimeout(20);
    const s = await state();
    assert.equal(s.rows, '--g--g');
    assert.equal(s.count, '2 / 6 · clear the filter');
    assert.equal(s.chips, '+3 -2 +1 +');
    await page.locator('.fcount a').click();
    await assertClean(page);
  });
});

describe('the overlay', () => {
  let reads = [];
  // A page as the console answers it: only its main element lands in the overlay.
  const peekPage = (inner) => `<!DOCTYPE html><html><head></head><body><header>not this</header><main>${inner}</main></body></html>`;

  before(async () => {
    let runs = 0;
    await page.route(
      (url) => url.pathname.startsWith('/fixture/peek/'),
      async (route) => {
        const req = route.request();
        const u = new URL(req.url());
        const name = u.pathname.split('/').pop();
        reads.push({ name, regions: req.headers()['x-live-regions'] ?? null, xrw: req.headers()['x-requested-with'] });
        if (name === 'slow') await new Promise((r) => setTimeout(r, 600));
        if (name === 'broken') return route.fulfill({ status: 500, contentType: 'text/plain', body: 'no' });
        if (name === 'act') {
          runs++;
          return route.fulfill({
            status: 200,
            contentType: 'text/html; charset=utf-8',
            body: peekPage(
              `<p>act page</p><div data-live-region="runs"><b class="runs">${runs}</b></div>
<button id="runnow" data-api="POST" data-url="/api/v1/probe/run" data-done="checking…">Check now</button>`,
            ),
          });
        }
        return route.fulfill({
          status: 200,
          contentType: 'text/html; charset=utf-8',
          body: peekPage(`<p class="peeked">${name} page</p><select data-chooser><option value="x">x</option><option value="y">y</option></select><label data-for="y"><input name="yy"></label>`),
        });
      },
    );
    await load(
      page,
      '/fixture/overlay',
      shell(
        `<p><a href="/fixture/peek/slow" data-peek="/fixture/peek/slow" id="slow">slow</a> <a href="/fixture/peek/fast" data-peek="/fixture/peek/fast" id="fast">fast</a>
<a href="/fixture/peek/act" data-peek="/fixture/peek/act" id="act">act</a> <a href="/fixture/peek/broken" data-peek="/fixture/peek/broken" id="broken">broken</a>
<span data-peek="//evil.test/x" id="evil">evil</span> <span data-peek="/fixture/peek/fast" id="plainspan">span</span></p>`,
      ),
    );
    await page.evaluate(() => {
      window.stay = 1;
      window.stopped = 0;
      KT.stopCharts = () => window.stopped++;
      KT.live.set('', true, '');
    });
  });

  const body = () => page.locator('#modal .body');

  test('two quick clicks show only the second page; Escape closes and empties it', async () => {
    reads = [];
    const shown = await page.evaluate(() => {
      document.querySelector('#slow').click();
      const t = document.querySelector('#modal .body').textContent;
      document.querySelector('#fast').click();
      return t;
    });
    assert.equal(shown, '…');
    await page.locator('#modal .body p.peeked').waitFor();
    await page.waitForTimeout(800);
    assert.equal(await body().locator('p.peeked').textContent(), 'fast page');
    assert.equal(await body().locator('header').count(), 0);
    // The overlay's body was wired: its chooser hides the other label.
    assert.equal(await body().locator('label[data-for=y]').isHidden(), true);
    // The slow read was aborted, at times before it left the browser.
    assert.deepEqual(reads.at(-1), { name: 'fast', regions: null, xrw: 'fetch' });
    assert.ok(reads.every((r) => r.xrw === 'fetch'));
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#modal').hidden, document.querySelector('#modal .body').innerHTML, window.stopped]), [true, '', 1]);
    // Other clicks and foreign addresses do nothing here.
    await page.evaluate(() => {
      document.querySelector('#plainspan').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
      document.querySelector('#evil').click();
    });
    assert.equal(await page.locator('#modal').isHidden(), true);
    await assertClean(page);
  });

  test('an action inside the overlay re-reads the overlay, not the page', async () => {
    await page.locator('#act').click();
    await page.locator('#modal .runs', { hasText: '1' }).waitFor();
    reads = [];
    probes.length = 0;
    await page.locator('#runnow').click();
    await page.locator('#modal .runs', { hasText: '3' }).waitFor({ timeout: 5000 });
    assert.equal(probes.length, 1);
    assert.ok(reads.every((r) => r.name === 'act' && r.regions === 'runs'), JSON.stringify(reads));
    assert.equal(await page.locator('#runnow').isDisabled(), false);
    assert.equal(await toastText(page), 'checking…');
    assert.equal(await page.evaluate(() => window.stay), 1);
    await shot(page, 'overlay');
    // The backdrop closes it; a click inside the box does not.
    await page.locator('#modal p').first().click();
    assert.equal(await page.locator('#modal').isVisible(), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#modal').isHidden(), true);
    await assertClean(page);
  });

  test('a failed read shows its message', async () => {
    const [res] = await Promise.all([page.waitForResponse('**/fixture/peek/broken'), page.locator('#broken').click()]);
    expectAnswer(page, res);
    await page.locator('#modal .body', { hasText: 'HTTP 500' }).waitFor();
    await page.locator('#modal .close').click();
    assert.equal(await page.locator('#modal').isHidden(), true);
    await assertClean(page);
  });
});

describe('owner folds and relative times', () => {
  const owner = (key) =>
    `<tbody data-owner="${key}"><tr class="owner"><td><button type="button" class="ownerfold">▾</button> ${key}</td></tr><tr class="site"><td>a.${key}</td></tr><tr class="site"><td>b.${key}</td></tr></tbody>`;

  test('folding an owner hides its rows, is saved, and holds across a reload and a refresh', async () => {
    const since = Math.floor(Date.now() / 1000) - 125;
    const html = (prefs) => shell(`<div data-live-region="tree"><table>${owner('c1')}${owner('acme')}</table></div><span class="since" data-since="${since}">?</span>`, prefs);
    await load(page, '/fixture/owners', html('{}'));
    const state = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('tbody[data-owner]')]
          .map((b) => b.querySelector('.ownerfold').textContent + b.querySelector('.ownerfold').getAttribute('aria-expanded') + [...b.rows].map((r) => (r.offsetParent ? 'v' : '-')).join(''))
          .join(' '),
      );
    assert.equal(await state(), '▾truevvv ▾truevvv');
    const [put] = await Promise.all([page.waitForRequest((r) => r.url().endsWith('/api/v1/account/prefs') && r.method() === 'PUT'), page.locator('tbody[data-owner=acme] .ownerfold').click()]);
    assert.deepEqual(JSON.parse(put.postData()).folded_owners, ['acme']);
    assert.equal(await state(), '▾truevvv ▸falsev--');
    await put.response();

    // Reloaded with the account's preferences, then a refresh that replaces the rows.
    const real = await page.context().request.get('/wall');
    const prefs = /data-prefs="([^"]*)"/.exec(await real.text())[1].replace(/&quot;|&#34;/g, '"');
    await load(page, '/fixture/owners', html(prefs));
    assert.equal(await state(), '▾truevvv ▸falsev--');
    const writes = await page.evaluate((inner) => {
      const region = document.querySelector('[data-live-region=tree]');
      region.innerHTML = inner;
      KT.wire(region);
      // A pass with nothing to change writes nothing.
      let n = 0;
      const mo = new MutationObserver((m) => (n += m.length));
      mo.observe(region, { subtree: true, attributes: true, childList: true, characterData: true });
      KT.wire(region);
      return new Promise((r) => setTimeout(() => r(n), 0));
    }, `<table>${owner('c1')}${owner('acme')}</table>`);
    assert.equal(writes, 0);
    assert.equal(await state(), '▾truevvv ▸falsev--');
    await page.locator('tbody[data-owner=acme] .ownerfold').click();
    assert.equal(await state(), '▾truevvv ▾truevvv');

    // Relative times tick every 10 s.
    await page.locator('span.since', { hasText: /^2m$/ }).waitFor({ timeout: 12000 });
    await page.waitForTimeout(500);
    await assertClean(page);
  });
});

describe('the chart legend', () => {
  test('hidden by the preference; its links store it', async () => {
    const html = (prefs) =>
      shell('<div id="legend"><a href="#" id="legend-toggle">hide</a> legend</div><a href="#" id="legend-show">show the legend</a>', prefs);
    await load(page, '/fixture/legend', html('{"legend":false}'));
    const state = () => page.evaluate(() => [document.querySelector('#legend').hidden, document.querySelector('#legend-show').hidden]);
    assert.deepEqual(await state(), [true, false]);
    const saved = () => page.waitForRequest((r) => r.url().endsWith('/api/v1/account/prefs') && r.method() === 'PUT');
    let [put] = await Promise.all([saved(), page.locator('#legend-show').click()]);
    assert.equal(JSON.parse(put.postData()).legend, true);
    assert.deepEqual(await state(), [false, true]);
    [put] = await Promise.all([saved(), page.locator('#legend-toggle').click()]);
    assert.equal(JSON.parse(put.postData()).legend, false);
    assert.deepEqual(await state(), [true, false]);
    await put.response();
    await assertClean(page);
  });
});
