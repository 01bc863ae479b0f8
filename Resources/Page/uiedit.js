// The screen editor's layer, also put inside plug-in screens: the global OrvekEdit (to come).
(function () {
    'use strict';
    var api = { v: 2, sanitize: function (x) { return x && typeof x === 'object' ? {} : {}; } };
    try { Object.defineProperty(window, 'OrvekEdit', { value: api, configurable: false, writable: false }); } catch (e) { /* already there */ }
})();
