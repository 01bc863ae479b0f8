// The look before the first paint: the computer's stored "theme", light unless it says dark. A host
// that keeps the page storage itself writes the stored look on the root element; the web view's own
// storage, when it holds one, has the last word.
(function () {
    var root = document.documentElement;
    var theme = root.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
    try {
        var kept = window.localStorage.getItem('kyt.theme');
        if (kept !== null) theme = JSON.parse(kept) === 'dark' ? 'dark' : 'light';
    } catch (e) { /* the host's word stands */ }
    root.setAttribute('data-theme', theme);
})();
