// The alerting block. Its form composes its own request, because a plain form cannot tell
// "inherit" (null) from "nowhere" (an empty list) and "these channels" (a list): PUT to
// /api/v1/alerting/<scope>/<ref> with {"importance": {kind: shift} or null, "channels": null,
// [] or the ticked ids}; "Back to inheriting" DELETEs the rule.
// Plain script, loaded deferred after core.js and app.js by the pages that draw the block (the
// site, host, group and monitor pages).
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
