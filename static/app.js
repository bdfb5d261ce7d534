// The console's page behaviours: every change a person makes goes to the JSON API from here,
// declared entirely by attributes in the server's markup (API buttons and forms, choosers, pick
// lists, the duration control, "all" ticks, copy buttons, list filters, the overlay, owner folds,
// ticking relative times and the "Add" menu link). Plain script, loaded deferred after core.js;
// it registers one wiring hook, which the runtime runs on the document, on every swapped region
// and on the overlay's body.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var $$ = KT.$$;

  // Each behaviour binds an element once, however many wiring passes meet it.
  function once(el, key) {
    var m = el._ktOnce || (el._ktOnce = {});
    if (m[key]) return false;
    m[key] = true;
    return true;
  }

  function each(root, sel, key, fn) {
    $$(sel, root).forEach(function (el) {
      if (once(el, key)) fn(el);
    });
  }

  // Only an address of this origin is ever opened from markup or an answer: a path, not a
  // scheme-relative "//host" nor the "/\host" browsers read the same way.
  function localPath(u) {
    return typeof u === 'string' && u.charAt(0) === '/' && u.charAt(1) !== '/' && u.charAt(1) !== '\\';
  }

  function go(u) {
    if (localPath(u)) location.assign(u);
  }

  function waitOf(el) {
    var raw = el.getAttribute('data-reload');
    var n = raw === null || raw.trim() === '' ? NaN : Number(raw);
    return isFinite(n) && n >= 0 ? n : 400;
  }

  function has(o, k) {
    return o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);
  }

  // ---- The overlay ----------------------------------------------------------------------------

  var modal = { el: null, body: null, url: '', ctl: null, last: 0, timers: [] };

  function inModal(el) {
    return !!(modal.el && modal.el.contains(el));
  }

  function modalOpen() {
    return !!(modal.el && !modal.el.hidden && modal.url);
  }

  function landModal(html) {
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var main = doc.querySelector('main');
    modal.body.innerHTML = main ? main.innerHTML : doc.body ? doc.body.innerHTML : '';
    modal.last = Date.now();
    KT.wire(modal.body);
  }

  // Reads the overlay's address; only the read asked last may land.
  function readModal(quiet) {
    if (modal.ctl) modal.ctl.abort();
    var ctl = new AbortController();
    modal.ctl = ctl;
    var late = setTimeout(function () {
      ctl.abort();
    }, 20000);
    if (!quiet) modal.body.textContent = '…';
    fetch(modal.url, { credentials: 'same-origin', headers: { 'X-Requested-With': 'fetch' }, signal: ctl.signal })
      .then(function (res) {
        KT.buildSeen(res.headers.get('X-Kestrane-Build'));
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.text();
      })
      .then(
        function (html) {
          if (modal.ctl !== ctl) return;
          modal.ctl = null;
          landModal(html);
        },
        function (err) {
          if (modal.ctl !== ctl) return;
          modal.ctl = null;
          if (!quiet) modal.body.textContent = err && err.message ? err.message : String(err);
        },
      )
      .then(function () {
        clearTimeout(late);
      });
  }

  function openModal(url) {
    if (!modal.el || !localPath(url)) return false;
    modal.url = url;
    modal.timers.forEach(clearTimeout);
    modal.timers = [];
    modal.el.hidden = false;
    readModal(false);
    // The overlay keeps its own regions current on the page's pace, at most every 4 s.
    KT.live.on(tickModal, modal.body, 'modal');
    return true;
  }

  function tickModal() {
    if (!modalOpen() || modal.ctl) return;
    var now = Date.now();
    if (now - modal.last < Math.max(4000, KT.live.pace())) return;
    modal.last = now;
    KT.refreshIn(modal.body, modal.url, false);
  }

  function closeModal() {
    if (!modal.el) return;
    if (modal.ctl) modal.ctl.abort();
    modal.ctl = null;
    modal.url = '';
    modal.timers.forEach(clearTimeout);
    modal.timers = [];
    modal.el.hidden = true;
    modal.body.textContent = '';
    if (typeof KT.stopCharts === 'function') KT.stopCharts();
  }

  // Re-reads the open overlay: its live regions when it has any (what the reader typed
  // elsewhere in it stays), else its whole body.
  function reopenModal() {
    if (!modalOpen()) return;
    modal.last = Date.now();
    if (modal.body.querySelector('[data-live-region]')) KT.refreshIn(modal.body, modal.url, true);
    else if (!modal.ctl) readModal(true);
  }

  // An action inside the overlay: read again after its wait, then 3 s and 8 s later, since a
  // requested check takes a moment to run.
  function afterModalAction(wait) {
    var url = modal.url;
    [wait, 3000, 8000].forEach(function (t) {
      modal.timers.push(
        setTimeout(function () {
          if (modal.url === url) reopenModal();
        }, t),
      );
    });
  }

  function wireModal() {
    var el = document.getElementById('modal');
    if (!el || !once(el, 'modal')) return;
    modal.el = el;
    modal.body = el.querySelector('.body, .modalbody') || el;
    // The backdrop is the overlay element itself; the box inside it holds the page.
    el.addEventListener('click', function (ev) {
      if (ev.target === el) closeModal();
    });
    var close = el.querySelector('.close');
    if (close) close.addEventListener('click', closeModal);
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && !el.hidden) closeModal();
    });
    document.addEventListener('click', function (ev) {
      if (ev.defaultPrevented || ev.button !== 0 || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
      var a = ev.target.closest && ev.target.closest('[data-peek]');
      if (!a) return;
      if (openModal(a.getAttribute('data-peek'))) ev.preventDefault();
    });
  }

  // ---- After an API call ----------------------------------------------------------------------

  function settle(ctl, owner, wait, reloadNow) {
    if (inModal(owner)) {
      ctl.disabled = false;
      afterModalAction(wait);
      return;
    }
    if (reloadNow) location.reload();
    else
      setTimeout(function () {
        location.reload();
      }, wait);
  }

  function failed(ctl, err) {
    KT.toast(err && err.message ? err.message : String(err), true);
    ctl.disabled = false;
  }

  // ---- API buttons ----------------------------------------------------------------------------

  function wireButton(b) {
    b.addEventListener('click', function (ev) {
      ev.preventDefault();
      if (b.disabled) return;
      var ask = b.getAttribute('data-confirm');
      if (ask && !window.confirm(ask)) return;
      var body;
      var raw = b.getAttribute('data-body');
      if (raw !== null && raw !== '') {
        try {
          body = JSON.parse(raw);
        } catch (e) {
          KT.toast('data-body: not JSON', true);
          return;
        }
      }
      b.disabled = true;
      KT.api(b.getAttribute('data-api').toUpperCase(), b.getAttribute('data-url'), body).then(function () {
        KT.toast(b.getAttribute('data-done') || 'Done');
        var next = b.getAttribute('data-next');
        if (localPath(next)) return go(next);
        settle(b, b, waitOf(b), false);
      }, failed.bind(null, b));
    });
  }

  // ---- API forms ------------------------------------------------------------------------------

  var SKIPPED = { submit: 1, button: 1, reset: 1, image: 1, file: 1 };

  // Sets `value` at the dotted path, creating objects on the way. Objects have no prototype, so
  // no name reaches one.
  function setPath(obj, path, value, push) {
    var parts = path.split('.');
    var o = obj;
    for (var i = 0; i < parts.length - 1; i++) {
      var p = parts[i];
      if (o[p] === null || typeof o[p] !== 'object' || Array.isArray(o[p])) o[p] = Object.create(null);
      o = o[p];
    }
    var last = parts[parts.length - 1];
    if (push) {
      if (!Array.isArray(o[last])) o[last] = [];
      o[last].push(value);
    } else o[last] = value;
  }

  function asInt(v) {
    var n = parseInt(String(v).trim(), 10);
    return isFinite(n) ? n : 0;
  }

  // The body of a form, its address with the field marks filled, and the address to open after
  // success; or the error that stops the submission.
  function buildForm(f) {
    var url = f.getAttribute('data-url') || '';
    var body = Object.create(null);
    var els = Array.prototype.slice.call(f.elements);
    for (var i = 0; i < els.length; i++) {
      var el = els[i];
      var name = el.name;
      var tag = el.tagName;
      if (!name || el.disabled || name.charAt(0) === '_') continue;
      if (tag === 'FIELDSET' || tag === 'OUTPUT' || tag === 'OBJECT' || tag === 'BUTTON' || SKIPPED[el.type]) continue;
      var mark = '{' + name + '}';
      if (url.indexOf(mark) >= 0) {
        url = url.split(mark).join(encodeURIComponent(el.value));
        continue;
      }
      var ints = el.hasAttribute('data-ints');
      if (el.type === 'checkbox' && el.hasAttribute('data-multi')) {
        if (el.checked) setPath(body, name, ints ? asInt(el.value) : el.value, true);
        continue;
      }
      if (el.type === 'radio' && !el.checked) continue;
      var raw = el.value;
      var v;
      if (el.type === 'checkbox') v = el.checked;
      else if (tag === 'SELECT' && el.multiple) {
        v = Array.prototype.filter
          .call(el.options, function (o) {
            return o.selected;
          })
          .map(function (o) {
            return ints ? asInt(o.value) : o.value;
          });
        raw = v.length ? raw : '';
      } else if (el.hasAttribute('data-bool')) v = raw === 'true';
      else if (el.hasAttribute('data-float')) {
        v = parseFloat(raw);
        if (!isFinite(v)) v = 0;
      } else if (el.hasAttribute('data-int')) v = asInt(raw);
      else if (el.hasAttribute('data-json')) {
        if (raw.trim() === '') v = {};
        else {
          try {
            v = JSON.parse(raw);
          } catch (e) {
            return { error: name + ': not JSON' };
          }
        }
      } else if (el.hasAttribute('data-list')) {
        v = raw
          .split(',')
          .map(function (s) {
            return s.trim();
          })
          .filter(Boolean);
      } else v = raw;
      if (el.hasAttribute('data-omitempty') && (raw === '' || v === '' || (Array.isArray(v) && !v.length))) continue;
      var plain = el.type === 'checkbox' || el.type === 'radio';
      if (tag === 'INPUT' && !plain && el.type !== 'text' && !el.required && raw === '') continue;
      setPath(body, name, v, false);
    }
    var goto = f.getAttribute('data-goto');
    if (goto) {
      goto = goto.replace(/\{([^{}]+)\}/g, function (m, n) {
        var el = f.elements.namedItem(n);
        return el ? encodeURIComponent(String(el.value).trim()) : m;
      });
    }
    return { url: url, body: body, goto: goto };
  }

  function wireForm(f) {
    f.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (f._ktBusy) return;
      var sub = ev.submitter;
      var ask = sub && sub.getAttribute('data-confirm');
      if (ask && !window.confirm(ask)) return;
      var built = buildForm(f);
      if (built.error) {
        KT.toast(built.error, true);
        return;
      }
      var btn = f.querySelector('button, input[type="submit"]') || sub;
      f._ktBusy = true;
      if (btn) btn.disabled = true;
      var done = function () {
        f._ktBusy = false;
      };
      KT.api(f.getAttribute('data-api').toUpperCase(), built.url, built.body).then(
        function (ans) {
          done();
          var show = f.getAttribute('data-show');
          var shown = false;
          if (show && has(ans, show) && ans[show] !== null && ans[show] !== undefined) {
            window.prompt('Copy it now — it is shown once:', String(ans[show]));
            shown = true;
          }
          KT.toast(f.getAttribute('data-done') || 'Saved');
          var next = f.getAttribute('data-next');
          if (localPath(next)) return go(next);
          var from = f.getAttribute('data-goto-from');
          if (from && has(ans, from) && localPath(ans[from])) {
            setTimeout(go, 300, ans[from]);
            return;
          }
          if (localPath(built.goto)) {
            setTimeout(go, 600, built.goto);
            return;
          }
          settle(btn || { disabled: false }, f, waitOf(f), shown);
        },
        function (err) {
          done();
          failed(btn || {}, err);
        },
      );
    });
  }

  // ---- Choosers, pick lists, durations, "all" ticks -------------------------------------------

  function optionValues(sel) {
    return Array.prototype.map.call(sel.options, function (o) {
      return o.value;
    });
  }

  function wireChooser(sel) {
    var scope = sel.form || sel.closest('form') || document;
    var apply = function () {
      var own = optionValues(sel);
      $$('label[data-for]', scope).forEach(function (l) {
        var names = l.getAttribute('data-for').split(/\s+/).filter(Boolean);
        var ruled = names.some(function (n) {
          return own.indexOf(n) >= 0;
        });
        if (!ruled) return;
        var show = names.indexOf(sel.value) >= 0;
        if (l.hidden === show) l.hidden = !show;
        $$('input, select, textarea', l).forEach(function (x) {
          if (x.disabled === show) x.disabled = !show;
        });
      });
    };
    sel.addEventListener('change', apply);
    apply();
  }

  function wirePicklist(pl) {
    var box = pl.querySelector('.pickfilter');
    var count = pl.querySelector('.pickcount');
    var apply = function () {
      var q = box ? box.value.trim().toLowerCase() : '';
      var ticked = 0;
      $$('.pickitems .check', pl).forEach(function (line) {
        var cb = line.querySelector('input[type="checkbox"]');
        var on = !!(cb && cb.checked);
        if (on) ticked++;
        var hide = q !== '' && !on && line.textContent.toLowerCase().indexOf(q) < 0;
        if (line.hidden !== hide) line.hidden = hide;
      });
      if (count) count.textContent = ticked ? ticked + ' ' + (count.getAttribute('data-word') || 'selected') : '';
    };
    if (box) box.addEventListener('input', apply);
    pl.addEventListener('change', apply);
    apply();
  }

  var UNITS = [
    [86400, 'd'],
    [3600, 'h'],
    [60, 'm'],
  ];

  // Seconds as a written live setting: the largest whole unit, else seconds.
  function writtenDur(s) {
    for (var i = 0; i < UNITS.length; i++) {
      if (s >= UNITS[i][0] && s % UNITS[i][0] === 0) return s / UNITS[i][0] + UNITS[i][1];
    }
    return s + 's';
  }

  function wireDuration(box) {
    var pick = box.querySelector('.durpick');
    var custom = box.querySelector('.durcustom');
    var num = box.querySelector('.durn');
    var unit = box.querySelector('.duru');
    var out = box.querySelector('input[type="hidden"]');
    if (!pick || !out) return;
    var written = out.hasAttribute('data-written') || box.hasAttribute('data-written');
    var apply = function (quiet) {
      var isCustom = pick.value === 'custom';
      if (custom && custom.hidden === isCustom) custom.hidden = !isCustom;
      var secs;
      if (isCustom) {
        var n = Math.floor(Number(num ? num.value : ''));
        if (!(n >= 1)) n = 1;
        secs = n * (asInt(unit ? unit.value : 1) || 1);
      } else secs = asInt(pick.value);
      var v = written ? writtenDur(secs) : String(secs);
      if (out.value === v) return;
      out.value = v;
      if (quiet) return;
      // The settings form watches its fields for changes; a hidden field says nothing itself.
      out.dispatchEvent(new Event('input', { bubbles: true }));
      out.dispatchEvent(new Event('change', { bubbles: true }));
    };
    box.addEventListener('change', function (ev) {
      if (ev.target !== out) apply(false);
    });
    box.addEventListener('input', function (ev) {
      if (ev.target === num) apply(false);
    });
    apply(true);
  }

  function wireAllTick(all) {
    var scope = all.form || all.closest('form') || document;
    var name = all.getAttribute('data-all');
    var peers = function () {
      return $$('input[type="checkbox"][name="' + CSS.escape(name) + '"]', scope);
    };
    var paint = function () {
      peers().forEach(function (p) {
        var l = p.closest('.tick');
        if (l && l.classList.contains('off') !== all.checked) l.classList.toggle('off', all.checked);
      });
    };
    var noneTicked = function () {
      return !peers().some(function (p) {
        return p.checked;
      });
    };
    all.addEventListener('change', function () {
      if (all.checked) {
        peers().forEach(function (p) {
          p.checked = false;
        });
      } else if (noneTicked()) all.checked = true;
      paint();
    });
    peers().forEach(function (p) {
      if (!once(p, 'allpeer')) return;
      p.addEventListener('change', function () {
        all.checked = noneTicked();
        paint();
      });
    });
    paint();
  }

  // ---- Copy buttons, the legend, the "Add" menu link ------------------------------------------

  function copy(text, said) {
    var refuse = function () {
      KT.toast('Cannot copy here', true);
    };
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return refuse();
    navigator.clipboard.writeText(text).then(function () {
      KT.toast(said);
    }, refuse);
  }

  function wireCopy(el) {
    el.addEventListener('click', function (ev) {
      ev.preventDefault();
      ev.stopPropagation();
      if (el.hasAttribute('data-copy')) {
        var text = el.getAttribute('data-copy');
        copy(text, 'Copied ' + text);
        return;
      }
      var of = document.getElementById(el.getAttribute('data-copy-of'));
      copy(of ? of.textContent.trim() : '', 'Copied');
    });
  }

  function paintLegend() {
    var off = KT.prefs.legend === false;
    var legend = document.getElementById('legend');
    var show = document.getElementById('legend-show');
    if (legend && legend.hidden !== off) legend.hidden = off;
    if (show && show.hidden === off) show.hidden = !off;
  }

  function wireLegend(root) {
    each(root, '#legend-toggle', 'legend', function (t) {
      t.addEventListener('click', function (ev) {
        ev.preventDefault();
        KT.savePrefs({ legend: KT.prefs.legend === false });
        paintLegend();
      });
    });
    each(root, '#legend-show', 'legend', function (t) {
      t.addEventListener('click', function (ev) {
        ev.preventDefault();
        KT.savePrefs({ legend: true });
        paintLegend();
      });
    });
    if (root.querySelector('#legend, #legend-show')) paintLegend();
  }

  function wireAddLink(a) {
    a.addEventListener('click', function (ev) {
      var menu = document.querySelector('details.addmenu');
      if (!menu) return;
      ev.preventDefault();
      menu.open = true;
      menu.scrollIntoView({ behavior: 'smooth', block: 'start' });
      var first = menu.querySelector('input:not([type="hidden"]), select, textarea');
      if (first) first.focus({ preventScroll: true });
    });
  }

  // ---- List filters ---------------------------------------------------------------------------

  function facetsOf(bar) {
    return $$('.fbtns[data-facet]', bar).map(function (box) {
      var chips = $$('.fb', box);
      var keys = chips.map(function (c) {
        return c.getAttribute('data-v') || '';
      });
      var defOff = chips
        .filter(function (c) {
          return c.hasAttribute('data-off');
        })
        .map(function (c) {
          return c.getAttribute('data-v') || '';
        });
      return { box: box, name: box.getAttribute('data-facet'), chips: chips, keys: keys, defOff: defOff };
    });
  }

  function atDefault(facet) {
    var st = facet.box._ktFacet;
    var sel = st._sel;
    var off = st._off || new Set();
    if (sel && sel.size) return false;
    if (off.size !== facet.defOff.length) return false;
    return facet.defOff.every(function (k) {
      return off.has(k);
    });
  }

  function resetFacet(facet) {
    var st = facet.box._ktFacet;
    st._sel = new Set();
    st._off = new Set(facet.defOff);
  }

  function applyFilter(bar) {
    var box = bar.querySelector('.ffilter');
    var q = box ? box.value.trim().toLowerCase() : '';
    var facets = facetsOf(bar).filter(function (f) {
      return f.box._ktFacet;
    });
    var rows = $$(bar.getAttribute('data-rows') || 'tr');
    var kept = 0;
    var tally = facets.map(function () {
      return Object.create(null);
    });
    rows.forEach(function (row) {
      var keep = q === '' || (row.getAttribute('data-text') || '').toLowerCase().indexOf(q) >= 0;
      facets.forEach(function (f, i) {
        var v = row.getAttribute('data-f-' + f.name) || '';
        tally[i][v] = (tally[i][v] || 0) + 1;
        if (keep && KT.hiddenSeries(f.box._ktFacet, v)) keep = false;
      });
      if (keep) kept++;
      if (row.classList.contains('fout') === keep) row.classList.toggle('fout', !keep);
    });
    facets.forEach(function (f, i) {
      f.chips.forEach(function (c, j) {
        var n = c.querySelector('span.n');
        if (!n) {
          n = document.createElement('span');
          n.className = 'n';
          c.appendChild(n);
        }
        var t = tally[i][f.keys[j]] ? String(tally[i][f.keys[j]]) : '';
        if (n.textContent !== t) n.textContent = t;
      });
    });
    var groups = bar.getAttribute('data-groups');
    if (groups) {
      $$(groups).forEach(function (g) {
        var mine = rows.filter(function (r) {
          return g.contains(r);
        });
        var out =
          mine.length > 0 &&
          mine.every(function (r) {
            return r.classList.contains('fout');
          });
        if (g.classList.contains('fout') !== out) g.classList.toggle('fout', out);
      });
    }
    var count = bar.querySelector('.fcount');
    if (!count) return;
    var active =
      q !== '' ||
      facets.some(function (f) {
        return !atDefault(f);
      });
    count.textContent = '';
    if (!active) return;
    count.appendChild(document.createTextNode(kept + ' / ' + rows.length + ' · '));
    var clear = document.createElement('a');
    clear.href = '#';
    clear.className = 'fclear';
    clear.textContent = 'clear the filter';
    clear.addEventListener('click', function (ev) {
      ev.preventDefault();
      if (box) box.value = '';
      facetsOf(bar).forEach(function (f) {
        if (!f.box._ktFacet) return;
        resetFacet(f);
        // Repaints the chips; the listeners stay bound once.
        KT.pickSeries(f.box._ktFacet, f.box, f.keys, bar._ktApply, KT.CHIPS);
      });
      applyFilter(bar);
    });
    count.appendChild(clear);
  }

  function wireFilter(bar) {
    var box = bar.querySelector('.ffilter');
    var apply = function () {
      applyFilter(bar);
    };
    bar._ktApply = apply;
    facetsOf(bar).forEach(function (f) {
      var st = { _sel: new Set(), _off: new Set() };
      f.box._ktFacet = st;
      resetFacet(f);
      KT.pickSeries(st, f.box, f.keys, apply, KT.CHIPS);
    });
    if (box) box.addEventListener('input', apply);
    apply();
  }

  document.addEventListener('kt:swapped', function () {
    $$('.treebar[data-filter]').forEach(function (bar) {
      if (bar._ktOnce && bar._ktOnce.filter) applyFilter(bar);
    });
  });

  // ---- Owner folds and relative times ---------------------------------------------------------

  function foldedOwners() {
    var l = KT.prefs.folded_owners;
    return Array.isArray(l) ? l : [];
  }

  function paintOwner(body) {
    var off = foldedOwners().indexOf(body.getAttribute('data-owner')) >= 0;
    Array.prototype.forEach.call(body.rows, function (row, i) {
      var hide = off && i > 0;
      if (row.classList.contains('ofold') !== hide) row.classList.toggle('ofold', hide);
    });
    var btn = body.querySelector('.ownerfold');
    if (!btn) return;
    var glyph = off ? '▸' : '▾';
    if (btn.textContent !== glyph) btn.textContent = glyph;
    if (btn.getAttribute('aria-expanded') !== String(!off)) btn.setAttribute('aria-expanded', String(!off));
  }

  function wireOwners(root) {
    var bodies = $$('tbody[data-owner]', root);
    if (root.matches && root.matches('tbody[data-owner]')) bodies.push(root);
    bodies.forEach(function (body) {
      paintOwner(body);
      var btn = body.querySelector('.ownerfold');
      if (!btn || !once(btn, 'ownerfold')) return;
      btn.addEventListener('click', function (ev) {
        ev.preventDefault();
        ev.stopPropagation();
        var key = body.getAttribute('data-owner');
        var l = foldedOwners().filter(function (k) {
          return k !== key;
        });
        if (l.length === foldedOwners().length) l.push(key);
        KT.savePrefs({ folded_owners: l });
        $$('tbody[data-owner="' + CSS.escape(key) + '"]').forEach(paintOwner);
      });
    });
  }

  var sinceTimer = null;
  function tickSince() {
    $$('span.since[data-since]').forEach(function (s) {
      var t = KT.ago(Number(s.getAttribute('data-since')) || 0);
      if (s.textContent !== t) s.textContent = t;
    });
  }

  // ---- Wiring ---------------------------------------------------------------------------------

  KT.onWire(function (root) {
    wireModal();
    each(root, 'button[data-api]', 'api', wireButton);
    each(root, 'form[data-api]', 'api', wireForm);
    each(root, 'select[data-chooser]', 'chooser', wireChooser);
    each(root, '.picklist', 'picklist', wirePicklist);
    each(root, '[data-dur]', 'dur', wireDuration);
    each(root, 'input[type="checkbox"][data-all]', 'all', wireAllTick);
    each(root, '[data-copy], [data-copy-of]', 'copy', wireCopy);
    each(root, '[data-menu="add"]', 'menu', wireAddLink);
    each(root, '.treebar[data-filter]', 'filter', wireFilter);
    wireLegend(root);
    wireOwners(root);
    if (!sinceTimer) sinceTimer = setInterval(tickSince, 10000);
  });

  KT.reopenModal = reopenModal;
})();

