// The theme switch. Loaded in the head without defer, so the root has its colours before the
// first paint; the header's button cycles auto → dark → light → auto once the page has loaded.
(function () {
  'use strict';
  var root = document.documentElement;
  var KEY = 'theme';
  var NEXT = { auto: 'dark', dark: 'light', light: 'auto' };

  // Missing or refused storage (private windows, disabled cookies) means "auto".
  function stored() {
    var v = null;
    try {
      v = window.localStorage.getItem(KEY);
    } catch (e) {
      v = null;
    }
    return v === 'dark' || v === 'light' ? v : 'auto';
  }

  function store(mode) {
    try {
      if (mode === 'auto') window.localStorage.removeItem(KEY);
      else window.localStorage.setItem(KEY, mode);
    } catch (e) {
      // Full or unavailable storage: the choice lasts for this page only.
    }
  }

  function apply(mode) {
    if (mode === 'auto') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', mode);
    var btn = document.getElementById('theme-toggle');
    if (!btn) return;
    btn.setAttribute('data-mode', mode);
    var label = btn.getAttribute('data-label-' + mode);
    if (label) {
      btn.title = label;
      btn.setAttribute('aria-label', label);
    }
  }

  root.classList.add('js');
  apply(stored());

  function wire() {
    var btn = document.getElementById('theme-toggle');
    if (!btn) return;
    apply(stored());
    btn.addEventListener('click', function () {
      var mode = NEXT[btn.getAttribute('data-mode')] || 'dark';
      store(mode);
      apply(mode);
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
