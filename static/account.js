// The account page: enrolling an authenticator.
// "Enable TOTP" asks the API for a new secret and shows it (as text, and as the app's address on
// the one link made for it); the code form proves it with the secret kept on the setup block,
// and the person with the account's current password.
// Each element is wired once, in the page as in the overlay.
// Plain script, loaded deferred after core.js and app.js by the account page.
(function () {
  'use strict';

  function wireTOTP(start) {
    // In the overlay the page's own copy may also be in the document: take the one beside it.
    var setup = (start.closest('section') || document).querySelector('#totp-setup');
    if (!setup) return;
    var secretEl = setup.querySelector('#totp-secret');
    var uriEl = setup.querySelector('#totp-uri');
    var form = setup.querySelector('#totp-confirm');
    start.addEventListener('click', function () {
      KT.api('POST', '/api/v1/account/totp').then(
        function (d) {
          var secret = d && typeof d.secret === 'string' ? d.secret : '';
          var uri = d && typeof d.uri === 'string' ? d.uri : '';
          secretEl.textContent = secret;
          setup.setAttribute('data-secret', secret);
          // Only an authenticator's address goes on the link.
          if (/^otpauth:/i.test(uri)) uriEl.setAttribute('href', uri);
          setup.hidden = false;
          start.hidden = true;
          var code = form && form.querySelector('[name="code"]');
          if (code) code.focus();
        },
        function (err) {
          KT.toast(err && err.message ? err.message : String(err), true);
        },
      );
    });
    if (!form) return;
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var code = form.querySelector('[name="code"]');
      var current = form.querySelector('[name="current_password"]');
      var body = {
        secret: setup.getAttribute('data-secret') || '',
        code: code ? code.value.trim() : '',
        current_password: current ? current.value : '',
      };
      KT.api('PUT', '/api/v1/account/totp', body).then(
        function () {
          KT.toast('Enabled');
          setTimeout(function () {
            location.reload();
          }, 400);
        },
        function (err) {
          KT.toast(err && err.message ? err.message : String(err), true);
        },
      );
    });
  }

  KT.onWire(function (root) {
    var starts = Array.prototype.slice.call(root.querySelectorAll('#totp-start'));
    starts.forEach(function (start) {
      if (start._ktTOTP) return;
      start._ktTOTP = true;
      wireTOTP(start);
    });
  });
})();