// The alerting block. Its form composes its own request, because a plain form cannot tell
// "inherit" (null) from "nowhere" (an empty list) and "these channels" (a list): PUT to
// /api/v1/alerting/<scope>/<ref> with {"importance": {kind: shift} or null, "channels": null,
// [] or the ticked ids}; "Back to inheriting" DELETEs the rule.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var $$ = KT.$$;

  function modeOf(f) {
    var on = f.querySelector('input[name="where"]:checked');
    return on ? on.value : 'inherit';
  }

  // The channel ticks count only for "these": greyed and disabled otherwise.
  function paintChannels(f) {
    var live = modeOf(f) === 'these';
    $$('input[name="ch"]', f).forEach(function (c) {
      c.disabled = !live;
      var line = c.closest('label') || c;
      if (line.classList.contains('off') === live) line.classList.toggle('off', !live);
    });
  }

  function choose(f, mode) {
    var r = f.querySelector('input[name="where"][value="' + mode + '"]');
    if (r) r.checked = true;
    paintChannels(f);
  }

  function alertBody(f) {
    var importance = {};
    var any = false;
    $$('select', f).forEach(function (s) {
      if (s.name.indexOf('importance.') !== 0 || s.value === '') return;
      importance[s.name.slice('importance.'.length)] = parseInt(s.value, 10);
      any = true;
    });
    var mode = modeOf(f);
    var channels = null;
    if (mode === 'none') channels = [];
    else if (mode === 'these')
      channels = $$('input[name="ch"]', f)
        .filter(function (c) {
          return c.checked;
        })
        .map(function (c) {
          return parseInt(c.value, 10);
        });
    return { importance: any ? importance : null, channels: channels };
  }

  function ruleAddress(f) {
    return (
      '/api/v1/alerting/' +
      encodeURIComponent(f.getAttribute('data-scope') || '') +
      '/' +
      encodeURIComponent(f.getAttribute('data-ref') || '')
    );
  }

  function send(f, ctl, method, body, said) {
    if (f._ktBusy) return;
    f._ktBusy = true;
    ctl.disabled = true;
    KT.api(method, ruleAddress(f), body).then(
      function () {
        KT.toast(said);
        setTimeout(function () {
          location.reload();
        }, 400);
      },
      function (err) {
        f._ktBusy = false;
        ctl.disabled = false;
        KT.toast(err && err.message ? err.message : String(err), true);
      },
    );
  }

  function wireAlertForm(f) {
    paintChannels(f);
    $$('input[name="where"]', f).forEach(function (r) {
      r.addEventListener('change', function () {
        paintChannels(f);
      });
    });
    // Nobody ticks a channel meaning the tick to be ignored: a tick chooses "these", also from
    // a greyed line (a disabled box takes no click, its label does).
    $$('input[name="ch"]', f).forEach(function (c) {
      var line = c.closest('label');
      if (line)
        line.addEventListener('click', function (ev) {
          if (!c.disabled) return;
          ev.preventDefault();
          choose(f, 'these');
          c.checked = true;
        });
      c.addEventListener('change', function () {
        if (c.checked && modeOf(f) !== 'these') choose(f, 'these');
      });
    });
    f.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var btn = f.querySelector('button[type="submit"]') || {};
      send(f, btn, 'PUT', alertBody(f), 'Saved');
    });
    var clear = f.querySelector('[data-clear]');
    if (clear)
      clear.addEventListener('click', function (ev) {
        ev.preventDefault();
        send(f, clear, 'DELETE', undefined, 'Back to inheriting');
      });
  }

  KT.onWire(function (root) {
    $$('form.alertform', root).forEach(function (f) {
      var m = f._ktOnce || (f._ktOnce = {});
      if (m.alerting) return;
      m.alerting = true;
      wireAlertForm(f);
    });
  });
})();

