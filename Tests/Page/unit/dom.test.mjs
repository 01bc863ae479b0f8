import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE, fakeClock } from './env.mjs';

useDom();
const { h, patch, toast, store, verCmp, verNum, plainText, fmtSize, hue, boldSpans, kv } = await import(PAGE + 'kit/dom.js');
const { noteTarget } = await import(PAGE + 'features/account/notes.js');

test('h draws text as text: markup in a name stays characters', () => {
    const hostile = '<img src=x onerror="window.hit=1"><b>bold</b>';
    const el = h('div', { class: 'row', title: hostile }, hostile, 12, null, false, [h('span', { text: hostile })]);
    assert.equal(el.querySelector('img'), null);
    assert.equal(el.querySelector('b'), null);
    assert.equal(el.childNodes[0].nodeType, 3);
    assert.equal(el.textContent, hostile + '12' + hostile);
    assert.equal(el.getAttribute('title'), hostile);
});

test('h installs handlers, skips false and null attributes, sets true as empty', () => {
    let clicks = 0;
    const b = h('button', { onclick: () => clicks++, disabled: false, hidden: null, 'data-x': true });
    b.click();
    assert.equal(clicks, 1);
    assert.equal(b.hasAttribute('disabled'), false);
    assert.equal(b.hasAttribute('hidden'), false);
    assert.equal(b.getAttribute('data-x'), '');
});

test('a fact row takes its label as text or as drawn content', () => {
    assert.equal(kv('version', '1.0').textContent, 'version1.0');
    const drawn = kv(h('span', {}, 'exported sounds ', h('button', {}, '?')), '3');
    assert.equal(drawn.querySelector('.kvl').textContent, 'exported sounds ?');
    assert.equal(drawn.querySelector('.kvl button').textContent, '?');
});

const row = (key, text) => h('div', { 'data-key': key, class: 'r' }, text);

test('patch keeps keyed rows by key, reorders them, replaces only what changed', () => {
    const list = h('div');
    patch(list, [row('a', 'A'), row('b', 'B'), row('c', 'C')]);
    const [a, b, c] = list.children;
    patch(list, [row('c', 'C'), row('a', 'A'), row('b', 'B2'), row('d', 'D')]);
    assert.deepEqual([...list.children].map((x) => x.textContent), ['C', 'A', 'B2', 'D']);
    assert.equal(list.children[0], c, 'moved row is the same node');
    assert.equal(list.children[1], a);
    assert.notEqual(list.children[2], b, 'a row whose content changed is a new node');
    patch(list, [row('a', 'A'), row('d', 'D')]);
    assert.deepEqual([...list.children].map((x) => x.getAttribute('data-key')), ['a', 'd']);
    assert.equal(list.children[0], a);
});

test('patch changes only attributes in place, and keeps a block that shows the same', () => {
    const list = h('div');
    patch(list, [h('p', { class: 'one' }, 'x'), h('p', {}, 'y'), h('p', {}, 'z')]);
    const [x, y, z] = list.children;
    let seen = '';
    patch(list, [h('p', { class: 'two', onclick: () => { seen = 'new'; } }, 'x'), h('p', {}, 'z')]);
    assert.equal(list.children[0], x, 'only its attributes differ: kept');
    assert.equal(x.className, 'two');
    x.click();
    assert.equal(seen, 'new', 'its click handler follows the newest drawing');
    assert.equal(list.children.length, 2);
    assert.equal(list.children[1], z, 'the unkeyed block after a gone one is found by look-ahead');
    assert.equal(y.isConnected, false);
});

test('patch with data-patch keeps the container and patches inside; text of markup never parses', () => {
    const root = h('div');
    patch(root, [h('ul', { id: 'l', 'data-patch': '' }, row('1', 'one'))]);
    const ul = root.firstChild;
    const one = ul.firstChild;
    patch(root, [h('ul', { id: 'l', 'data-patch': '', class: 'busy' }, row('1', 'one'), row('2', '<i>two</i>'))]);
    assert.equal(root.firstChild, ul);
    assert.equal(ul.firstChild, one);
    assert.equal(ul.className, 'busy');
    assert.equal(ul.querySelector('i'), null);
    assert.equal(ul.lastChild.textContent, '<i>two</i>');
});

