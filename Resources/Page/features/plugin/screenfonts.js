// Fonts and the page's look for plug-in screens. A screen gets font files as bytes, never an address.

const FILE = /^[A-Za-z0-9-]+\.woff2$/;

export function fontServer(base) {
    let catalogue = null;
    const files = new Map();
    const told = [];
    let watching = false;

    const isDark = () => {
        const t = document.documentElement.getAttribute('data-theme');
        if (t) return t === 'dark';
        return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    };
    const tellAll = () => { const dark = isDark(); for (const post of told) { try { post({ type: 'scheme', dark }); } catch { /* a gone screen */ } } };
    const watch = () => {
        if (watching) return;
        watching = true;
        try { window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', tellAll); } catch { /* no media queries */ }
        new MutationObserver(tellAll).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    };
    const loadCatalogue = () => {
        if (!catalogue) catalogue = fetch(base + 'fonts.json').then((r) => (r.ok ? r.json() : null)).then((j) => (j && Array.isArray(j.fonts) ? j.fonts : [])).catch(() => []);
        return catalogue;
    };
    const loadFile = (file) => {
        if (!files.has(file)) files.set(file, fetch(base + file).then((r) => (r.ok ? r.arrayBuffer() : null)).catch(() => null));
        return files.get(file);
    };

    return {
        isDark,
        scheme(post) {
            told.push(post);
            if (told.length > 16) told.shift();
            watch();
            try { post({ type: 'scheme', dark: isDark() }); } catch { /* ignored */ }
        },
        async families() { return [...new Set((await loadCatalogue()).map((f) => f && f.family).filter((x) => typeof x === 'string'))]; },
        async answer(msg, post) {
            if (!msg || !Number.isInteger(msg.req) || !Array.isArray(msg.names)) return;
            const wanted = [];
            for (const n of msg.names) {
                if (typeof n !== 'string' || n.length > 60) continue;
                const w = n.trim().toLowerCase();
                if (w && !wanted.includes(w)) wanted.push(w);
                if (wanted.length === 16) break;
            }
            const list = await loadCatalogue();
            const fonts = [], missing = [];
            for (const name of wanted) {
                const entries = list.filter((f) => f && typeof f.family === 'string' && f.family.toLowerCase() === name && typeof f.file === 'string' && FILE.test(f.file));
                if (!entries.length) { missing.push(name); continue; }
                for (const f of entries) {
                    const bytes = await loadFile(f.file);
                    if (!bytes) { missing.push(name); continue; }
                    fonts.push({ family: f.family, weight: f.weight !== undefined ? String(f.weight) : '400', stretch: f.stretch !== undefined ? String(f.stretch) : '', bytes: bytes.slice(0) });
                }
            }
            post({ type: 'fontsResult', req: msg.req, fonts, missing });
        },
    };
}