// ---- Settings pages: the settings form, the cost of a cadence, name-server sets --------------
// A block of its own, registered after the behaviours above so that every duration control of
// a page has written its hidden field before the settings form and the cost line remember what
// the page served.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var $$ = KT.$$;

  function once(el, key) {
    var m = el._ktOnce || (el._ktOnce = {});
    if (m[key]) return false;
    m[key] = true;
    return true;
  }

  // ---- Name-server sets: one set a line, "name: server, server" ----

  // The sets of a box's text; a line without a colon is the set "ours".
  function parseSets(text) {
    var sets = [];
    String(text || '')
      .split('\n')
      .forEach(function (line) {
        line = line.trim();
        if (!line) return;
        var colon = line.indexOf(':');
        var name = colon < 0 ? 'ours' : line.slice(0, colon).trim();
        var rest = colon < 0 ? line : line.slice(colon + 1);
        var servers = rest
          .split(',')
          .map(function (s) {
            return s.trim();
          })
          .filter(Boolean);
        sets.push({ name: name, servers: servers });
      });
    return sets;
  }

  // The box's text of the sets: those with a name and a server, one a line.
  function setsText(sets) {
    return sets
      .filter(function (s) {
        return s.name.trim() && s.servers.length;
      })
      .map(function (s) {
        return s.name.trim() + ': ' + s.servers.join(', ') + '\n';
      })
      .join('');
  }

  // The setting's value: the JSON list of the sets that have servers, or '' when none has.
  function nsSets(text) {
    var list = parseSets(text)
      .filter(function (s) {
        return s.servers.length;
      })
      .map(function (s) {
        return { name: s.name, servers: s.servers };
      });
    return list.length ? JSON.stringify(list) : '';
  }

  function make(tag, cls, text) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function wireNSEdit(ed) {
    var box = ed.querySelector('textarea, input[type="hidden"]');
    var list = ed.querySelector('.nssets');
    var add = ed.querySelector('.nsadd');
    if (!box || !list) return;
    var sets = parseSets(box.value);

    var changed = function () {
      var text = setsText(sets);
      if (box.value === text) return;
      box.value = text;
      box.dispatchEvent(new Event('input', { bubbles: true }));
    };

    var addServer = function (set, input) {
      var v = input.value.replace(/,+$/, '').trim();
      input.value = '';
      if (!v) return;
      v.split(',').forEach(function (s) {
        s = s.trim();
        if (s) set.servers.push(s);
      });
      changed();
      draw(sets.indexOf(set));
    };

    var row = function (set, i) {
      var r = make('div', 'nsset');
      var name = make('input', 'nsname');
      name.type = 'text';
      name.placeholder = 'name of the set';
      name.value = set.name;
      name.addEventListener('input', function () {
        set.name = name.value;
        changed();
      });
      r.appendChild(name);
      var chips = make('span', 'nsservers');
      set.servers.forEach(function (s, j) {
        var chip = make('span', 'tag nsserver', s);
        var x = make('button', 'nsdrop', '×');
        x.type = 'button';
        x.title = 'remove';
        x.addEventListener('click', function () {
          set.servers.splice(j, 1);
          changed();
          draw(-1);
        });
        chip.appendChild(x);
        chips.appendChild(chip);
      });
      r.appendChild(chips);
      var more = make('input', 'nsmore');
      more.type = 'text';
      more.placeholder = 'ns1.example.net ↵';
      more.setAttribute('data-set', String(i));
      more.addEventListener('keydown', function (ev) {
        if (ev.key !== 'Enter' && ev.key !== ',') return;
        ev.preventDefault();
        addServer(set, more);
      });
      // A pasted list arrives at once.
      more.addEventListener('input', function () {
        if (more.value.indexOf(',') >= 0) addServer(set, more);
      });
      r.appendChild(more);
      var drop = make('button', 'nsdropset', 'remove the set');
      drop.type = 'button';
      drop.addEventListener('click', function () {
        sets.splice(sets.indexOf(set), 1);
        changed();
        draw(-1);
      });
      r.appendChild(drop);
      return r;
    };

    // Redraws every set; `focus` names the set whose new-server box keeps the focus.
    var draw = function (focus) {
      list.textContent = '';
      if (!sets.length) {
        list.appendChild(make('p', 'dim', 'No set yet: every domain reads "name servers elsewhere".'));
        return;
      }
      sets.forEach(function (s, i) {
        list.appendChild(row(s, i));
      });
      if (focus >= 0) {
        var again = list.querySelector('.nsmore[data-set="' + focus + '"]');
        if (again) again.focus();
      }
    };

    if (add) {
      add.addEventListener('click', function (ev) {
        ev.preventDefault();
        sets.push({ name: '', servers: [] });
        draw(-1);
        var names = list.querySelectorAll('.nsname');
        if (names.length) names[names.length - 1].focus();
      });
    }
    draw(-1);
  }

  // ---- The settings form ----

  function wireSettings(f) {
    var bound = $$('[data-key]', f);
    bound.forEach(function (el) {
      el._ktServed = el.value;
    });
    var bar = f.querySelector('.savebar');
    if (bar) bar.hidden = true;
    var touched = function () {
      if (bar && bar.hidden) bar.hidden = false;
    };
    f.addEventListener('input', touched);
    f.addEventListener('change', touched);
    f.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (f._ktBusy) return;
      var body = Object.create(null);
      var n = 0;
      bound.forEach(function (el) {
        if (el.value === el._ktServed) return;
        var v;
        if (el.hasAttribute('data-ns')) v = nsSets(el.value);
        else if (el.hasAttribute('data-keep') && el.value === '') return;
        else v = el.value.trim();
        body[el.getAttribute('data-key')] = v;
        n++;
      });
      if (!n) {
        KT.toast('Nothing changed');
        return;
      }
      var btn = (bar && bar.querySelector('button')) || f.querySelector('button[type="submit"]');
      f._ktBusy = true;
      if (btn) btn.disabled = true;
      KT.api('PUT', '/api/v1/settings', body).then(
        function () {
          KT.toast('Saved — applied live');
          setTimeout(function () {
            location.reload();
          }, 500);
        },
        function (err) {
          f._ktBusy = false;
          KT.toast(err && err.message ? err.message : String(err), true);
          if (btn) btn.disabled = false;
        },
      );
    });
  }

  // ---- The cost of a cadence ----

  var UNIT = { s: 1, m: 60, h: 3600, d: 86400 };

  // A written cadence in seconds: a leading whole number and an optional unit; else 0.
  function writtenSeconds(text) {
    var m = /^(\d+)([smhd]?)/.exec(String(text || '').trim());
    if (!m) return 0;
    return Number(m[1]) * (m[2] ? UNIT[m[2]] : 1);
  }

  function cadenceOf(cell) {
    var row = cell.closest('tr') || cell.parentNode;
    return row && row.querySelector('.cadence input[type="hidden"], [data-dur] input[type="hidden"]');
  }

  function wireProjection(line) {
    var form = line.closest('form') || document;
    var cells = $$('.proj[data-proj]', form);
    cells.forEach(function (c) {
      var field = cadenceOf(c);
      c._ktField = field;
      c._ktServed = field ? field.value : '';
    });
    var totalEl = line.querySelector('.projtotal');
    var recompute = function () {
      var total = Number(line.getAttribute('data-other')) || 0;
      var budget = Number(line.getAttribute('data-budget')) || 0;
      cells.forEach(function (c) {
        var field = c._ktField;
        if (!field || field.value === c._ktServed) {
          if (c.textContent !== '') c.textContent = '';
          total += Number(c.getAttribute('data-permin')) || 0;
          return;
        }
        var secs = writtenSeconds(field.value);
        var targets = Number(c.getAttribute('data-proj')) || 0;
        var fig = secs > 0 && targets > 0 ? (targets * 60) / secs : 0;
        c.textContent = fig.toFixed(1);
        total += fig;
      });
      if (!totalEl) return;
      totalEl.textContent = Math.round(total).toFixed(0);
      var over = budget > 0 && total > budget;
      if (totalEl.classList.contains('c-down') !== over) totalEl.classList.toggle('c-down', over);
    };
    form.addEventListener('change', recompute);
    form.addEventListener('input', recompute);
    recompute();
  }

  KT.onWire(function (root) {
    $$('[data-nsedit]', root).forEach(function (ed) {
      if (once(ed, 'nsedit')) wireNSEdit(ed);
    });
    var forms = $$('form#settings-form', root);
    if (root.matches && root.matches('form#settings-form')) forms.push(root);
    forms.forEach(function (f) {
      if (once(f, 'settings')) wireSettings(f);
    });
    $$('[data-projection]', root).forEach(function (line) {
      if (once(line, 'projection')) wireProjection(line);
    });
  });

  KT.nsSets = nsSets;
  KT.writtenSeconds = writtenSeconds;
})();


