// The pure parts of a plug-in screen's frame: its background colour, the html the wrapper loads, the
// message budget, preset names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const { screenBg, paperOf, hslToRgb } = await import(PAGE + 'features/plugin/screencolour.js');
const { withEdits, bucket } = await import(PAGE + 'features/plugin/screen.js');
const { cleanScreenName } = await import(PAGE + 'features/screenpresets/screenpresets.js');

test('the screen\'s background: rules of html, body and :root, custom properties, the last accepted value', () => {
    const css = (text, more = '') => `<!doctype html><html><head><style>${text}</style>${more}</head><body></body></html>`;
    const cases = [
        ['body { background: #101014; }', '#101014'],
        ['html { background-color: hsl(220, 30%, 10%) !important }', 'hsl(220, 30%, 10%)'],
        [':root { --bg: var(--deep, navy); } body { background: var(--bg) }', 'navy'],
        [':root { --deep: #222; --bg: var(--deep) } body { background: var(--bg) url(x.png) no-repeat }', '#222'],
        ['body { background: transparent } html { background: inherit }', ''],
        ['.panel { background: red } body { color: white }', ''],
        ['html { background: #fff } body { background: rgb(10, 20, 30) }', 'rgb(10, 20, 30)'],
        [':root { --a: var(--b); --b: var(--c); --c: var(--d); --d: var(--e); --e: #abc } body { background: var(--a) }', ''],
        ['body{background:#zzzzzz}', ''],
    ];
    for (const [rules, want] of cases) assert.equal(screenBg(css(rules)), want, rules);
    assert.equal(screenBg('x'.repeat(200001) + '<style>body{background:#123}</style>'), '', 'only the first 200000 characters');
});

test('the paper sent natively is #hex or rgb(): hsl and colour words are turned into rgb', () => {
    assert.deepEqual(hslToRgb('hsl(220, 30%, 10%)'), [18, 23, 33, 1]);
    assert.deepEqual(hslToRgb('hsl(0deg 100% 50% / 50%)'), [255, 0, 0, 0.5]);
    assert.deepEqual(hslToRgb('hsl(.5turn, 100%, 25%)'), [0, 128, 128, 1]);
    assert.equal(paperOf('hsl(220, 30%, 10%)'), 'rgb(18, 23, 33)');
    assert.equal(paperOf('#0a0b0c'), '#0a0b0c');
    assert.equal(paperOf('rgb(1, 2, 3)'), 'rgb(1, 2, 3)');
    assert.equal(paperOf('navy'), 'rgb(0, 0, 128)');
    assert.equal(paperOf('notacolour'), '');
    assert.equal(paperOf('transparent'), '');
});

test('the wrapper\'s html: the context-menu guard first in the head, the edits before the body ends', () => {
    const html = '<!doctype html><html><head><title>t</title></head><body><p>x</p></body></html>';
    const out = withEdits(html, { a: '</script><b>' }, '');
    assert.ok(out.indexOf('contextmenu') > out.indexOf('<head>') && out.indexOf('contextmenu') < out.indexOf('<title>'));
    const at = out.indexOf('OrvekEdit.install');
    assert.ok(at > out.indexOf('<p>x</p>') && at < out.indexOf('</body>'));
    assert.equal(out.includes('</script><b>'), false, 'no "<" of the edits reaches the html');
    assert.ok(withEdits('<p>bare</p>', null).startsWith('<script>document.addEventListener("contextmenu"'));
    const armed = withEdits(html, null, 'var s = "</script>";');
    assert.ok(armed.startsWith('<script>var s = "<\\/script>";</script><script>try{OrvekEdit.arm'));
    assert.equal(withEdits(html, {}, '').includes('OrvekEdit.install'), false, 'no edits, no installer');
});

test('the budget: a burst of 400, then 240 a second', () => {
    let t = 0;
    const b = bucket(240, 400, () => t);
    let taken = 0;
    for (let i = 0; i < 1000; i++) if (b.take()) taken++;
    assert.equal(taken, 400);
    t += 1000;
    taken = 0;
    for (let i = 0; i < 1000; i++) if (b.take()) taken++;
    assert.equal(taken, 240);
    t += 10000;
    taken = 0;
    for (let i = 0; i < 1000; i++) if (b.take()) taken++;
    assert.equal(taken, 400, 'never more than the burst');
});

test('a preset name is cleaned of markup, direction and zero-width characters', () => {
    const cases = [
        ['  Init  ', 'Init'],
        ['<b>Warm</b> pad', 'b Warm /b pad'],
        ['ev\u202eil\u200b name', 'ev il name'],
        ['a\u200d\u200cb\u2066c\u2069', 'ab c'],
        ['tab\tand\nline', 'tab and line'],
        ['x'.repeat(80), 'x'.repeat(60)],
        ['\u200b\u200b', ''],
    ];
    for (const [given, want] of cases) assert.equal(cleanScreenName(given), want, JSON.stringify(given));
});
