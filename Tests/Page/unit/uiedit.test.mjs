// The screen editor's pure functions: cleaning a stranger's edits at every limit, the stylesheet they
// become, values, selectors, a screen's fixed texts and the path of an element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const SOURCE = readFileSync(new URL('../../../Resources/Page/uiedit.js', import.meta.url), 'utf8');
// uiedit.js in a jsdom window of its own (a parser for staticTexts, a document for pathTo).
function load(html = '<!doctype html><html><body></body></html>') {
    const dom = new JSDOM(html, { runScripts: 'outside-only' });
    dom.window.eval(SOURCE);
    return dom.window;
}
const w = load();
const E = w.OrvekEdit;
const clean = (raw) => JSON.parse(JSON.stringify(E.sanitize(raw)));
const many = (n, make) => Object.fromEntries(Array.from({ length: n }, (_, i) => make(i)));

test('sanitize: only the first keys up to each limit, entries that fail their pattern dropped', () => {
    const parts = clean({ parts: many(250, (i) => ['p' + i, { x: 1 }]) }).parts;
    assert.equal(Object.keys(parts).length, 200);
    assert.equal(Object.keys(parts)[199], 'p199');
    // The limit counts the keys read, not the ones kept.
    const mixed = clean({ parts: { Knob: { x: 1 }, ...many(199, (i) => ['k' + i, { x: 1 }]), late: { x: 1 } } }).parts;
    assert.equal('Knob' in mixed, false, 'a part name with a capital');
    assert.equal(Object.keys(mixed).length, 199);
    assert.equal('late' in mixed, false);
    const cases = [
        ['vars', many(70, (i) => ['--c' + i, '#123']), 64],
        ['items', many(220, (i) => ['#a' + i, { o: 0.5 }]), 200],
        ['kinds', many(40, (i) => ['k' + i, { a: '1px' }]), 32],
        ['names', many(70, (i) => ['p' + i, { n: 'A' }]), 64],
    ];
    for (const [key, raw, n] of cases) assert.equal(Object.keys(clean({ [key]: raw })[key]).length, n, key);
    const values = clean({ kinds: { knob: many(30, (i) => ['v' + i, i]) } }).kinds.knob;
    assert.equal(Object.keys(values).length, 24);
    for (const bad of [null, 3, 'x', [], { parts: [] }]) assert.deepEqual(clean(bad), { v: 2, vars: {}, kinds: {}, parts: {}, items: {} });
    assert.equal('names' in clean({ names: { 'a b': { n: 'x' }, ok: {} } }), false, 'names kept only when something is in it');
    assert.deepEqual(clean({ names: { 'osc.1': { n: '  Cut\noff<b>  ', l: ['Low', 'High'] }, x: { l: ['one'] }, y: { n: 'x'.repeat(25) } } }).names,
        { 'osc.1': { n: 'Cut off b', l: ['Low', 'High'] } });
    // An item or a value set that ends up empty is dropped.
    assert.deepEqual(clean({ parts: { a: { x: 0, s: 1, o: 1 }, b: { props: { z: 'url(x)' } } }, kinds: { knob: { a: 'bad value' } } }), { v: 2, vars: {}, kinds: {}, parts: {}, items: {} });
});

test('sanitize: colours, numbers at their limits, fonts, cases and animations', () => {
    const item = (raw) => clean({ parts: { k: raw } }).parts.k;
    const cases = [
        [{ color: '#ABC' }, { color: '#abc' }],
        [{ color: ' #AbCd ' }, { color: '#abcd' }],
        [{ color: '#abcde' }, undefined],
        [{ bg: 'red', fill: 'rgb(1,2,3)', stroke: '#12345678' }, { stroke: '#12345678' }],
        [{ fs: 200 }, { fs: 160 }],
        [{ fs: 2 }, { fs: 6 }],
        [{ fw: 450 }, { fw: 500 }],
        [{ fw: 449 }, { fw: 400 }],
        [{ fw: 1000 }, { fw: 900 }],
        [{ x: 1e9, y: -1e9 }, { x: 100, y: -100 }],
        [{ x: NaN, s: Infinity, r: '10' }, undefined],
        [{ x: 1.23456, s: 10, sx: 0.01, r: 200, o: 2, z: 12.6 }, { x: 1.23, s: 4, sx: 0.2, r: 180, z: 13 }],
        [{ o: -1, ls: 2 }, { o: 0, ls: 1 }],
        [{ hide: 'yes', fi: 1 }, undefined],
        [{ hide: true, fi: true }, { hide: true, fi: true }],
        [{ text: 'a\u0000<b>' + 'x'.repeat(80) }, { text: ('a b ' + 'x'.repeat(80)).slice(0, 60) }],
        [{ font: 'mono', tt: 'uppercase', ta: 'center' }, { font: 'mono', tt: 'uppercase', ta: 'center' }],
        [{ font: 'Comic', tt: 'small-caps', ta: 'justify' }, undefined],
        [{ anim: 'spin', speed: 20 }, { anim: 'spin', speed: 12 }],
        [{ anim: 'spin', speed: 2.5 }, { anim: 'spin' }],
        [{ anim: 'explode', speed: 1 }, undefined],
    ];
    for (const [raw, want] of cases) assert.deepEqual(item(raw), want, JSON.stringify(raw));
    assert.deepEqual(clean({ vars: { '--Accent_1': '#FFF', '--x': 'red', 'accent': '#fff', ['--' + 'a'.repeat(41)]: '#fff' } }).vars, { '--Accent_1': '#fff' });
});