test('the notice goes after 3 s, an error after 6 s, and waits while the pointer rests on it', () => {
    const clock = fakeClock();
    try {
        const t = toast('saved');
        assert.equal(t.hidden, false);
        assert.equal(t.getAttribute('role'), 'status');
        clock.tick(2999);
        assert.equal(t.hidden, false);
        clock.tick(1);
        assert.equal(t.hidden, true);

        toast('could not save', true);
        assert.equal(t.getAttribute('role'), 'alert');
        clock.tick(5000);
        t.onpointerenter();
        clock.tick(20000);
        assert.equal(t.hidden, false, 'held while the pointer is on it');
        t.onpointerleave();
        clock.tick(1499);
        assert.equal(t.hidden, false, 'at least 1.5 s once the pointer left');
        clock.tick(1);
        assert.equal(t.hidden, true);

        toast('first');
        clock.tick(2000);
        toast('second');
        clock.tick(2000);
        assert.equal(t.hidden, false, 'a new notice replaces the old one with its own time');
        assert.match(t.textContent, /second/);
    } finally { clock.reset(); }
});

function memoryStorage() {
    const m = new Map();
    return {
        get length() { return m.size; }, key: (i) => [...m.keys()][i] ?? null,
        getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), dump: () => Object.fromEntries(m),
    };
}

test('page storage: computer keys always, account keys only under a label, old unlabelled keys removed once', () => {
    const s = memoryStorage();
    s.setItem('kyt.editopen', '["old"]');
    s.setItem('kyt.theme', '"dark"');
    s.setItem('kyt.@beef01.dismissed', '[1]');
    s.setItem('other', '1');
    store.setBackend(s);
    store.useAccount('');
    assert.equal(store.account(), null);
    assert.equal(store.get('editopen'), null);
    store.set('editopen', ['x']);
    assert.equal(s.getItem('kyt.@null.editopen'), null);
    assert.equal(store.get('theme'), 'dark');

    let resets = 0;
    store.onAccount(() => resets++);
    store.useAccount('0a1b2c3d4e5f');
    assert.equal(resets, 1);
    assert.equal(s.getItem('kyt.editopen'), null, 'unlabelled account key removed');
    assert.equal(s.getItem('kyt.theme'), '"dark"');
    assert.equal(s.getItem('kyt.@beef01.dismissed'), '[1]');
    assert.equal(s.getItem('other'), '1');
    assert.equal(s.getItem('kyt.labelled'), '1');
    store.set('editopen', ['k']);
    store.set('upnext:s1', 'hello');
    store.set('screenLook:s1', 'x');
    assert.equal(s.getItem('kyt.@0a1b2c3d4e5f.editopen'), '["k"]');
    assert.equal(s.getItem('kyt.@0a1b2c3d4e5f.upnext:s1'), '"hello"');
    assert.equal(s.getItem('kyt.screenLook:s1'), '"x"', 'a computer key counts by its part before ":"');

    s.setItem('kyt.goneMine', '[]');
    store.useAccount('beef01');
    assert.equal(resets, 2);
    assert.equal(s.getItem('kyt.goneMine'), '[]', 'the removal runs once, never again');
    store.useAccount('beef01');
    assert.equal(resets, 2, 'the same label runs no hook');
    for (const bad of ['ABCDEF', 'abc', 'g'.repeat(8), '0'.repeat(33)]) { store.useAccount(bad); assert.equal(store.account(), null, bad); }

    const broken = { get length() { throw new Error('x'); }, getItem() { throw new Error('x'); }, setItem() { throw new Error('x'); }, removeItem() { throw new Error('x'); }, key() { throw new Error('x'); } };
    store.setBackend(broken);
    store.useAccount('cafe01');
    assert.equal(store.get('theme'), null);
    store.set('theme', 'light');
});

test('versions compare part by part, never as one number', () => {
    const cases = [
        ['1.0.0', '0.1001.0', 1], ['0.2.21', '0.2.3', 1], ['1.10.0', '1.9.9', 1], ['2.0.0', '2.0.0', 0], ['1.0', '1.0.0', 0],
        ['x.1.2', '0.1.2', 0], ['999.999.1000', '999.999.999', 1], ['0.0.1', '0.1.0', -1],
    ];
    for (const [a, b, want] of cases) assert.equal(verCmp(a, b), want, `${a} vs ${b}`);
    assert.deepEqual(verNum('3.x.7'), [3, 0, 7]);
});

test('formatters', () => {
    assert.equal(plainText('a\u0000b\u202ec\nd\te', 300), 'a b c\nd\te');
    assert.equal(plainText('abcdef', 3), 'abc');
    assert.equal(fmtSize(1048576), '1.0 MB');
    assert.equal(fmtSize(100), '1 KB');
    assert.equal(fmtSize(51300), '50 KB');
    assert.equal(hue('orvek'), hue('orvek'));
    assert.ok(hue('orvek') >= 0 && hue('orvek') < 360);
    const spans = boldSpans('a **b** <c>');
    assert.equal(spans[1].tagName, 'B');
    assert.equal(spans[2], ' <c>');
});

