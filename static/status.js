// The one script of a public status page. It re-reads the page in place at the page's own
// refresh period, swapping only what changed and keeping what the reader folded or unfolded,
// and it remembers the unfolded lines across loads of the same page.
(function () {
  'use strict';

  var memoryKey = 'kt.status.open:' + location.pathname;
  var remembered = null; // the open labels when local storage cannot be used

  function storage() {
    try {
      return window.localStorage;
    } catch (e) {
      return null;
    }
  }

  function labelOf(det) {
    var l = det.querySelector('.clabel');
    return l ? l.textContent : '';
  }

  function readOpen() {
    var s = storage();
    var raw = null;
    try {
      raw = s ? s.getItem(memoryKey) : remembered;
    } catch (e) {
      raw = remembered;
    }
    if (!raw) return [];
    try {
      var list = JSON.parse(raw);
      return Array.isArray(list) ? list.filter(function (x) { return typeof x === 'string'; }) : [];
    } catch (e) {
      return [];
    }
  }

  function writeOpen(root) {
    var open = [];
    root.querySelectorAll('details.compdet').forEach(function (d) {
      if (d.open) open.push(labelOf(d));
    });
    var raw = JSON.stringify(open);
    var s = storage();
    try {
      if (s) s.setItem(memoryKey, raw);
      else remembered = raw;
    } catch (e) {
      remembered = raw;
    }
  }

  function reopen(root) {
    var open = readOpen();
    if (!open.length) return;
    root.querySelectorAll('details.compdet').forEach(function (d) {
      if (open.indexOf(labelOf(d)) >= 0) d.open = true;
    });
  }

  // The fold states under root by data-key; elements without a key are not recorded.
  function folds(root) {
    var out = Object.create(null);
    root.querySelectorAll('details[data-key]').forEach(function (d) {
      out[d.getAttribute('data-key')] = d.open;
    });
    return out;
  }

  function swap(root, fresh) {
    var kept = folds(root);
    var olds = root.children;
    var news = fresh.children;
    if (olds.length === news.length) {
      for (var i = news.length - 1; i >= 0; i--) {
        if (olds[i].outerHTML !== news[i].outerHTML) root.replaceChild(document.importNode(news[i], true), olds[i]);
      }
    } else {
      root.replaceChildren.apply(
        root,
        Array.prototype.map.call(news, function (n) {
          return document.importNode(n, true);
        }),
      );
    }
    root.querySelectorAll('details[data-key]').forEach(function (d) {
      var k = d.getAttribute('data-key');
      if (k in kept) d.open = kept[k];
    });
  }

  function start() {
    var root = document.querySelector('.statuspage');
    if (!root) return;
    reopen(root);
    document.addEventListener(
      'toggle',
      function (ev) {
        if (ev.target && ev.target.classList && ev.target.classList.contains('compdet')) writeOpen(root);
      },
      true,
    );

    var secs = parseInt(document.body.getAttribute('data-refresh') || '', 10);
    if (!(secs > 0)) return;
    var busy = false;
    setInterval(function () {
      if (busy || document.hidden) return;
      busy = true;
      fetch(location.href, { cache: 'no-store', headers: { Accept: 'text/html' } })
        .then(function (r) {
          return r.ok ? r.text() : null;
        })
        .then(function (html) {
          if (html === null) return;
          var doc = new DOMParser().parseFromString(html, 'text/html');
          var fresh = doc.querySelector('.statuspage');
          if (fresh) swap(root, fresh);
        })
        .catch(function () {})
        .then(function () {
          busy = false;
        });
    }, secs * 1000);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