test('texts: white space folded and trimmed, control characters and angle brackets gone, at most 60; cleaning twice changes nothing more', () => {
    const cases = [
        ['Cutoff', 'Cutoff'], [' lead', 'lead'], ['trail ', 'trail'], ['two  spaces', 'two spaces'], ['no\u00a0break', 'no break'], ['tab\there', 'tab here'],
        ['a\u0085b', 'a b'], ['<b>x</b>', 'b x /b'], ['x'.repeat(60), 'x'.repeat(60)], ['x'.repeat(61), 'x'.repeat(60)], ['   ', ''],
    ];
    for (const [raw, want] of cases) {
        assert.equal(E.cleanText(raw, 60), want, JSON.stringify(raw));
        assert.equal(E.cleanText(want, 60), want.trim(), 'again: ' + JSON.stringify(raw));
    }
    // The cut can end on a space: the next cleaning trims it.
    assert.equal(E.cleanText('a<b>'.repeat(30), 60), 'a b '.repeat(15));
    assert.equal(E.cleanText('a b '.repeat(15), 60), 'a b '.repeat(15).trim());
});

test('values: numbers, units, colours, fonts and plain words; anything else dropped', () => {
    const cases = [
        [12, '12'], [1.23456, '1.23'], [1e9, '99999'], [-1e9, '-99999'], [NaN, ''], [Infinity, ''],
        ['red', 'red'], ['#ABC', '#abc'], ['12px', '12px'], ['-3.5deg', '-3.5deg'], ['100%', '100%'], ['2.125s', '2.125s'],
        ['123456px', ''], ['1.2345em', ''], ['12pt', ''], ['font:serif', 'font:serif'], ['font:comic', ''],
        ['rgb(1,2,3)', ''], ['url(x.png)', ''], ['calc(1px + 2px)', ''], ['a}b', ''], ['</style>', ''], ['Red', ''],
        ['x'.repeat(33), ''], [true, ''], [null, ''], [{}, ''],
    ];
    for (const [v, want] of cases) assert.equal(E.propVal(v), want, JSON.stringify(v));
});

test('selectors: the allowed characters, a data-part attribute with a part name and nothing else', () => {
    const cases = [
        ['#knob', true], ['body > div:nth-child(2) > span', true], ['.a, .b ~ .c + *', true], ['[data-part="cutoff"]', true],
        ['[data-part="cutoff"] > svg:nth-child(1)', true], ['[data-part="Cutoff"]', false], ["[data-part='cutoff']", false],
        ['[data-kind="knob"]', false], ['a[href]', false], ['div}body{color:red', false], ['</style><script>', false],
        ['a;b', false], ['a::before', true], ['"x"', false], ['', false], ['   ', false], ['a'.repeat(300), true], ['a'.repeat(301), false], [7, false],
    ];
    for (const [sel, want] of cases) assert.equal(E.selOk(sel), want, String(sel));
    assert.deepEqual(Object.keys(clean({ items: { 'div}body{x': { o: 0.5 }, '#ok': { o: 0.5 }, 'url(x)': { o: 0.5 } } }).items), ['#ok', 'url(x)'],
        'parentheses are allowed in selectors (nth-child), the stylesheet stays one rule each');
});

test('the stylesheet: every declaration important, kinds before parts, fonts as families, nothing unchecked', () => {
    const text = E.css({
        vars: { '--accent': '#F00', '--bad': 'red;}' },
        kinds: { knob: { ring: '#00ff00', size: '4px', face: 'font:mono' } },
        parts: { cutoff: { x: 10, y: -5, s: 2, sx: 1.5, r: 45, o: 0.5, z: 3, hide: true, fill: '#123', font: 'serif', fs: 20, fw: 700, anim: 'pulse', props: { ring: '#0000ff' } } },
        items: { '#title': { color: '#fff', tt: 'uppercase' }, 'h1}*{x': { color: '#000' } },
    });
    const rules = text.split('\n');
    assert.ok(rules[0].startsWith('@keyframes orvekanim-pulse{'));
    assert.ok(rules.includes(':root,html body{--accent:#f00 !important}'));
    assert.ok(rules.includes('[data-kind="knob"]{--part-ring:#00ff00 !important;--part-size:4px !important;--part-face:' + E.FONTS.mono.family + ' !important}'));
    const kindAt = rules.findIndex((r) => r.startsWith('[data-kind'));
    const partAt = rules.findIndex((r) => r.startsWith('[data-part="cutoff"]{--part-ring'));
    assert.ok(kindAt < partAt, 'a part\'s own value comes after its kind\'s');
    const main = rules.find((r) => r.startsWith('[data-part="cutoff"]{translate'));
    for (const piece of ['translate:10vw -5vh', 'scale:3 2', 'rotate:45deg', 'transform-box:fill-box', 'opacity:0.5', 'visibility:hidden', 'font-size:20px', 'font-weight:700', 'z-index:3', 'fill:#123'])
        assert.ok(main.includes(piece + ' !important'), piece);
    assert.ok(rules.includes('[data-part="cutoff"] *{font-family:' + E.FONTS.serif.family + ' !important;fill:#123 !important}'), 'fonts and fills reach every descendant');
    assert.ok(rules.includes('.orvek-editing [data-part="cutoff"]{visibility:visible !important;opacity:.25 !important}'));
    assert.ok(rules.includes('@media (prefers-reduced-motion:no-preference){[data-part="cutoff"]{animation:orvekanim-pulse 2.5s ease-in-out infinite !important}}'));
    assert.ok(rules.includes('#title{color:#fff !important;text-transform:uppercase !important}'));
    assert.equal(/h1\}|red;|<\/style/.test(text), false);
    assert.equal(E.css({}), '');
    assert.equal(E.css('</style>'), '');
});

