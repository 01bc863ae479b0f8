// The page's modules and their imports, read from the files: every static import and export-from, and
// every dynamic import with a literal address, resolved against the importing file. Used by the layer
// test and by the tool that writes index.html's module preload list.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, dirname, posix } from 'node:path';

export const PAGE_DIR = new URL('../../../Resources/Page/', import.meta.url).pathname;
// Served by the page host itself, not a file of the page.
export const HOST_MODULES = new Set(['juce/index.js', 'juce/guard.js']);

export function pageModules(dir = PAGE_DIR) {
    return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const full = join(dir, e.name);
        if (e.isDirectory()) return pageModules(full);
        return e.name.endsWith('.js') ? [relative(PAGE_DIR, full)] : [];
    }).sort();
}

const withoutComments = (text) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"\\])\/\/.*$/gm, '$1');
const STATIC = /(?:^|[;\s])(?:import|export)\s*(?:[\w*{}\s,$]+?\s*from\s*)?(['"])([^'"]+)\1/g;
const DYNAMIC = /\bimport\s*\(\s*([^)]*?)\s*\)/g;

// [{from, to, dynamic, spec}] for one module; `to` is a path under the page, or null when the address
// is not a literal one.
export function importsOf(rel, text = readFileSync(join(PAGE_DIR, rel), 'utf8')) {
    const src = withoutComments(text);
    const out = [];
    const resolve = (spec) => (spec.startsWith('.') ? posix.normalize(posix.join(dirname(rel), spec)) : spec);
    for (const m of src.matchAll(STATIC)) out.push({ from: rel, spec: m[2], to: resolve(m[2]), dynamic: false });
    for (const m of src.matchAll(DYNAMIC)) {
        const lit = /^(['"`])([^'"`$]+)\1$/.exec(m[1]);
        out.push({ from: rel, spec: m[1], to: lit ? resolve(lit[2]) : null, dynamic: true });
    }
    return out;
}

// The modules `entry` loads before it runs: its static imports, theirs, and so on (host modules too).
export function staticClosure(entry) {
    const seen = new Set();
    const walk = (m) => {
        if (seen.has(m)) return;
        seen.add(m);
        if (HOST_MODULES.has(m)) return;
        for (const i of importsOf(m)) if (!i.dynamic) walk(i.to);
    };
    walk(entry);
    return [...seen];
}

// The entry module: the one module script index.html runs.
export function entryOf(html = readFileSync(join(PAGE_DIR, 'index.html'), 'utf8')) {
    return /<script type="module" src="([^"]+)"><\/script>/.exec(html)[1];
}

// The preload lines of index.html: every module the entry loads before it runs, and the host's
// interop module the bridge loads at once, in a fixed order.
export function preloadLines(entry = entryOf()) {
    const all = staticClosure(entry);
    const host = all.flatMap((m) => (HOST_MODULES.has(m) ? [] : importsOf(m))).filter((i) => i.dynamic && HOST_MODULES.has(i.to)).map((i) => i.to);
    const rest = [...new Set([...all, ...host])].filter((m) => m !== entry).sort();
    return [entry, ...rest].map((m) => `<link rel="modulepreload" href="${m}">`);
}

// index.html with its preload lines made from the imports.
export function withPreloads(html = readFileSync(join(PAGE_DIR, 'index.html'), 'utf8')) {
    const lines = html.split('\n');
    const first = lines.findIndex((l) => l.startsWith('<link rel="modulepreload"'));
    const kept = lines.filter((l) => !l.startsWith('<link rel="modulepreload"'));
    kept.splice(first, 0, ...preloadLines(entryOf(html)));
    return kept.join('\n');
}