test('notification targets', () => {
    const p = { publicId: 'abc_1', handle: 'mira', slug: 'bad/slug' };
    assert.deepEqual(noteTarget({ kind: 'approved', plugin: p }), { to: 'listing', plugin: 'abc_1', handle: 'mira' });
    assert.deepEqual(noteTarget({ kind: 'sale' }), { to: 'account', section: 'earnings' });
    assert.deepEqual(noteTarget({ kind: 'alert', url: '/account/review/x/y' }), { to: 'review', path: '/account/review/x/y' });
    assert.deepEqual(noteTarget({ kind: 'alert', url: '//evil/account/review' }), { to: 'review', path: '/account/review' });
    assert.deepEqual(noteTarget({ kind: 'publish_failed' }), { to: 'drafts' });
    assert.equal(noteTarget({ kind: 'report_reviewed', plugin: p }), null);
    assert.deepEqual(noteTarget({ kind: 'brand_new', plugin: p }), { to: 'plugin', plugin: 'abc_1', handle: 'mira' });
    assert.equal(noteTarget({ kind: 'brand_new' }), null);
});

test('the page root for keyed addresses: the window root, also under a screen update', async () => {
    const { pageRoot } = await import(PAGE + 'core/store.js');
    assert.equal(pageRoot('/'), '/');
    assert.equal(pageRoot('/index.html'), '/');
    assert.equal(pageRoot('/w/3f9a/'), '/w/3f9a/');
    assert.equal(pageRoot('/w/3f9a/u/0.3.1/'), '/w/3f9a/');
    assert.equal(pageRoot('/u/0.3.1/index.html'), '/');
});

test('the dialog box: Enter presses ok after its check, Escape answers false', async () => {
    document.body.append(h('div', { id: 'modal', hidden: true }));
    const { confirmBox } = await import(PAGE + 'kit/dom.js');
    let tries = 0;
    const field = h('input', { id: 'nm' });
    const first = confirmBox({ title: 'Rename', content: field, check: () => (tries++ ? '' : 'A name is needed') });
    const key = (k) => document.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true }));
    assert.equal(document.activeElement, field, 'the first field gets the focus');
    key('Enter');
    assert.match(document.querySelector('#modal .acterr').textContent, /A name is needed/);
    key('Enter');
    assert.equal(await first, true);
    await new Promise((r) => setTimeout(r, 5));
    const second = confirmBox({ title: 'Remove?', danger: true });
    key('Escape');
    assert.equal(await second, false);
});

test('presence words and joined invites', async () => {
    const { presenceLine } = await import(PAGE + 'features/workspace/presence.js');
    const { noteJoin, INVITE_TAKEN } = await import(PAGE + 'features/account/notes.js');
    const now = Date.now();
    assert.equal(presenceLine({ by: 'orvek-ai', now: true, for: 60, where: { kind: 'website' } }, now).text, 'orvek AI, on the website, building now');
    assert.equal(presenceLine({ by: 'person', now: true, for: 60, mine: true }, now).text, 'you, here, building now');
    assert.equal(presenceLine({ by: 'app', app: 'Claude Code', now: true, for: 60 }, now).text, 'Claude Code is building this now');
    const stale = presenceLine({ by: 'app', now: true, for: 5, where: { kind: 'computer', label: 'studio' }, at: now / 1000 }, now - 10000);
    assert.equal(stale.now, false, 'the local clock past the receipt time + for');
    assert.equal(stale.text, 'your AI app, on studio, just now');
    const items = [{ id: 1, kind: 'invited', plugin: { publicId: 'p1' } }, { id: 2, kind: 'invite_accepted', plugin: { publicId: 'p2' } }, { id: 3, kind: 'invited', plugin: { publicId: 'p2' } }, { id: 4, kind: 'sale' }];
    const invites = [{ plugin: 'p1', name: 'Echo', from: 'lin', note: 1 }, { plugin: 'p9', name: 'Hall', from: 'ada' }];
    const joined = noteJoin(items, invites, ['p9']);
    assert.deepEqual(joined.map((n) => n.id), [1, 'invite:p9', 2, 4]);
    assert.equal(joined[1].subject, '@ada invited you to Hall');
    assert.equal(joined[1].body, INVITE_TAKEN);
});

test('page storage over the native store: keys() instead of length and key()', async () => {
    const { store: s2 } = await import(PAGE + 'kit/dom.js');
    const items = new Map([['kyt.dismissed', '[1]'], ['kyt.orvekBar', '"off"']]);
    const native = { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)), removeItem: (k) => items.delete(k), keys: () => [...items.keys()] };
    s2.setBackend(native);
    s2.useAccount('');
    s2.useAccount('abcdef12');
    assert.equal(items.has('kyt.dismissed'), false);
    assert.equal(s2.get('orvekBar'), 'off');
    s2.set('goneMine', ['x']);
    assert.equal(items.get('kyt.@abcdef12.goneMine'), '["x"]');
});
