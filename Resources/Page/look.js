// The look before the first paint: the computer's stored "theme", light unless it says dark.
(function () {
    var theme = 'light';
    try { if (JSON.parse(window.localStorage.getItem('kyt.theme')) === 'dark') theme = 'dark'; } catch (e) { theme = 'light'; }
    document.documentElement.setAttribute('data-theme', theme);
})();
