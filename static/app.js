// The console's shared page behaviours: every change a person makes goes to the JSON API from
// here, declared entirely by attributes in the server's markup (API buttons and forms, choosers,
// pick lists, the duration control, "all" ticks, copy buttons, list filters, the overlay, owner
// folds, ticking relative times and the "Add" menu link). Plain script, loaded deferred after
// core.js on every console page; it registers one wiring hook, which the runtime runs on the
// document, on every swapped region and on the overlay's body. A page's own behaviour stands in
// a file named after it (tree.js, tape.js, settings.js …), which the page loads after this one;
// the overlay loads those of the page it shows.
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
  // Page scripts loaded after this one bind their elements through the same marks.
  KT.once = once;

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

  // The page scripts a page names that this document has not loaded yet, in the page's order.
  function missingScripts(doc) {
    var have = {};
    $$('script[src]').forEach(function (s) {
      have[s.getAttribute('src')] = true;
    });
    return $$('script[src]', doc)
      .map(function (s) {
        return s.getAttribute('src');
      })
      .filter(function (src) {
        if (!localPath(src) || src.indexOf('/static/') !== 0 || have[src]) return false;
        have[src] = true;
        return true;
      });
  }

  // Loads the scripts in order and calls done once each has run or failed.
  function loadScripts(srcs, done) {
    var left = srcs.length;
    if (!left) return done();
    srcs.forEach(function (src) {
      var s = document.createElement('script');
      s.src = src;
      s.async = false;
      s.onload = s.onerror = function () {
        if (--left === 0) done();
      };
      document.head.appendChild(s);
    });
  }

  // The page lands with its own behaviours: those this document lacks are loaded first, so
  // that the overlay's body is wired once they are all in.
  function landModal(html) {
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var main = doc.querySelector('main');
    var from = main || doc.body;
    var srcs = missingScripts(doc);
    if (from) {
      $$('script[src]', from).forEach(function (s) {
        s.remove();
      });
    }
    modal.body.innerHTML = from ? from.innerHTML : '';
    modal.last = Date.now();
    loadScripts(srcs, function () {
      if (modal.body) KT.wire(modal.body);
    });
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
      KT.api(b.getAttribute('data-api').toUpperCase(), b.getAttribute('data-url'), body).then(function (data) {
        // An answer that says more than "done" (a test still running) is shown as it is.
        KT.toast((data && typeof data.note === 'string' && data.note) || b.getAttribute('data-done') || 'Done');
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
      $$('[data-for]', scope).forEach(function (l) {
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
