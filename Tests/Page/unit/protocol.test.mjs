// Every native call the page's sources make names a command the native side declares: registered with
// its handler, or listed as still to come (which answers "not in this version").
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DECLARED, PAGE_DIR } from '../fakehost.mjs';

function sources(dir) {
    return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const path = join(dir, e.name);
        if (e.isDirectory()) return sources(path);
        return /\.(m?js|html)$/.test(e.name) ? [path] : [];
    });
}

// The names in the first argument of every `call(...)`: a literal, or the literals of a choice
// (`call(add ? 'rackAdd' : 'loadLibrary', ...)`). Another first argument is reported, unless it is
// Function.prototype.call's `this` (an identifier or `this`), or the bridge's own pass-through.
export function nativeCalls(text) {
    const found = [], dynamic = [];
    for (const m of text.matchAll(/\bcall\(\s*([^,)]*)/g)) {
        const first = m[1].trim();
        const names = [...first.matchAll(/(['"`])([A-Za-z]\w*)\1/g)].map((n) => n[2]);
        if (names.length) found.push(...names);
        else if (!/^(this|[A-Za-z_$][\w$]*)$/.test(first)) dynamic.push(first);
    }
    return { found, dynamic };
}

test('the scan finds literal and chosen names and reports computed ones', () => {
    const { found, dynamic } = nativeCalls("bridge.call('getState'); bridge?.call(\"model\", 1); b.call(x ? 'rackAdd' : 'loadLibrary', s);"
        + ' f.call(el, ev); Object.prototype.hasOwnProperty.call(MAP, k); bridge.call(`set${w}`)');
    assert.deepEqual(found, ['getState', 'model', 'rackAdd', 'loadLibrary']);
    assert.deepEqual(dynamic, ['`set${w}`']);
});

test('the declared protocol: registered and still-to-come names apart, signed-out ones registered', () => {
    const registered = DECLARED.names.filter((n) => !DECLARED.toCome.includes(n));
    assert.equal(DECLARED.names.length, registered.length + DECLARED.toCome.length);
    assert.ok(DECLARED.toCome.every((n) => DECLARED.names.includes(n)));
    assert.ok(DECLARED.signedOut.every((n) => registered.includes(n)));
    assert.ok(registered.includes('setUiState'));
});

test("every native call in the page's sources is declared", () => {
    const files = sources(PAGE_DIR);
    const calls = new Map();
    const dynamic = [];
    for (const file of files) {
        const { found, dynamic: d } = nativeCalls(readFileSync(file, 'utf8'));
        for (const name of found) calls.set(name, [...(calls.get(name) || []), file.slice(PAGE_DIR.length)]);
        dynamic.push(...d.map((a) => file.slice(PAGE_DIR.length) + ': ' + a));
    }
    // The page calls several dozen commands; far fewer means the scan no longer sees them.
    assert.ok(calls.size >= 40, 'only ' + calls.size + ' native call names found');
    assert.deepEqual(dynamic, [], 'native calls whose name is computed');
    const undeclared = [...calls].filter(([name]) => !DECLARED.names.includes(name)).map(([n, where]) => n + ' (' + where.join(', ') + ')');
    assert.deepEqual(undeclared, [], 'native calls the native side neither registers nor lists as to come');
});