test('the declaration of parts: at most 20000 characters, labels, numbers and options cleaned', () => {
    const decl = { kinds: { knob: { label: 'Knobs<b>', props: { ring: { type: 'color', label: 'Ring' }, size: { type: 'number', min: -1e9, max: 1e9, step: 0.5, unit: 'pt' }, mode: { type: 'choice', options: ['a', 'B', 'c-1', 'x y'] } } } }, parts: { Bad: {} }, vars: { '--bg': { label: 'x'.repeat(30) } } };
    const got = JSON.parse(JSON.stringify(E.cleanDecl(JSON.stringify(decl))));
    assert.deepEqual(got.kinds.knob, { label: 'Knobs b', props: { ring: { type: 'color', label: 'Ring' }, size: { type: 'number', label: '', min: -99999, max: 99999, step: 0.5 }, mode: { type: 'choice', label: '', options: ['a', 'c-1'] } } });
    assert.deepEqual(got.parts, {});
    assert.equal(got.vars['--bg'].label.length, 24);
    const long = JSON.stringify({ kinds: { knob: { label: 'x'.repeat(20001) } } });
    assert.deepEqual(JSON.parse(JSON.stringify(E.cleanDecl(long))), { kinds: {}, parts: {}, vars: {} }, 'an "orvek-parts" of 20001 characters');
    assert.deepEqual(JSON.parse(JSON.stringify(E.cleanDecl('{not json'))), { kinds: {}, parts: {}, vars: {} });
});

test('fixed texts: leaves of 1 to 80 characters outside scripts, styles and SVGs, by the path that finds them again', () => {
    const html = `<!doctype html><html><body><h1 id="title">Filter</h1><div><span>Cutoff</span><span data-param="1">0.5</span><em></em></div>
<div data-part="cutoff"><label>Cut</label></div><svg><text>dB</text></svg><script>var x = "code"</script><style>p{}</style>
<p>${'x'.repeat(81)}</p><noscript><b>no</b></noscript><template><i>t</i></template></body></html>`;
    const texts = JSON.parse(JSON.stringify(E.staticTexts(html)));
    assert.deepEqual(texts, { '#title': 'Filter', 'body > div:nth-child(2) > span:nth-child(1)': 'Cutoff', 'body > div:nth-child(2) > span:nth-child(2)': '0.5', '[data-part="cutoff"] > label:nth-child(1)': 'Cut' });
    const big = '<body>' + '<p>t</p>'.repeat(600) + '</body>';
    assert.equal(Object.keys(E.staticTexts(big)).length, 500);
});

test('paths: to a unique part or id, else from the body, at most 10 levels', () => {
    const win = load(`<!doctype html><html><body><div id="a"><p><b>x</b></p></div><div data-part="knob"><i>y</i></div>
<div data-part="twin"><u>1</u></div><div data-part="twin"><u>2</u></div><div id="dup"><s>3</s></div><div id="dup"></div></body></html>`);
    const E2 = win.OrvekEdit, q = (s) => win.document.querySelector(s);
    assert.equal(E2.pathTo(q('b')), '#a > p:nth-child(1) > b:nth-child(1)');
    assert.equal(E2.pathTo(q('i')), '[data-part="knob"] > i:nth-child(1)');
    assert.equal(E2.pathTo(q('u')), 'body > div:nth-child(3) > u:nth-child(1)');
    assert.equal(E2.pathTo(q('s')), 'body > div:nth-child(5) > s:nth-child(1)');
    for (const el of win.document.querySelectorAll('b, i, u, s')) assert.equal(win.document.querySelector(E2.pathTo(el)), el, 'the path finds the element again');
    const deep = load('<body>' + '<div>'.repeat(14) + '<b>x</b>' + '</div>'.repeat(14) + '</body>');
    assert.equal(deep.OrvekEdit.pathTo(deep.document.querySelector('b')).split(' > ').length, 11, 'body and 10 levels');
});
