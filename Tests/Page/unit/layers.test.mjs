// The page's layers, checked as the build checks the program's: an import points only down
// kit → core → services → features → main.js; a feature never imports another feature; a dynamic
// import only loads a feature's own lazy part; no module reaches itself again through its imports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PAGE_DIR, HOST_MODULES, pageModules, importsOf, withPreloads, entryOf } from '../tools/imports.mjs';

const LAYERS = ['kit', 'core', 'services', 'features'];
// The plain scripts index.html runs before the modules: they import nothing and nothing imports them.
const SCRIPTS = new Set(['look.js', 'uiedit.js']);

// {rank, feature} of a page module, or null when it sits outside the layout.
function placeOf(m) {
    if (m === 'main.js') return { rank: LAYERS.length, feature: null };
    const parts = m.split('/');
    const rank = LAYERS.indexOf(parts[0]);
    if (rank < 0 || parts.length < 2) return null;
    if (parts[0] === 'features') return parts.length >= 3 ? { rank, feature: parts[1] } : null;
    return { rank, feature: null };
}

// What is wrong with one import, or '' when it keeps the rule.
export function fault({ from, to, dynamic }) {
    if (to === null) return 'an import whose address is not written out';
    const a = placeOf(from);
    if (HOST_MODULES.has(to)) return a && a.rank === 1 ? '' : 'the host interop module outside core';
    if (!existsSync(join(PAGE_DIR, to))) return 'no such module';
    const b = placeOf(to);
    if (!b) return 'a module outside the layers';
    if (to === 'main.js') return 'main.js is imported';
    if (dynamic) return a.feature && a.feature === b.feature ? '' : 'a dynamic import of something other than the feature\'s own part';
    if (b.rank > a.rank) return 'an import that points up';
    if (a.feature && b.feature && a.feature !== b.feature) return 'a feature that imports another feature';
    return '';
}

const modules = pageModules();
const edges = modules.filter((m) => !SCRIPTS.has(m)).flatMap((m) => importsOf(m));

test('every module sits in a layer, and the plain scripts import nothing', () => {
    const outside = modules.filter((m) => !SCRIPTS.has(m) && !placeOf(m));
    assert.deepEqual(outside, []);
    for (const s of SCRIPTS) assert.deepEqual(importsOf(s), [], s);
    assert.equal(entryOf(), 'main.js');
});

test('every import, static or dynamic, keeps the rule', () => {
    const wrong = edges.map((e) => ({ ...e, why: fault(e) })).filter((e) => e.why).map((e) => `${e.from} → ${e.to ?? e.spec}: ${e.why}`);
    assert.deepEqual(wrong, []);
});

test('no module reaches itself again through its imports', () => {
    const next = new Map();
    for (const e of edges) if (e.to && !HOST_MODULES.has(e.to)) next.set(e.from, [...(next.get(e.from) || []), e.to]);
    const state = new Map();
    const cycles = [];
    const walk = (m, path) => {
        if (state.get(m) === 'done') return;
        if (state.get(m) === 'open') { cycles.push([...path.slice(path.indexOf(m)), m].join(' → ')); return; }
        state.set(m, 'open');
        for (const n of next.get(m) || []) walk(n, [...path, m]);
        state.set(m, 'done');
    };
    for (const m of modules) walk(m, []);
    assert.deepEqual(cycles, []);
});

test('the rule itself: what it lets through and what it refuses', () => {
    const cases = [
        ['core/store.js', 'kit/dom.js', false, ''],
        ['features/rack/view.js', 'features/rack/model.js', false, ''],
        ['features/rack/index.js', 'features/lists/index.js', false, 'a feature that imports another feature'],
        ['kit/dom.js', 'core/store.js', false, 'an import that points up'],
        ['services/downloads.js', 'features/plugin/index.js', false, 'an import that points up'],
        ['features/rack/index.js', 'main.js', false, 'main.js is imported'],
        ['main.js', 'features/plugin/index.js', true, 'a dynamic import of something other than the feature\'s own part'],
        ['features/lists/index.js', 'dom.js', false, 'no such module'],
        ['core/store.js', 'juce/index.js', true, ''],
        ['features/lists/index.js', 'juce/index.js', true, 'the host interop module outside core'],
        ['core/store.js', null, true, 'an import whose address is not written out'],
    ];
    for (const [from, to, dynamic, why] of cases) {
        const real = to === null || HOST_MODULES.has(to) || existsSync(join(PAGE_DIR, to));
        if (!real && why !== 'no such module') continue; // the example names a module the page does not have
        assert.equal(fault({ from, to, dynamic }), why, `${from} → ${to}`);
    }
});

test('index.html preloads exactly what main.js loads before it runs', () => {
    const html = readFileSync(join(PAGE_DIR, 'index.html'), 'utf8');
    assert.equal(html, withPreloads(html), 'stale: run node Tests/Page/tools/preload.mjs');
});
