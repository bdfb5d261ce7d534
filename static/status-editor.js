// The status page layout editor (form.statusform).
// The layout is data (sections of lines, each line with its label, note, hidden services, hidden
// machines and charts), drawn again after every structural change; typing only updates the data.
// Every name on screen goes in as text, never as markup. Saving sends the whole page.
// Plain script, loaded deferred after core.js and app.js by the status page's editor.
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
