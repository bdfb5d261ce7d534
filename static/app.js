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

// ---- The status page layout editor (form.statusform) -------------------------------------------
// The layout is data (sections of lines, each line with its label, note, hidden services, hidden
// machines and charts), drawn again after every structural change; typing only updates the data.
// Every name on screen goes in as text, never as markup. Saving sends the whole page.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;

  var KIND_WORDS = { group: 'group of machines', host: 'machine', site: 'site' };
  var KINDS = ['group', 'host', 'site'];
  var NAME_LISTS = { group: 'groups', host: 'hosts', site: 'sites' };

  // An attribute's JSON: a list (asList) or a map; missing, unreadable or null gives an empty one.
  function parseAttr(text, asList) {
    var v = null;
    if (typeof text === 'string' && text !== '') {
      try {
        v = JSON.parse(text);
      } catch (e) {
        v = null;
      }
    }
    if (asList) return Array.isArray(v) ? v : [];
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }

  function strings(v) {
    return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string'; }) : [];
  }

  // The layout as the page gives it, every field of the right type.
  function cleanLayout(raw) {
    return raw
      .filter(function (s) { return s && typeof s === 'object'; })
      .map(function (s) {
        return {
          title: typeof s.title === 'string' ? s.title : '',
          description: typeof s.description === 'string' ? s.description : '',
          items: (Array.isArray(s.items) ? s.items : [])
            .filter(function (it) { return it && typeof it === 'object' && typeof it.name === 'string'; })
            .map(function (it) {
              return {
                kind: typeof it.kind === 'string' ? it.kind : '',
                name: it.name,
                label: typeof it.label === 'string' ? it.label : '',
                note: typeof it.note === 'string' ? it.note : '',
                hide: strings(it.hide),
                hide_machines: it.hide_machines === true,
                charts: strings(it.charts),
              };
            }),
        };
      });
  }

  // A decimal field as an integer; empty or unreadable gives 0.
  function intOf(text) {
    var n = parseInt(String(text == null ? '' : text).trim(), 10);
    return isFinite(n) ? n : 0;
  }

  // The body of PUT /api/v1/status-pages/<slug>: every key, always.
  function saveBody(fields, layout) {
    return {
      title: fields.title || '',
      description: fields.description || '',
      sections: layout.map(function (s) {
        return {
          title: s.title || '',
          description: s.description || '',
          items: s.items.map(function (it) {
            return {
              kind: it.kind,
              name: it.name,
              label: it.label || '',
              note: it.note || '',
              hide: it.hide ? it.hide.slice() : [],
              hide_machines: !!it.hide_machines,
              charts: it.charts ? it.charts.slice() : [],
            };
          }),
        };
      }),
      refresh: intOf(fields.refresh),
      incident_days: intOf(fields.incident_days),
      window_days: intOf(fields.window_days),
      bar_hours: intOf(fields.bar_hours),
    };
  }

  // The refusal of a name that is not exactly one of the kind's names, or '' when it is one.
  function refusal(kind, name, names) {
    return names.indexOf(name) >= 0 ? '' : ['No', KIND_WORDS[kind] || kind, 'named', name].join(' ');
  }

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      e.setAttribute(k, attrs[k]);
    });
    if (text != null) e.textContent = text;
    return e;
  }

  function button(text, title, cls, fn) {
    var b = el('button', { type: 'button', class: cls || 'small' }, text);
    if (title) b.title = title;
    b.addEventListener('click', fn);
    return b;
  }

  function tick(labelText, checked, fn) {
    var l = el('label', { class: 'tick' });
    var c = el('input', { type: 'checkbox' });
    c.checked = checked;
    c.addEventListener('change', function () {
      fn(c.checked);
    });
    l.appendChild(c);
    l.appendChild(document.createTextNode(' ' + labelText));
    return l;
  }

  function textInput(value, placeholder, fn) {
    var i = el('input', { type: 'text', placeholder: placeholder });
    i.value = value || '';
    i.addEventListener('input', function () {
      fn(i.value);
    });
    return i;
  }

  function swap(list, i, j) {
    if (j < 0 || j >= list.length) return false;
    var t = list[i];
    list[i] = list[j];
    list[j] = t;
    return true;
  }

  function wireEditor(form) {
    var data = {
      groups: strings(parseAttr(form.getAttribute('data-groups'), true)),
      hosts: strings(parseAttr(form.getAttribute('data-hosts'), true)),
      sites: strings(parseAttr(form.getAttribute('data-sites'), true)),
      services: parseAttr(form.getAttribute('data-services'), false),
      charts: parseAttr(form.getAttribute('data-charts'), false),
    };
    var layout = cleanLayout(parseAttr(form.getAttribute('data-layout'), true));
    var holder = form.querySelector('.layout-sections');
    var listID = 0;

    function lineOptions(it) {
      var box = el('div', { class: 'lineopts' });
      var key = it.kind + ':' + it.name;
      var svcs = strings(data.services[key]);
      if (svcs.length) {
        box.appendChild(document.createTextNode('services shown: '));
        svcs.forEach(function (name) {
          box.appendChild(
            tick(name, it.hide.indexOf(name) < 0, function (on) {
              var at = it.hide.indexOf(name);
              if (on && at >= 0) it.hide.splice(at, 1);
              if (!on && at < 0) it.hide.push(name);
            }),
          );
        });
      }
      if (it.kind === 'group') {
        box.appendChild(
          tick('list the machines', !it.hide_machines, function (on) {
            it.hide_machines = !on;
          }),
        );
      }
      (Array.isArray(data.charts[key]) ? data.charts[key] : []).forEach(function (c) {
        if (!c || typeof c.id !== 'string') return;
        var title = typeof c.title === 'string' ? c.title : c.id;
        box.appendChild(
          tick('chart: ' + title.toLowerCase(), it.charts.indexOf(c.id) >= 0, function (on) {
            var at = it.charts.indexOf(c.id);
            if (on && at < 0) it.charts.push(c.id);
            if (!on && at >= 0) it.charts.splice(at, 1);
          }),
        );
      });
      return box;
    }

    function lineRow(sec, it, i) {
      var row = el('div', { class: 'layoutline' });
      row.appendChild(el('span', { class: 'tag' }, KIND_WORDS[it.kind] || it.kind));
      row.appendChild(document.createTextNode(' '));
      row.appendChild(el('b', {}, it.name));
      row.appendChild(
        textInput(it.label, 'label shown (default: ' + it.name + ')', function (v) {
          it.label = v;
        }),
      );
      row.appendChild(
        textInput(it.note, 'a note beside it (optional)', function (v) {
          it.note = v;
        }),
      );
      row.appendChild(
        button('↑', 'move up', 'small', function () {
          if (swap(sec.items, i, i - 1)) draw();
        }),
      );
      row.appendChild(
        button('↓', 'move down', 'small', function () {
          if (swap(sec.items, i, i + 1)) draw();
        }),
      );
      row.appendChild(
        button('×', 'remove this line', 'small danger', function () {
          sec.items.splice(i, 1);
          draw();
        }),
      );
      if (it.kind === 'group' || it.kind === 'host') row.appendChild(lineOptions(it));
      return row;
    }

    function picker(sec) {
      var p = el('div', { class: 'layoutpick' });
      p.appendChild(document.createTextNode('add a line: '));
      var kind = el('select', {});
      KINDS.forEach(function (k) {
        kind.appendChild(el('option', { value: k }, KIND_WORDS[k]));
      });
      var id = 'layout-names-' + ++listID;
      var list = el('datalist', { id: id });
      var name = el('input', { type: 'text', placeholder: 'pick one…', list: id });
      function fill() {
        list.textContent = '';
        data[NAME_LISTS[kind.value]].forEach(function (n) {
          list.appendChild(el('option', { value: n }));
        });
      }
      function add() {
        var n = name.value.trim();
        if (!n) return;
        var why = refusal(kind.value, n, data[NAME_LISTS[kind.value]]);
        if (why) {
          KT.toast(why, true);
          return;
        }
        sec.items.push({
          kind: kind.value,
          name: n,
          label: '',
          note: '',
          hide: [],
          hide_machines: false,
          charts: [],
        });
        draw();
      }
      kind.addEventListener('change', fill);
      name.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter') {
          ev.preventDefault();
          add();
        }
      });
      fill();
      p.appendChild(kind);
      p.appendChild(name);
      p.appendChild(list);
      p.appendChild(button('Add', 'add this line', 'small', add));
      return p;
    }

    function draw() {
      holder.textContent = '';
      if (!layout.length) {
        holder.appendChild(el('p', { class: 'hint' }, 'No category yet: add one, then its lines.'));
        return;
      }
      layout.forEach(function (sec, si) {
        var box = el('fieldset', { class: 'layoutsection' });
        var head = el('div', { class: 'layouthead' });
        head.appendChild(
          textInput(sec.title, 'category title (optional)', function (v) {
            sec.title = v;
          }),
        );
        head.appendChild(
          textInput(sec.description, 'a word of introduction (optional)', function (v) {
            sec.description = v;
          }),
        );
        head.appendChild(
          button('↑', 'move this category up', 'small', function () {
            if (swap(layout, si, si - 1)) draw();
          }),
        );
        head.appendChild(
          button('↓', 'move this category down', 'small', function () {
            if (swap(layout, si, si + 1)) draw();
          }),
        );
        head.appendChild(
          button('remove the category', 'remove it and its lines', 'small danger', function () {
            layout.splice(si, 1);
            draw();
          }),
        );
        box.appendChild(head);
        sec.items.forEach(function (it, i) {
          box.appendChild(lineRow(sec, it, i));
        });
        box.appendChild(picker(sec));
        holder.appendChild(box);
      });
    }

    var addSection = form.querySelector('.layout-add');
    if (addSection) {
      addSection.addEventListener('click', function () {
        layout.push({ title: '', description: '', items: [] });
        draw();
      });
    }
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var f = form.elements;
      var value = function (n) { return f.namedItem(n) ? f.namedItem(n).value : ''; };
      var slug = value('slug').trim().toLowerCase();
      var save = form.querySelector('button[type="submit"]');
      if (save) save.disabled = true;
      var body = saveBody(
        {
          title: value('title'),
          description: value('description'),
          refresh: value('refresh'),
          incident_days: value('incident_days'),
          window_days: value('window_days'),
          bar_hours: value('bar_hours'),
        },
        layout,
      );
      KT.api('PUT', '/api/v1/status-pages/' + encodeURIComponent(slug), body).then(
        function () {
          KT.toast('Saved');
          setTimeout(function () {
            location.href = '/settings/status';
          }, 400);
        },
        function (err) {
          KT.toast(err && err.message ? err.message : String(err), true);
          if (save) save.disabled = false;
        },
      );
    });
    draw();
  }

  KT.layoutEditor = { parseAttr: parseAttr, cleanLayout: cleanLayout, saveBody: saveBody, refusal: refusal };
  KT.onWire(function (root) {
    if (!root.querySelectorAll) return;
    Array.prototype.slice.call(root.querySelectorAll('form.statusform')).forEach(function (f) {
      if (f.getAttribute('data-wired-layout')) return;
      f.setAttribute('data-wired-layout', '1');
      wireEditor(f);
    });
  });
})();
