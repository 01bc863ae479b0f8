import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE } from './env.mjs';

const { defaultDemo, kindsFor } = await import(PAGE + 'features/plugin/demosounds.js');

test('the first demo sound follows the tags, its fallbacks and the base', () => {
    const all = kindsFor('effect').map((k) => k.id);
    const cases = [
        ['effect', ['808-sub'], false, all, '808'],
        ['effect', ['HiHat'], false, all, 'hats'],
        ['effect', ['lo-fi', 'reverb'], false, all, 'pad'],
        ['effect', [], true, all, 'pad'],
        ['effect', [], false, all, 'full-mix'],
        ['effect', ['vocal'], false, ['keys', 'full-mix'], 'keys'],
        ['effect', ['kick'], false, ['pad'], 'pad'],
        ['instrument', ['pluck'], false, undefined, 'arp'],
        ['sampler', ['drum-machine'], false, undefined, 'drum-pattern'],
        ['instrument', [], false, ['arp'], 'arp'],
    ];
    for (const [type, tags, keyed, available, first] of cases) assert.equal(defaultDemo(type, tags, keyed, available).first, first, JSON.stringify(tags));
    assert.deepEqual(defaultDemo('effect', [], false, ['pad', 'drums']).sounds.map((k) => k.label), ['drums', 'pad'], 'in the order people see them');
});
