// Where the page is (the view fields in core/nav.js's V: tab, sheet, section, session…) is written only
// by core navigation; every other module reads it and moves it through navigation's actions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PAGE_DIR, pageModules } from '../tools/imports.mjs';

const OWNER = new Set(['core/nav.js']);
const WRITES = [/\bV\.[A-Za-z_$][\w$]*(\.[A-Za-z_$][\w$]*)*\s*(=(?![=>])|\+\+|--|[-+*/|&]=)/g, /\bObject\.assign\(\s*V\b/g, /\bV\[[^\]]+\]\s*=(?!=)/g];

export function viewWrites(text) {
    return WRITES.flatMap((re) => [...text.matchAll(re)].map((m) => m[0].trim()));
}

test('the check finds writes of the view fields and passes reads', () => {
    assert.deepEqual(viewWrites("V.tab = 'home'; V.quick.open=true; V.n++; Object.assign(V, {}); V['x'] = 1; V.bar.away += 2"),
        ["V.tab =", 'V.quick.open=', 'V.n++', "V.bar.away +=", 'Object.assign(V', "V['x'] ="]);
    assert.deepEqual(viewWrites("if (V.tab === 'home' && V.sheet !== null) go({ tab: V.tab }); const f = (V) => V; LV.scope = 'all'; SV.busy = 1;"), []);
});

test('only core navigation writes where the page is', () => {
    const found = [];
    for (const m of pageModules()) {
        if (OWNER.has(m) || !m.endsWith('.js')) continue;
        for (const w of viewWrites(readFileSync(join(PAGE_DIR, m), 'utf8'))) found.push(m + ': ' + w);
    }
    assert.deepEqual(found, []);
});
