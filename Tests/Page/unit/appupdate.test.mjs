import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom('<!doctype html><html><body><header><nav><button id="bellBtn"></button></nav></header><div id="modal" hidden></div></body></html>');
const S = await import(PAGE + 'core/store.js');
const U = await import(PAGE + 'features/appupdate/appupdate.js');
const { store: pageStore } = await import(PAGE + 'kit/dom.js');

const opened = [];
S.setBridge({ call: (name, ...args) => { if (name === 'openUrl') opened.push(args[0]); return Promise.resolve(); } });
const withNotice = (latest, notes = '', app = '0.4.1', base = 'http://127.0.0.1:8787//') =>
    S.setState({ app, library: [], status: {}, settings: { marketplace: base }, screen: { ui: '', embedded: '0.2.21', notice: latest === null ? undefined : { latest, notes } } });

test('the offer: a newer version only, compared part by part', () => {
    S.setModel({ mode: 'sync' });
    const cases = [
        ['0.5.0', true], ['0.4.1', false], ['0.4.0', false], ['0.4.10', true], ['1.0.0', true],
        ['0.1001.0', true], ['0.4', false], ['0.4.1.2', false], ['x', false], [null, false],
    ];
    for (const [latest, newer] of cases) {
        withNotice(latest);
        assert.equal(!!U.updateOffer(), newer, String(latest));
    }
    withNotice('0.1001.0', '', '1.0.0');
    assert.equal(U.updateOffer(), null, 'not one number: 0.1001.0 is older than 1.0.0');
    withNotice('0.5.0', 'Faster\u202eknobs\u0007 ' + 'a'.repeat(300));
    assert.equal(U.updateOffer().notes.length, 200);
    assert.ok(U.updateOffer().notes.startsWith('Faster knobs '));
    assert.equal(U.downloadUrl('0.5.0'), 'http://127.0.0.1:8787/download#0.5.0');
    assert.equal(U.downloadUrl(''), 'http://127.0.0.1:8787/download');
});

test('the chip, its card, "later" until the next version and "get it"', () => {
    pageStore.set('appUpdateSeen', null);
    S.setModel({ mode: 'sync' });
    withNotice('0.5.0', 'new <b>knobs</b>');
    U.renderUpdate();
    const chip = document.querySelector('#updBtn');
    assert.ok(chip && !chip.hidden);
    assert.equal(chip.nextElementSibling.id, 'bellBtn');
    assert.equal(chip.title, 'orvek 0.5.0 is out');
    chip.click();
    const card = document.querySelector('#updPop');
    assert.ok(card && !card.hidden);
    assert.equal(chip.getAttribute('aria-expanded'), 'true');
    assert.match(card.textContent, /orvek 0\.5\.0 is out/);
    assert.match(card.textContent, /New <b>knobs<\/b>/, 'markup is shown as text');
    assert.equal(card.querySelector('b').textContent, 'orvek 0.5.0 is out');
    card.querySelector('#updGet').click();
    assert.deepEqual(opened, ['http://127.0.0.1:8787/download#0.5.0']);
    assert.equal(chip.getAttribute('aria-expanded'), 'false');
    chip.click();
    document.querySelector('#updLater').click();
    assert.equal(pageStore.get('appUpdateSeen'), '0.5.0');
    assert.ok(chip.hidden, 'later hides the chip');
    withNotice('0.5.1');
    U.renderUpdate();
    assert.ok(!chip.hidden, 'a still newer version shows it again');
    // Required: no chip; the required screen instead.
    S.setModel({ mode: 'update', update: { message: '' } });
    U.renderUpdate();
    assert.ok(chip.hidden);
    assert.equal(U.updateGate(), true);
});

test('the required screen', () => {
    S.setModel({ mode: 'update', update: { message: 'this app is too old\u202e.' } });
    withNotice('0.5.0', 'faster');
    let gate = U.updateGateView();
    assert.equal(gate.querySelector('#updLine').textContent, 'This app is too old .');
    assert.equal(gate.querySelector('#updNew').textContent, 'New in 0.5.0: faster');
    assert.equal(gate.querySelector('#updPlays').textContent, 'Plugins already open in your song keep playing.');
    gate.querySelector('#updGateGet').click();
    assert.equal(opened.at(-1), 'http://127.0.0.1:8787/download#0.5.0');
    S.setModel({ mode: 'update' });
    withNotice(null);
    gate = U.updateGateView();
    assert.equal(gate.querySelector('#updLine').textContent, 'This version of orvek can no longer be used. Get the new version to keep going.');
    assert.equal(gate.querySelector('#updNew'), null);
    gate.querySelector('#updGateGet').click();
    assert.equal(opened.at(-1), 'http://127.0.0.1:8787/download');
});
