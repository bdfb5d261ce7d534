// The hosts-and-sites tree: filters, status chips, sort, columns, folds, the cards menu.
// The address bar is the only place a filter comes from: it is read once at load and never
// stored, so a later visit shows the whole fleet. The project's reading of the filter's row
// test (the text, the minimum, the trouble tag, the owner, the status pick, the managed-DNS
// mode) is noted at `rowOut`.
// Plain script, loaded deferred after core.js and app.js by the pages that draw the tree (the
// overview and the host page).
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