// ---- The hosts-and-sites tree: filters, status chips, sort, columns, folds, the cards menu ------
// The address bar is the only place a filter comes from: it is read once at load and never
// stored, so a later visit shows the whole fleet. The project's reading of the filter's row
// test (the text, the minimum, the trouble tag, the owner, the status pick, the managed-DNS
// mode) is noted at `rowOut`.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var $ = KT.$;
  var $$ = KT.$$;

  var ORDER = ['down', 'degraded', 'confirming', 'recovering', 'shielded', 'maintenance', 'suspended', 'external', 'unknown', 'ok'];
  var st = {
    pick: { _sel: new Set(), _off: new Set() },
    mdns: '',
    opened: new Set(),
    sort: null, // { key, asc }
    chipSig: '',
    read: false,
  };

  function toggle(el, cls, on) {
    if (el.classList.contains(cls) !== on) el.classList.toggle(cls, on);
  }
  function val(id) {
    var e = document.getElementById(id);
    return e ? e.value : '';
  }
  function statusOf(row) {
    return row.getAttribute('data-status') || 'unknown';
  }
  function ownerName(row) {
    var body = row.closest('tbody[data-ownername]');
    return body ? body.getAttribute('data-ownername').toLowerCase() : '';
  }
  function pickActive() {
    return st.pick._sel.size > 0 || st.pick._off.size > 0;
  }

  function criteria() {
    var c = {
      q: val('treefilter').trim().toLowerCase(),
      min: parseInt(val('minms'), 10) || 0,
      problem: val('problem'),
      owner: val('ownerfilter').trim().toLowerCase(),
      mdns: st.mdns,
    };
    c.on = !!(c.q || c.min > 0 || c.problem || c.owner || c.mdns === 'other' || pickActive());
    return c;
  }

  // A row is filtered out when any of these holds: the text is set and none of the domain, the
  // status, the answering address, the tags and the owner's name holds it; the minimum is above
  // 0 and the response is below it (none counts 0); a trouble tag is chosen and the row does not
  // carry it; the owner text is set and the owner's name does not hold it; the status pick hides
  // the row's status (none reads "unknown"); the managed-DNS mode is "other" and the row's
  // verdict is neither "mixed" nor "other".
  function rowOut(row, c) {
    if (c.q) {
      var hay = [row.getAttribute('data-name'), row.getAttribute('data-status'), row.getAttribute('data-addr'), row.getAttribute('data-tags'), ownerName(row)];
      var hit = hay.some(function (h) {
        return (h || '').toLowerCase().indexOf(c.q) >= 0;
      });
      if (!hit) return true;
    }
    if (c.min > 0 && (parseInt(row.getAttribute('data-ms'), 10) || 0) < c.min) return true;
    if (c.problem && (row.getAttribute('data-problems') || '').split(' ').indexOf(c.problem) < 0) return true;
    if (c.owner && ownerName(row).indexOf(c.owner) < 0) return true;
    if (pickActive() && KT.hiddenSeries(st.pick, statusOf(row))) return true;
    if (c.mdns === 'other') {
      var m = row.getAttribute('data-mdns');
      if (m !== 'mixed' && m !== 'other') return true;
    }
    return false;
  }

  function filter() {
    var tree = document.getElementById('tree');
    if (!tree) return;
    var c = criteria();
    var expand = tree.hasAttribute('data-expand-kids');
    var rows = $$('tr.site', tree);
    var kept = 0;
    var show = new Map();
    rows.forEach(function (row) {
      var ok = !rowOut(row, c);
      if (ok) kept++;
      show.set(row, ok ? 'in' : 'out');
    });
    // Children: kept ones keep their parent shown, greyed; healthy ones stay folded on the
    // overview unless unfolded or matched by an active filter.
    rows.forEach(function (row) {
      if (!row.classList.contains('child')) return;
      var parentDom = row.getAttribute('data-parentdom');
      if (show.get(row) === 'in') {
        var folded = !expand && statusOf(row) === 'ok' && !st.opened.has(parentDom) && !c.on;
        if (folded) {
          show.set(row, 'out');
          return;
        }
        var body = row.closest('tbody') || tree;
        var parent = body.querySelector('tr.site[data-name="' + CSS.escape(parentDom) + '"]');
        if (parent && show.get(parent) === 'out') show.set(parent, 'ctx');
      }
    });
    show.forEach(function (how, row) {
      toggle(row, 'fout', how === 'out');
      toggle(row, 'ctx', how === 'ctx');
    });
    $$('tr.owner', tree).forEach(function (o) {
      var body = o.closest('tbody');
      var any = $$('tr.site', body).some(function (r) {
        return show.get(r) !== 'out';
      });
      toggle(o, 'fout', !any);
    });
    $$('details.hostblock', tree).forEach(function (b) {
      var any = $$('tr.site', b).some(function (r) {
        return show.get(r) !== 'out';
      });
      var named = c.q !== '' && (b.getAttribute('data-host') || '').toLowerCase().indexOf(c.q) >= 0;
      toggle(b, 'fout', c.on && !any && !named);
    });
    $$('.caret[data-parent]', tree).forEach(function (b) {
      var t = (st.opened.has(b.getAttribute('data-parent')) ? '▾ ' : '▸ ') + b.textContent.replace(/^[▸▾]\s*/, '');
      if (b.textContent !== t) b.textContent = t;
    });
    count(c, kept, rows.length);
  }

  function count(c, kept, all) {
    var el = document.getElementById('treecount');
    if (!el) return;
    el.textContent = '';
    if (!c.on) return;
    el.appendChild(document.createTextNode(kept + ' / ' + all + ' · '));
    var a = document.createElement('a');
    a.href = '#';
    a.className = 'fclear';
    a.textContent = 'clear the filter';
    a.addEventListener('click', function (ev) {
      ev.preventDefault();
      clearAll();
    });
    el.appendChild(a);
  }

  function clearAll() {
    ['treefilter', 'minms', 'ownerfilter', 'problem'].forEach(function (id) {
      var e = document.getElementById(id);
      if (e) e.value = '';
    });
    st.mdns = '';
    st.pick._sel.clear();
    st.pick._off.clear();
    st.chipSig = '';
    chips();
    if (location.search) history.replaceState(history.state, '', location.pathname + location.hash);
    filter();
  }

  function label(word) {
    return word === 'ok' ? 'OK' : word.charAt(0).toUpperCase() + word.slice(1);
  }

  function chips() {
    var box = document.getElementById('statusbtns');
    var tree = document.getElementById('tree');
    if (!box || !tree) return;
    var n = Object.create(null);
    $$('tr.site', tree).forEach(function (r) {
      var s = statusOf(r);
      n[s] = (n[s] || 0) + 1;
    });
    var keys = Object.keys(n).sort(function (a, b) {
      var ia = ORDER.indexOf(a);
      var ib = ORDER.indexOf(b);
      if (ia < 0) ia = ORDER.length;
      if (ib < 0) ib = ORDER.length;
      return ia !== ib ? ia - ib : a < b ? -1 : a > b ? 1 : 0;
    });
    var sig = keys
      .map(function (k) {
        return k + ':' + n[k];
      })
      .join(',');
    if (sig === st.chipSig) return;
    st.chipSig = sig;
    box.textContent = '';
    keys.forEach(function (k) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'fb ' + KT.statusCls(k);
      b.setAttribute('data-v', k);
      b.textContent = label(k) + ' ';
      var c = document.createElement('span');
      c.className = 'n';
      c.textContent = String(n[k]);
      b.appendChild(c);
      box.appendChild(b);
    });
    KT.pickSeries(st.pick, box, keys, filter, KT.CHIPS);
  }

  function owners() {
    var list = document.getElementById('ownernames');
    if (!list) return;
    var names = Array.from(
      new Set(
        $$('tbody[data-ownername]').map(function (b) {
          return b.getAttribute('data-ownername');
        }),
      ),
    ).sort();
    list.textContent = '';
    names.forEach(function (n) {
      var o = document.createElement('option');
      o.value = n;
      list.appendChild(o);
    });
  }

  // ---- sorting ----

  function sortValue(row, key) {
    switch (key) {
      case 'ms':
        return parseInt(row.getAttribute('data-ms'), 10) || 0;
      case 'since':
        return parseInt(row.getAttribute('data-sincets'), 10) || 0;
      case 'status':
        return row.getAttribute('data-status') || '';
      case 'addr':
        return row.getAttribute('data-addr') || '';
      default:
        return row.getAttribute('data-name') || '';
    }
  }

  function sortTable(table, key, asc) {
    $$('tbody', table).forEach(function (body) {
      var groups = [];
      Array.prototype.forEach.call(body.rows, function (row) {
        if (!row.classList.contains('site')) return;
        if (row.classList.contains('child') && groups.length) groups[groups.length - 1].push(row);
        else groups.push([row]);
      });
      var keyed = groups.map(function (g, i) {
        return { g: g, v: sortValue(g[0], key), i: i };
      });
      keyed.sort(function (a, b) {
        var d = a.v < b.v ? -1 : a.v > b.v ? 1 : 0;
        if (!asc) d = -d;
        return d || a.i - b.i;
      });
      var frag = document.createDocumentFragment();
      keyed.forEach(function (k) {
        k.g.forEach(function (r) {
          frag.appendChild(r);
        });
      });
      body.appendChild(frag);
    });
    $$('th[data-sort]', table).forEach(function (th) {
      var on = th.getAttribute('data-sort') === key;
      toggle(th, 'on', on);
      toggle(th, 'asc', on && asc);
    });
  }

  function wireSort(th) {
    th.addEventListener('click', function () {
      var table = th.closest('table');
      var key = th.getAttribute('data-sort');
      var asc = !(th.classList.contains('on') && th.classList.contains('asc'));
      st.sort = { key: key, asc: asc };
      sortTable(table, key, asc);
    });
  }

  // ---- columns, problem cells, folds, cards ----

  function columns() {
    var tree = document.getElementById('tree');
    if (!tree) return;
    $$('input[data-col]').forEach(function (box) {
      var key = box.getAttribute('data-col');
      var pref = KT.prefs && KT.prefs['col_' + key];
      if (typeof pref === 'boolean') box.checked = pref;
      toggle(tree, 'no-' + key, !box.checked);
      if (box._ktCol) return;
      box._ktCol = true;
      box.addEventListener('change', function () {
        var t = document.getElementById('tree');
        if (t) toggle(t, 'no-' + key, !box.checked);
        var p = {};
        p['col_' + key] = box.checked;
        KT.savePrefs(p);
      });
    });
  }

  var measureQueue = null;
  function foldProblems(cells) {
    if (!measureQueue) {
      measureQueue = new Set();
      requestAnimationFrame(function () {
        var list = Array.from(measureQueue);
        measureQueue = null;
        // Every measurement first, every change after.
        var counts = list.map(function (cell) {
          var tags = $$('.prob', cell);
          if (tags.length < 2) return 0;
          var top = tags[0].offsetTop;
          return tags.filter(function (t) {
            return t.offsetTop > top + 2;
          }).length;
        });
        list.forEach(function (cell, i) {
          var btn = cell.querySelector('.probmore');
          if (!counts[i] && !cell.classList.contains('open')) {
            if (btn) btn.remove();
            return;
          }
          if (!btn) {
            btn = document.createElement('button');
            btn.type = 'button';
            btn.className = 'probmore small ghost';
            btn.addEventListener('click', function () {
              cell.classList.toggle('open');
              btn.textContent = cell.classList.contains('open') ? 'less' : '& ' + btn._n + ' more';
            });
            cell.appendChild(btn);
          }
          if (counts[i]) btn._n = counts[i];
          var t = cell.classList.contains('open') ? 'less' : '& ' + btn._n + ' more';
          if (btn.textContent !== t) btn.textContent = t;
        });
      });
    }
    cells.forEach(function (c) {
      measureQueue.add(c);
    });
  }

  function foldAllLabel() {
    var b = document.getElementById('foldall');
    if (!b) return;
    var closed = $$('details.hostblock:not(.leaf)').some(function (d) {
      return !d.open;
    });
    var t = closed ? 'open all' : 'fold all';
    if (b.textContent !== t) b.textContent = t;
  }

  function cardKeys() {
    var seen = [];
    $$('.card[data-card]').forEach(function (c) {
      var k = c.getAttribute('data-card');
      if (seen.indexOf(k) < 0) seen.push(k);
    });
    return seen;
  }
  function cardShown(card) {
    var pref = KT.prefs && KT.prefs['card_' + card.getAttribute('data-card')];
    if (typeof pref === 'boolean') return pref;
    return card.getAttribute('data-default') !== 'off';
  }
  function cards() {
    $$('.card[data-card]').forEach(function (c) {
      var hide = !cardShown(c);
      if (c.hidden !== hide) c.hidden = hide;
    });
    var menu = document.getElementById('cardmenu');
    var panel = menu && menu.querySelector('.panel');
    if (!panel) return;
    panel.textContent = '';
    cardKeys().forEach(function (k) {
      var card = $('.card[data-card="' + CSS.escape(k) + '"]');
      var l = document.createElement('label');
      var box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = cardShown(card);
      box.addEventListener('change', function () {
        var p = {};
        p['card_' + k] = box.checked;
        KT.savePrefs(p);
        $$('.card[data-card="' + CSS.escape(k) + '"]').forEach(function (c) {
          c.hidden = !box.checked;
        });
      });
      var lbl = card.querySelector('.lbl');
      l.appendChild(box);
      l.appendChild(document.createTextNode(' ' + (lbl ? lbl.textContent : k).split(' · ')[0]));
      panel.appendChild(l);
    });
    var slow = document.getElementById('slowcard');
    if (slow) {
      var dim = false;
      try {
        dim = localStorage.getItem('hide-slow') === '1';
      } catch (e) {
        /* no storage: not dimmed */
      }
      toggle(slow, 'off', dim);
    }
  }

  // On very wide screens the blocks stand in two columns: the last of an odd run takes both.
  function widen() {
    var tree = document.getElementById('tree');
    if (!tree) return;
    var wide = window.innerWidth >= 2400;
    var run = [];
    var flush = function () {
      run.forEach(function (b, i) {
        toggle(b, 'wide', wide && run.length % 2 === 1 && i === run.length - 1);
      });
      run = [];
    };
    Array.prototype.forEach.call(tree.children, function (el) {
      if (el.matches('details.hostblock')) run.push(el);
      else if (el.matches('.grouptitle')) flush();
    });
    flush();
  }

  function readAddress() {
    if (st.read) return;
    st.read = true;
    var q = new URLSearchParams(location.search);
    var status = q.get('status');
    if (status) {
      status.split(',').forEach(function (s) {
        s = s.trim();
        if (s) st.pick._sel.add(s);
      });
    }
    var min = document.getElementById('minms');
    if (min && q.get('min_ms')) min.value = String(parseInt(q.get('min_ms'), 10) || '');
    var prob = document.getElementById('problem');
    if (prob && q.get('problem')) prob.value = q.get('problem');
    st.mdns = q.get('mdns') || '';
    var owner = document.getElementById('ownerfilter');
    if (owner && q.get('owner') && !/^\s*[-+]?\d+\s*$/.test(q.get('owner'))) owner.value = q.get('owner');
    if (q.get('sort') === 'response') st.sort = { key: 'ms', asc: false };
  }

  function applySort() {
    if (!st.sort) return;
    $$('#tree table.sites').forEach(function (t) {
      sortTable(t, st.sort.key, st.sort.asc);
    });
  }

  function wireBar() {
    ['treefilter', 'minms', 'ownerfilter'].forEach(function (id) {
      var e = document.getElementById(id);
      if (e && !e._ktTree) {
        e._ktTree = true;
        e.addEventListener('input', filter);
      }
    });
    var p = document.getElementById('problem');
    if (p && !p._ktTree) {
      p._ktTree = true;
      p.addEventListener('change', filter);
    }
    var fa = document.getElementById('foldall');
    if (fa && !fa._ktTree) {
      fa._ktTree = true;
      fa.addEventListener('click', function () {
        var blocks = $$('details.hostblock:not(.leaf)');
        var open = blocks.some(function (d) {
          return !d.open;
        });
        blocks.forEach(function (d) {
          if (d.open !== open) d.open = open;
        });
        foldAllLabel();
      });
    }
    var slow = document.getElementById('slowcard');
    if (slow && !slow._ktTree) {
      slow._ktTree = true;
      slow.addEventListener('contextmenu', function (ev) {
        ev.preventDefault();
        var off = !slow.classList.contains('off');
        slow.classList.toggle('off', off);
        try {
          localStorage.setItem('hide-slow', off ? '1' : '0');
        } catch (e) {
          /* kept for this page only */
        }
      });
    }
  }

  function setup() {
    var tree = document.getElementById('tree');
    if (!tree) return;
    readAddress();
    wireBar();
    columns();
    chips();
    owners();
    applySort();
    filter();
    cards();
    widen();
    foldAllLabel();
    foldProblems($$('#tree td.c-wrong'));
  }

  KT.onWire(function (root) {
    $$('th[data-sort]', root).forEach(function (th) {
      if (th._ktSort || !th.closest('#tree')) return;
      th._ktSort = true;
      wireSort(th);
    });
    if (root === document) setup();
  });

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!(t instanceof Element) || !t.closest('#tree')) return;
    var caret = t.closest('.caret[data-parent]');
    if (caret) {
      ev.preventDefault();
      var d = caret.getAttribute('data-parent');
      if (st.opened.has(d)) st.opened.delete(d);
      else st.opened.add(d);
      filter();
      return;
    }
    var badge = t.closest('tr.site .tag.badge');
    if (badge) {
      ev.preventDefault();
      var box = document.getElementById('treefilter');
      if (!box) return;
      var text = badge.textContent.trim();
      box.value = box.value.trim() === text ? '' : text;
      filter();
    }
  });
  document.addEventListener(
    'toggle',
    function (ev) {
      if (ev.target instanceof Element && ev.target.matches('details.hostblock')) foldAllLabel();
    },
    true,
  );
  document.addEventListener('kt:refreshed', function (ev) {
    if (!document.getElementById('tree')) return;
    var d = ev.detail || {};
    var names = d.regions || [];
    if (d.rowsOnly && d.rows) {
      foldProblems(
        d.rows
          .map(function (r) {
            return r.querySelector('td.c-wrong');
          })
          .filter(Boolean),
      );
    }
    if (!d.rowsOnly) {
      if (names.indexOf('tree') >= 0) applySort();
      chips();
      owners();
      filter();
      widen();
      foldAllLabel();
      if (names.indexOf('tree') >= 0) foldProblems($$('#tree td.c-wrong'));
      else if (d.rows) {
        foldProblems(
          d.rows
            .map(function (r) {
              return r.querySelector('td.c-wrong');
            })
            .filter(Boolean),
        );
      }
    }
    var cardsSwapped = names.some(function (n) {
      return n.indexOf('cards') >= 0;
    });
    if (!d.rowsOnly || cardsSwapped) cards();
  });
  var resizeTimer = null;
  window.addEventListener('resize', function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(widen, 120);
  });
})();

