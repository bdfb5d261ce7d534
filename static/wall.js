// The wall: re-read on the service's status and incident events.
// Plain script, loaded deferred after core.js and app.js by the wall.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  // The parts a refresh replaces; the latest changes come with the same read, so they follow
  // the stream as the wall's body does rather than waiting for their own pace.
  var PARTS = ['wallbody', 'wall-count', 'wall-sub', 'wall-events'];
  var WIRED = ['wallbody', 'wall-events'];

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
            // Compared with what the server last sent, not with the page's own changes to it
            // (the filters hide rows, the ages tick): the same answer swaps nothing. The mark is
            // the one the region refresh keeps, so neither redraws what the other just drew.
            if (!fresh || !shown) return;
            var served = fresh.innerHTML;
            if (served === (shown._served !== undefined ? shown._served : shown.innerHTML)) return;
            shown._served = served;
            shown.innerHTML = served;
            if (WIRED.indexOf(id) >= 0) {
              KT.wire(shown);
              document.dispatchEvent(new CustomEvent('kt:swapped', { detail: { name: id, region: shown } }));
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
