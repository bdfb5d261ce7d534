// The channel form's name suggestion: the name field's placeholder follows the chosen kind, by
// its position among the kinds, from the suggestions the field carries in data-names ("|"
// between them). The field's value is never touched.
// Plain script, loaded deferred after core.js and app.js by the channel page.
(function () {
  'use strict';

  var KT = window.KT;
  if (!KT) return;
  var $$ = KT.$$;

  function suggestNames(f) {
    var field = f.querySelector('input[data-names]');
    var kind = f.querySelector('select[name="kind"]');
    if (!field || !kind) return;
    var names = field.getAttribute('data-names').split('|');
    var paint = function () {
      var hint = kind.selectedIndex >= 0 && kind.selectedIndex < names.length ? names[kind.selectedIndex] : '';
      if (field.placeholder !== hint) field.placeholder = hint;
    };
    kind.addEventListener('change', paint);
    paint();
  }

  KT.onWire(function (root) {
    var forms = $$('form#chanform', root);
    if (root.matches && root.matches('form#chanform')) forms.push(root);
    forms.forEach(function (f) {
      if (f._ktNames) return;
      f._ktNames = true;
      suggestNames(f);
    });
  });
})();
