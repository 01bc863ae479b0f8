// The library on the page with the real Bridge and container behind the real page host, signed in,
// in headless Chromium: the kept releases show their newest version with its fields, a thumbnail
// adds "shot", and a row plays its plug-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { windowInHome } from '../account/session.mjs';

let browser, program, win, page, home, made, close;

const listing = { author: 'Ana', type: 'instrument', summary: 'Warm pads.', tags: ['pad', 7, 'warm'], params: ['Cutoff'], hasUi: true, bg: '#101010', accent: '#f80' };

before(async () => {
    ({ home, program, win, browser, page, close } = await windowInHome('orvek-library-page-', async (p) => {
        made = await p.ask({ op: 'libraryAccount', thumb: 1, releases: [
            { plugin: 'poly01', version: '1.2.0', name: 'Poly', listing },
            { plugin: 'poly01', version: '1.10.0', name: 'Poly', listing },
            { plugin: 'other01', version: '1.0.0', name: 'Other', listing: {} },
        ] });
        assert.equal(made.signIn, '');
        assert.equal(made.error, undefined);
    }));
});
after(async () => { await close?.(); });

const getState = () => page.evaluate(async ([root, key]) => {
    const { getNativeFunction } = await import(root + 'juce/index.js');
    return getNativeFunction('getState')(key);
}, [win.root, win.key]);

test('the state lists the library file, then the newest kept release of each plug-in with its fields', async () => {
    const { library } = await getState();
    assert.deepEqual(library.map((i) => i.sha), [made.local, made.shas[2], made.shas[1]], 'by name; 1.10.0 is kept over 1.2.0');
    const local = library[0];
    assert.equal(local.name, 'Tone Filter');
    assert.match(local.file, /^Tone Filter \([0-9a-f]{8}\)\.orvek$/);
    assert.ok(local.bytes > 0 && local.mtime > 0);
    const poly = library[2];
    assert.deepEqual(Object.keys(poly), ['sha', 'name', 'version', 'id', 'author', 'type', 'file', 'mtime', 'bytes', 'origin', 'plugin', 'canEdit', 'tags', 'params', 'summary', 'thumb', 'shot']);
    assert.deepEqual({ ...poly, shot: undefined }, {
        sha: made.shas[1], name: 'Poly', version: '1.10.0', id: 'page.host.poly01', author: 'Ana', type: 'instrument', file: '', mtime: 1700000001000,
        bytes: 0, origin: 'market', plugin: 'poly01', canEdit: false, tags: ['pad', 'warm'], params: ['Cutoff'], summary: 'Warm pads.',
        thumb: { hasUi: true, bg: '#101010', fg: null, accent: '#f80' }, shot: undefined,
    });
    assert.match(poly.shot, new RegExp('^thumb/' + made.shas[1] + '\\.png\\?v=\\d+$'));
    assert.equal('shot' in library[1], false);
    assert.equal(library[1].type, 'effect');
});

test('my plugins shows the newest release as one row (the instrument window lists instruments); pressing it plays it', async () => {
    await page.waitForSelector('#libRows .lrow.item:has-text("Poly")', { timeout: 10000 });
    const rows = page.locator('#libRows .lrow.item');
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.first().getAttribute('data-plug'), made.shas[1]);
    assert.match(await rows.first().textContent(), /v1\.10\.0/);
    await page.click('#libRows .lrow.item:has-text("Poly")');
    await page.waitForFunction(async ([root, key, sha]) => {
        const { getNativeFunction } = await import(root + 'juce/index.js');
        const state = await getNativeFunction('getState')(key);
        return state.plugin && state.plugin.sha === sha;
    }, [win.root, win.key, made.shas[1]], { timeout: 15000, polling: 200 });
    const { plugin, status } = await getState();
    assert.equal(plugin.version, '1.10.0');
    assert.equal(status.error, '');
});