// ---- The wall: re-read on the service's status and incident events ---------------------------
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var PARTS = ['wallbody', 'wall-count', 'wall-sub'];

  function wireWall(wall) {
    var dot = wall.querySelector('.livedot, .live');
    var es = null;
    var retry = null;
    var wait = null;
    var busy = false;
    var address = wall.closest('#modal') ? '/wall' : location.pathname + location.search;

    function setDot(on) {
      if (dot && dot.classList.contains('on') !== on) dot.classList.toggle('on', on);
    }
    function connect() {
      retry = null;
      if (!wall.isConnected) return;
      es = new EventSource(wall.getAttribute('data-stream'));
      es.onopen = function () {
        setDot(true);
      };
      es.onerror = function () {
        setDot(false);
        if (es) es.close();
        es = null;
        if (!retry && wall.isConnected) retry = setTimeout(connect, 5000);
      };
      es.addEventListener('status', ask);
      es.addEventListener('incident', ask);
    }
    // Coalesces a burst of reasons into one read 300 ms after the last.
    function ask() {
      clearTimeout(wait);
      wait = setTimeout(refresh, 300);
    }
    function refresh() {
      if (KT.live.paused || busy || !wall.isConnected) return;
      busy = true;
      fetch(address, { headers: { 'X-Requested-With': 'fetch' }, credentials: 'same-origin' })
        .then(function (r) {
          return r.ok ? r.text() : null;
        })
        .then(function (html) {
          if (html === null || !wall.isConnected) return;
          var doc = new DOMParser().parseFromString(html, 'text/html');
          PARTS.forEach(function (id) {
            var fresh = doc.getElementById(id);
            var shown = wall.querySelector('#' + id);
            if (!fresh || !shown || fresh.innerHTML === shown.innerHTML) return;
            shown.innerHTML = fresh.innerHTML;
            if (id === 'wallbody') {
              KT.wire(shown);
              document.dispatchEvent(new CustomEvent('kt:swapped', { detail: { name: 'wallbody', region: shown } }));
            }
          });
        })
        .catch(function () {
          /* the next reason to read tries again */
        })
        .then(function () {
          busy = false;
        });
    }

    KT.live.on(ask, wall, 'wall');
    var minute = setInterval(ask, 60000);
    var watch = setInterval(function () {
      if (wall.isConnected) return;
      if (es) es.close();
      es = null;
      clearTimeout(retry);
      clearTimeout(wait);
      clearInterval(minute);
      clearInterval(watch);
    }, 2000);
    connect();
  }

  KT.onWire(function (root) {
    KT.$$('#wall[data-stream]', root).forEach(function (w) {
      if (w._ktWall) return;
      w._ktWall = true;
      wireWall(w);
    });
  });
})();

