// The settings pages: the settings form, the cost of a cadence, name-server sets. Plain script,
// loaded deferred after core.js and app.js by the pages that carry a settings form: its hooks
// are registered after app.js's, so that every duration control of a page has written its hidden
// field before the settings form and the cost line remember what the page served.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var $$ = KT.$$;
  var once = KT.once;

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
