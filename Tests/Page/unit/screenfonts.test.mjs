import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { useDom, PAGE } from './env.mjs';

useDom();
const { fontServer } = await import(PAGE + 'features/plugin/screenfonts.js');
const FONTS = new URL('fonts/', PAGE);
const catalogue = JSON.parse(readFileSync(new URL('fonts.json', FONTS), 'utf8'));

test('fonts.json: every entry names its file, licence notice, size and hash exactly', () => {
    assert.equal(catalogue.fonts.length, 14);
    let total = 0;
    for (const f of catalogue.fonts) {
        const bytes = readFileSync(new URL(f.file, FONTS));
        assert.equal(f.bytes, bytes.length, f.file);
        assert.equal(f.sha256, createHash('sha256').update(bytes).digest('hex'), f.file);
        assert.equal(f.licence, 'SIL Open Font License 1.1');
        assert.match(readFileSync(new URL(f.licence_file, FONTS), 'utf8'), /SIL OPEN FONT LICENSE Version 1\.1/);
        assert.match(f.file, /^[A-Za-z0-9-]+\.woff2$/);
        assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2');
        total += bytes.length;
    }
    assert.equal(catalogue.total_bytes, total);
    assert.equal(readFileSync(new URL('Outfit.ttf', FONTS)).readUInt32BE(0), 0x00010000, 'Outfit is TrueType');
});

function fakeFetch(files) {
    const asked = [];
    const f = async (url) => {
        asked.push(url);
        const name = url.slice('/fonts/'.length);
        if (name === 'fonts.json') return { ok: true, json: async () => files };
        if (name === 'Broken.woff2') return { ok: false };
        return { ok: true, arrayBuffer: async () => new TextEncoder().encode('font:' + name).buffer };
    };
    f.asked = asked;
    return f;
}

test('a font question: first 16 names, trimmed and lowered, both files of a family, bad entries never served', async () => {
    const list = {
        fonts: [
            ...catalogue.fonts,
            { family: 'Sneaky', file: '../secret.woff2' }, { family: 'Sneaky', file: 'x.ttf' }, { family: 'Broken', file: 'Broken.woff2' },
        ],
    };
    globalThis.fetch = fakeFetch(list);
    const server = fontServer('/fonts/');
    const answers = [];
    const post = (m) => answers.push(m);
    await server.answer({ type: 'fonts', req: 1.5, names: ['Nunito'] }, post);
    await server.answer({ type: 'fonts', req: 2, names: 'Nunito' }, post);
    assert.equal(answers.length, 0, 'malformed questions get no answer');

    const names = ['  SPACE MONO ', 'space mono', 'x'.repeat(61), 'Sneaky', 'Broken', ...Array.from({ length: 20 }, (_, i) => 'Family ' + i)];
    await server.answer({ type: 'fonts', req: 7, names }, post);
    const a = answers[0];
    assert.equal(a.type, 'fontsResult');
    assert.equal(a.req, 7);
    assert.deepEqual(a.fonts.map((f) => [f.family, f.weight]), [['Space Mono', '400'], ['Space Mono', '700']]);
    assert.ok(a.fonts[0].bytes instanceof ArrayBuffer);
    assert.deepEqual(a.missing, ['sneaky', 'broken', ...Array.from({ length: 13 }, (_, i) => 'family ' + i)], 'only the first 16 names; the long one dropped unreported');
    assert.ok(!fetch.asked.some((u) => u.includes('secret') || u.endsWith('.ttf')));

    await server.answer({ type: 'fonts', req: 8, names: ['Space Mono', 'IBM Plex Sans'] }, post);
    assert.equal(fetch.asked.filter((u) => u.endsWith('SpaceMono-400.woff2')).length, 1, 'each file fetched once');
    assert.equal(fetch.asked.filter((u) => u.endsWith('fonts.json')).length, 1, 'the catalogue fetched once');
    assert.deepEqual(answers[1].fonts.find((f) => f.family === 'IBM Plex Sans').stretch, '85% 100%');
    answers[1].fonts[0].bytes = null;
    await server.answer({ type: 'fonts', req: 9, names: ['Space Mono'] }, post);
    assert.ok(answers[2].fonts[0].bytes.byteLength > 0, 'each screen gets its own copy');
});

test('a screen asking for the look hears every change; a 17th asker pushes out the first', async () => {
    const server = fontServer('/fonts/');
    const heard = Array.from({ length: 17 }, () => []);
    document.documentElement.setAttribute('data-theme', 'light');
    for (let i = 0; i < 17; i++) server.scheme((m) => heard[i].push(m.dark));
    assert.deepEqual(heard[0], [false]);
    document.documentElement.setAttribute('data-theme', 'dark');
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(heard[0], [false], 'the first asker was dropped');
    assert.deepEqual(heard[1], [false, true]);
    assert.deepEqual(heard[16], [false, true]);
    assert.equal(server.isDark(), true);
});