// ---- The activity tape: planned checks drifting to a bar, coloured by their results ----------
// A packet's place is a function of time only: x = W/2 + (due − now) × V. The belt is two
// canvas strips, each 1.5 × W + 300 px wide, composed from chips rasterised once each and slid
// by one linear compositor animation over 3600 s of travel; a 10 Hz tender rolls a strip ahead
// once the view has passed it by 300 px, applies held colours as packets reach the bar and
// paints new chips. Frames are drawn only while a landing flash fades.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;

  var FULL_LANES = ['ping', 'port', 'mysql', 'http', 'sitemap', 'tls', 'rdap', 'dns'];
  var HOME_LANES = ['host', 'web', 'tls', 'dns'];
  var PACE = { calm: 1, normal: 1.5, fast: 6 };
  var TRAVEL_S = 3600;
  var FLASH_MS = 450;
  var DROP_PX = 260;
  var SUFFIXES = [' DNS', ' certificate', ' registration', ' sitemap', ' ping', ' cold/warm'];

  // The name a chip shows: the kind's word at its end dropped, an arrow's target cut.
  function shortName(name) {
    var s = String(name || '');
    var arrow = s.indexOf(' → ');
    if (arrow >= 0) s = s.slice(0, arrow) + ' →';
    for (var i = 0; i < SUFFIXES.length; i++) {
      if (s.length > SUFFIXES[i].length && s.slice(-SUFFIXES[i].length) === SUFFIXES[i]) {
        s = s.slice(0, -SUFFIXES[i].length);
        break;
      }
    }
    return s;
  }

  function laneOf(kind, full) {
    if (full) {
      var i = FULL_LANES.indexOf(kind);
      return i < 0 ? 0 : i;
    }
    if (kind === 'http' || kind === 'sitemap') return 1;
    if (kind === 'tls' || kind === 'rdap') return 2;
    if (kind === 'dns') return 3;
    return 0;
  }

  function subText(ms, family) {
    var parts = [];
    if (ms > 0) parts.push(ms + ' ms');
    if (family) parts.push('v' + family);
    return parts.join(' · ');
  }

  function wireTape(tape) {
    var full = tape.classList.contains('full');
    var lanes = full ? FULL_LANES : HOME_LANES;
    var windowS = Number(tape.getAttribute('data-window')) || 60;
    var pps = Number(tape.getAttribute('data-pps')) || 46;
    var prefs = KT.prefs || {};
    var pace = PACE[prefs.tape_pace] ? prefs.tape_pace : 'normal';
    var mode = prefs.tape_mode === 'bars' ? 'bars' : 'monitors';
    var chipH = full ? 24 : 20;
    var lineH = full ? 26 : 22;
    var maxW = full ? 190 : 160;
    var dpr = Math.min(2, window.devicePixelRatio || 1);

    var packets = []; // oldest first
    var waiting = new Map(); // target → packet still waiting for its result
    var known = new Map(); // target → what the plan said of it
    var flashes = [];
    var W = 0;
    var H = 0;
    var laneH = 20;
    var lines = 1;
    var V = 0;
    var origin = 0;
    var colours = {};
    var es = null;
    var retry = null;
    var lastEvent = Date.now();
    var anim = null;
    var running = false;
    var rafOn = false;

    tape.textContent = '';
    var belt = document.createElement('div');
    belt.className = 'belt';
    var strips = [0, 1].map(function () {
      var c = document.createElement('canvas');
      c.className = 'strip';
      belt.appendChild(c);
      return { c: c, t0: 0 };
    });
    var frame = document.createElement('canvas');
    frame.className = 'frame';
    var fx = document.createElement('canvas');
    fx.className = 'fx';
    var gear = document.createElement('button');
    gear.type = 'button';
    gear.className = 'gear';
    gear.textContent = '⚙';
    gear.title = 'belt settings';
    var menu = document.createElement('div');
    menu.className = 'gearmenu';
    menu.hidden = true;
    tape.appendChild(belt);
    tape.appendChild(frame);
    tape.appendChild(fx);
    tape.appendChild(gear);
    tape.appendChild(menu);

    function section() {
      var body = tape.closest('[data-fold-body]');
      return body ? body.getAttribute('data-fold-body') : '';
    }
    function folded() {
      var s = section();
      return !!s && KT.isFolded(s);
    }
    function canRun() {
      if (!tape.isConnected || folded() || KT.live.paused || document.hidden) return false;
      return document.hasFocus() || KT.live.blur === 'same';
    }

    function readColours() {
      var cs = getComputedStyle(document.documentElement);
      var v = function (n, d) {
        return cs.getPropertyValue(n).trim() || d;
      };
      colours = {
        panel: v('--panel', '#1a2634'),
        line: v('--line-2', 'rgba(255,255,255,.18)'),
        ink: v('--ink', '#f4f7fa'),
        mute: v('--mute', '#aab5c2'),
        ok: v('--ok', '#6fd39c'),
        down: v('--red', '#ff5252'),
        warn: v('--warn', '#f0c14b'),
        maint: v('--maint', '#7fb5ff'),
        act: v('--act', '#5c98ff'),
        mono: v('--mono', 'monospace'),
      };
    }
    function colourOf(cls) {
      return cls === 'ok' || cls === 'down' || cls === 'warn' || cls === 'maint' ? colours[cls] : colours.mute;
    }
    // A theme colour at a share of its opacity, as rgba().
    var norm = document.createElement('canvas').getContext('2d');
    function alpha(colour, a) {
      norm.fillStyle = '#000';
      norm.fillStyle = colour;
      var c = String(norm.fillStyle);
      var m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(c);
      if (m) return 'rgba(' + parseInt(m[1], 16) + ',' + parseInt(m[2], 16) + ',' + parseInt(m[3], 16) + ',' + a + ')';
      m = /^rgba?\(([^,]+),([^,]+),([^,)]+)(?:,([^)]+))?\)$/.exec(c.replace(/\s/g, ''));
      if (m) return 'rgba(' + m[1] + ',' + m[2] + ',' + m[3] + ',' + (m[4] === undefined ? 1 : Number(m[4])) * a + ')';
      return c;
    }

    // ---- chips ----

    function chipWidth(p) {
      if (mode === 'bars') return 12;
      var n = Math.max(p.name.length, p.sub.length);
      return Math.min(maxW, Math.round(8 + 6.6 * n + 8));
    }
    function raster(p) {
      var w = chipWidth(p);
      var h = mode === 'bars' ? 15 : chipH;
      var c = p.bmp || document.createElement('canvas');
      c.width = Math.ceil(w * dpr);
      c.height = Math.ceil(h * dpr);
      var g = c.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, w, h);
      var landed = !!p.cls;
      var col = landed ? colourOf(p.cls) : p.prev ? colourOf(p.prev) : null;
      g.globalAlpha = !landed && !p.prev && mode !== 'bars' ? 0.55 : 1;
      g.beginPath();
      g.roundRect(0.5, 0.5, w - 1, h - 1, mode === 'bars' ? 3 : 4);
      if (mode === 'bars') {
        g.fillStyle = landed ? col : alpha(colours.ink, 0.14);
        g.fill();
      } else {
        g.fillStyle = landed ? alpha(col, 0.26) : col ? alpha(col, 0.09) : colours.panel;
        g.fill();
        g.setLineDash(landed ? [] : [3, 2]);
        g.strokeStyle = landed ? col : col ? alpha(col, 0.45) : colours.line;
        g.lineWidth = 1;
        g.stroke();
        g.setLineDash([]);
        g.save();
        g.beginPath();
        g.rect(2, 0, w - 4, h);
        g.clip();
        g.fillStyle = colours.ink;
        g.font = '600 11px ' + colours.mono;
        g.textBaseline = 'top';
        g.fillText(p.name, 8, p.sub ? 2 : (h - 11) / 2);
        if (p.sub) {
          g.fillStyle = colours.mute;
          g.font = '10px ' + colours.mono;
          g.fillText(p.sub, 8, h - 11);
        }
        g.restore();
      }
      p.bmp = c;
      p.w = w;
      p.h = h;
    }

    function xOf(due, now) {
      return W / 2 + ((due - now) / 1000) * V;
    }
    function yOf(p) {
      var lineSpan = laneH / lines;
      return 8 + p.lane * laneH + p.line * lineSpan + (lineSpan - p.h) / 2;
    }

    // ---- strips ----

    function stripW() {
      return Math.ceil(1.5 * W + 300);
    }
    function spanS() {
      return stripW() / V;
    }
    function placeStrip(s) {
      s.c.style.transform = 'translateX(' + ((s.t0 - origin) / 1000) * V + 'px)';
    }
    function compose(s, from, to) {
      var g = s.c.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      var x0 = from === undefined ? 0 : from;
      var x1 = to === undefined ? stripW() : to;
      g.clearRect(x0, 0, x1 - x0, H);
      packets.forEach(function (p) {
        if (!p.bmp) raster(p);
        var x = ((p.due - s.t0) / 1000) * V;
        if (x + p.w < x0 || x > x1) return;
        g.drawImage(p.bmp, x, yOf(p), p.w, p.h);
      });
    }
    function repaint(p) {
      strips.forEach(function (s) {
        var x = ((p.due - s.t0) / 1000) * V;
        if (x + maxW < 0 || x > stripW()) return;
        // Neighbours overlapping the chip are drawn again with it.
        compose(s, Math.max(0, x - maxW), Math.min(stripW(), x + maxW));
      });
    }

    function drawFrame() {
      frame.width = Math.ceil(W * dpr);
      frame.height = Math.ceil(H * dpr);
      var g = frame.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, W, H);
      g.font = '10px ' + colours.mono;
      g.textBaseline = 'top';
      lanes.forEach(function (name, i) {
        var y = 8 + i * laneH;
        if (i > 0) {
          g.strokeStyle = colours.line;
          g.beginPath();
          g.moveTo(0, Math.round(y) + 0.5);
          g.lineTo(W, Math.round(y) + 0.5);
          g.stroke();
        }
        g.fillStyle = colours.mute;
        g.fillText(name, 6, y + 2);
      });
      g.strokeStyle = colours.act;
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(W / 2, 0);
      g.lineTo(W / 2, H);
      g.stroke();
    }

    // Measures the tape, re-bases the belt's zero instant at now and recomposes everything.
    function layout() {
      var r = tape.getBoundingClientRect();
      W = Math.max(1, Math.round(r.width));
      H = Math.max(1, Math.round(r.height));
      laneH = Math.max(20, (H - 16) / lanes.length);
      lines = Math.max(1, Math.floor(laneH / lineH));
      V = pps * PACE[pace];
      origin = Date.now();
      readColours();
      drawFrame();
      fx.width = Math.ceil(W * dpr);
      fx.height = Math.ceil(H * dpr);
      var sw = stripW();
      strips[0].t0 = origin - ((W / 2) / V) * 1000;
      strips[1].t0 = strips[0].t0 + spanS() * 1000;
      strips.forEach(function (s) {
        s.c.width = Math.ceil(sw * dpr);
        s.c.height = Math.ceil(H * dpr);
        s.c.style.width = sw + 'px';
        s.c.style.height = H + 'px';
        placeStrip(s);
      });
      packets.forEach(function (p) {
        raster(p);
      });
      strips.forEach(function (s) {
        compose(s);
      });
      if (anim) anim.cancel();
      anim = belt.animate(
        [{ transform: 'translateX(' + W / 2 + 'px)' }, { transform: 'translateX(' + (W / 2 - TRAVEL_S * V) + 'px)' }],
        { duration: TRAVEL_S * 1000, easing: 'linear', fill: 'both' },
      );
      anim.pause();
      anim.currentTime = 0;
      running = false;
    }

    // ---- packets ----

    function lineFor(lane, due, w) {
      var gap = (w / V) * 1000;
      for (var l = 0; l < lines; l++) {
        var used = packets.some(function (p) {
          return p.lane === lane && p.line === l && Math.abs(p.due - due) < gap;
        });
        if (!used) return l;
      }
      return packets.length % lines;
    }

    function enter(info, due) {
      var kind = info.kind || '';
      var ms = kind === 'ping' ? info.last_rtt_ms : info.last_ms;
      var p = {
        target: info.target,
        due: due,
        lane: laneOf(kind, full),
        name: shortName(info.name || kind),
        sub: subText(Math.round(Number(ms) || 0), info.family),
        prev: info.last_status ? KT.statusCls(info.last_status) : '',
        cls: '',
        armed: null,
        link: info.monitor ? '/monitors/' + Number(info.monitor) : '',
        title: '',
      };
      raster(p);
      p.line = lineFor(p.lane, due, p.w);
      packets.push(p);
      waiting.set(info.target, p);
      repaint(p);
      return p;
    }

    function offer(run) {
      if (!run || typeof run !== 'object' || run.target === undefined) return;
      var had = known.get(run.target) || {};
      known.set(run.target, Object.assign({}, had, run));
      var due = Date.parse(run.at);
      var now = Date.now();
      if (!isFinite(due) || due <= now || due > now + windowS * 1000) return;
      if (waiting.has(run.target)) return;
      enter(known.get(run.target), due);
    }

    function land(p, look, now) {
      p.cls = look.cls;
      p.changed = look.changed;
      p.sub = look.sub;
      p.title = look.title;
      p.armed = null;
      raster(p);
      repaint(p);
      if (!tape.classList.contains('no-fx')) {
        flashes.push({ p: p, at: now });
        startFrames();
      }
    }

    function takeResult(r) {
      if (!r || typeof r !== 'object' || r.target === undefined) return;
      var info = Object.assign({}, known.get(r.target) || {});
      if (!info.name && r.name) info.name = r.name;
      if (!info.kind && r.kind) info.kind = r.kind;
      if (!info.monitor && r.monitor) info.monitor = r.monitor;
      info.target = r.target;
      known.set(r.target, info);
      var now = Date.now();
      var p = waiting.get(r.target);
      if (!p) p = enter(info, now);
      waiting.delete(r.target);
      var ns = info.kind === 'ping' ? r.rtt : r.t_total;
      var sub = subText(Math.round((Number(ns) || 0) / 1e6), r.family);
      var cls = KT.statusCls(r.status || '');
      var look = {
        cls: cls,
        changed: !!p.prev && p.prev !== cls,
        sub: sub,
        title: [p.name, sub, r.status].filter(Boolean).join(' · '),
      };
      if (p.due <= now) land(p, look, now);
      else p.armed = look;
    }

    // ---- the tender, the flashes ----

    function tend() {
      if (!tape.isConnected) return stop();
      var now = Date.now();
      var go = canRun();
      if (go !== running) {
        running = go;
        if (go) {
          anim.currentTime = now - origin;
          anim.play();
        } else {
          anim.pause();
        }
      }
      if (!go) return;
      if (now - origin > (TRAVEL_S - 60) * 1000) layout();
      // Roll a strip the view has passed by 300 px ahead of the other.
      var viewLeft = now - ((W / 2) / V) * 1000;
      strips.forEach(function (s, i) {
        var other = strips[1 - i];
        if (s.t0 + spanS() * 1000 < viewLeft - (300 / V) * 1000 && s.t0 < other.t0) {
          s.t0 = other.t0 + spanS() * 1000;
          placeStrip(s);
          compose(s);
        }
      });
      packets.forEach(function (p) {
        if (p.armed && p.due <= now) land(p, p.armed, now);
      });
      var edge = now - ((W / 2 + DROP_PX) / V) * 1000;
      if (
        packets.some(function (p) {
          return p.due + (p.w / V) * 1000 < edge;
        })
      ) {
        packets = packets.filter(function (p) {
          if (p.due + (p.w / V) * 1000 >= edge) return true;
          if (waiting.get(p.target) === p) waiting.delete(p.target);
          return false;
        });
      }
    }

    function startFrames() {
      if (rafOn) return;
      rafOn = true;
      requestAnimationFrame(drawFlashes);
    }
    function drawFlashes() {
      var g = fx.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, W, H);
      var now = Date.now();
      flashes = flashes.filter(function (f) {
        return now - f.at < FLASH_MS;
      });
      flashes.forEach(function (f) {
        var k = 1 - (now - f.at) / FLASH_MS;
        var p = f.p;
        var x = xOf(p.due, now);
        g.lineWidth = 6 * k;
        g.strokeStyle = alpha(colours.act, 0.25 * k);
        g.beginPath();
        g.roundRect(x - 3 * k, yOf(p) - 3 * k, p.w + 6 * k, p.h + 6 * k, 5);
        g.stroke();
      });
      if (flashes.length) requestAnimationFrame(drawFlashes);
      else rafOn = false;
    }

    // ---- plan and stream ----

    function readPlan() {
      if (folded() || !tape.isConnected) return;
      KT.api('GET', '/api/v1/schedule?window=' + windowS).then(
        function (ans) {
          (ans && Array.isArray(ans.runs) ? ans.runs : []).forEach(offer);
        },
        function () {
          /* the next read tries again */
        },
      );
    }

    function liveDot(on) {
      var d = document.getElementById('live');
      if (d && d.classList.contains('on') !== on) d.classList.toggle('on', on);
    }
    function parsed(e) {
      lastEvent = Date.now();
      try {
        return JSON.parse(e.data);
      } catch (err) {
        return null;
      }
    }
    function connect() {
      retry = null;
      if (es || folded() || !tape.isConnected) return;
      es = new EventSource('/api/v1/stream');
      lastEvent = Date.now();
      es.onopen = function () {
        liveDot(true);
      };
      es.onerror = function () {
        liveDot(false);
        disconnect();
        if (!retry) retry = setTimeout(connect, 5000);
      };
      es.addEventListener('planned', function (e) {
        offer(parsed(e));
      });
      es.addEventListener('result', function (e) {
        takeResult(parsed(e));
      });
    }
    function disconnect() {
      if (es) es.close();
      es = null;
      liveDot(false);
    }
    function empty() {
      packets = [];
      waiting.clear();
      flashes = [];
      strips.forEach(function (s) {
        compose(s);
      });
    }

    // ---- pointer and gear ----

    function at(ev) {
      var r = tape.getBoundingClientRect();
      var px = ev.clientX - r.left;
      var py = ev.clientY - r.top;
      var now = running || !anim ? Date.now() : origin + (anim.currentTime || 0);
      for (var i = packets.length - 1; i >= 0; i--) {
        var p = packets[i];
        var x = xOf(p.due, now);
        var y = yOf(p);
        if (px >= x && px <= x + p.w && py >= y && py <= y + p.h) return p;
      }
      return null;
    }
    tape.addEventListener('mousemove', function (ev) {
      if (ev.target !== fx && ev.target !== frame && ev.target.closest('.gear, .gearmenu')) return;
      var p = at(ev);
      var title = p ? p.title || [p.name, p.sub].filter(Boolean).join(' · ') : '';
      if (tape.title !== title) tape.title = title;
      var cur = p && p.link ? 'pointer' : '';
      if (tape.style.cursor !== cur) tape.style.cursor = cur;
    });
    tape.addEventListener('click', function (ev) {
      if (ev.target.closest('.gear, .gearmenu')) return;
      var p = at(ev);
      if (p && p.link) location.href = p.link;
    });

    function buildMenu() {
      menu.textContent = '';
      var row = function (title, choices, current, pick) {
        var div = document.createElement('div');
        div.className = 'gearrow';
        var t = document.createElement('span');
        t.textContent = title;
        div.appendChild(t);
        choices.forEach(function (c) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'small' + (c === current ? ' on' : '');
          b.textContent = c;
          b.addEventListener('click', function (ev) {
            ev.stopPropagation();
            pick(c);
            buildMenu();
          });
          div.appendChild(b);
        });
        menu.appendChild(div);
      };
      row('pace', ['calm', 'normal', 'fast'], pace, function (c) {
        pace = c;
        KT.savePrefs({ tape_pace: c });
        layout();
      });
      row('show', ['monitors', 'bars'], mode, function (c) {
        mode = c;
        KT.savePrefs({ tape_mode: c });
        layout();
      });
    }
    gear.addEventListener('click', function (ev) {
      ev.stopPropagation();
      buildMenu();
      menu.hidden = !menu.hidden;
    });
    document.addEventListener('click', function (ev) {
      if (!menu.hidden && !menu.contains(ev.target)) menu.hidden = true;
    });

    // ---- life ----

    var tender = setInterval(tend, 100);
    var planTimer = setInterval(readPlan, 10000);
    var resizeTimer = null;
    function onResize() {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(layout, 120);
    }
    function onFocus() {
      if (es && Date.now() - lastEvent > 60000) {
        disconnect();
        connect();
      }
    }
    function onFold(ev) {
      var d = ev.detail || {};
      if (d.name !== section() || !section()) return;
      if (d.off) {
        disconnect();
        clearTimeout(retry);
        retry = null;
        empty();
      } else {
        layout();
        connect();
        readPlan();
      }
    }
    var themeWatch = new MutationObserver(function () {
      readColours();
      layout();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class'] });
    function stop() {
      clearInterval(tender);
      clearInterval(planTimer);
      disconnect();
      clearTimeout(retry);
      themeWatch.disconnect();
      window.removeEventListener('resize', onResize);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('kt:fold', onFold);
    }
    window.addEventListener('resize', onResize);
    window.addEventListener('focus', onFocus);
    document.addEventListener('kt:fold', onFold);

    layout();
    if (!folded()) {
      connect();
      readPlan();
    }
    tend();
    tape._ktTape = { offer: offer, takeResult: takeResult, packets: function () { return packets; } };
  }

  KT.tapeName = shortName;
  KT.tapeLane = laneOf;
  KT.onWire(function (root) {
    var t = document.getElementById('tape');
    if (!t || t._ktTapeWired || (root !== document && !root.contains(t))) return;
    t._ktTapeWired = true;
    wireTape(t);
  });
})();
