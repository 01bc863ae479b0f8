// The page in headless Chromium against a host (the recorded stand-in of fakehost.mjs for now).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { useBrowser, env, open, calls, settled, storedItem, SHOTS } from './harness.mjs';
import { baseState, signedOut, plugin, param } from '../states.mjs';

useBrowser();

test('start-up: the body leaves booting, ready is set, the first beat after start carries "ready"', async () => {
    const page = await open({ state: baseState() });
    assert.equal(await page.evaluate(() => document.body.classList.contains('booting')), false);
    assert.equal(await page.evaluate(() => window.__orvekReady), true);
    const beats = await calls(page, 'heartbeat');
    assert.equal(beats[0].args[1], '', 'the first beat goes out before anything is drawn');
    assert.ok(beats.some((b) => /^ready( untouched)?$/.test(b.args[1])), JSON.stringify(beats));
    const names = (await calls(page)).map((c) => c.name);
    assert.ok(names.indexOf('getState') < names.indexOf('model'));
    assert.ok(names.includes('syncNow') && names.includes('cleanupLibrary') && names.includes('takeIncomingLink'));
    assert.equal(await page.textContent('#switcherName'), 'Tone Filter');
    await page.mouse.click(600, 400);
    await settled(page, 'heartbeat', 0, (beats) => beats.at(-1).args[1] === 'ready');
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('files dropped while no draft is open: the "refs" event says why', async () => {
    const page = await open({ state: baseState() });
    await env.host.emit(page, 'refs', { none: true, why: 'open a plugin you are making to add files' });
    await page.waitForSelector('#toast:has-text("open a plugin you are making to add files")');
    await env.host.emit(page, 'refs', { none: true });
    await page.waitForSelector('#toast:has-text("open a plugin you are making to attach files")');
    await page.context().close();
});

test('a signed-out state shows only the sign-in gate', async () => {
    const page = await open({ state: signedOut() });
    assert.equal(await page.isVisible('#signinGate'), true);
    assert.equal(await page.isVisible('#app'), false);
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
    assert.match(await page.textContent('#signinGate'), /make, share and sell your own plugins/);
    await page.context().close();
});

test('a sign-out the person did not start shows its notice over the gate', async () => {
    const page = await open({ state: baseState() });
    await env.host.emit(page, 'state', signedOut());
    await page.waitForSelector('#signinGate');
    await page.waitForFunction(() => /You were signed out\. Sign in to go on\./.test(document.getElementById('toast').textContent), null, { timeout: 2000 });
    await page.context().close();
});

test('a native name the host does not know rejects with unknown_native and sends nothing', async () => {
    const page = await open({ state: baseState(), names: ['getState', 'model', 'heartbeat', 'syncNow', 'cleanupLibrary', 'takeIncomingLink', 'setUiState', 'setBypass', 'keyboard'] });
    const r = await page.evaluate(async () => {
        const { bridge } = await import('./core/store.js');
        try { await bridge.call('rackAdd', 'x'); return 'settled'; } catch (e) { return e.code + '|' + e.message; }
    });
    assert.equal(r, 'unknown_native|unknown native: rackAdd');
    assert.equal((await calls(page, 'rackAdd')).length, 0);
    await page.context().close();
});

test('a page without its key still starts drawing nothing native: every call is refused and never settles', async () => {
    env.host.setConfig({ state: baseState(), withKey: false });
    const context = await env.browser.newContext();
    const page = await context.newPage();
    await page.goto(env.host.url);
    await page.waitForTimeout(800);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), undefined);
    const all = await calls(page);
    assert.ok(all.length >= 2 && all.every((c) => c.key === ''), 'calls go out with an empty key');
    await context.close();
});

const plainParams = [
    param(0, 'Cutoff'),
    param(1, 'Bypass', { labels: ['Off', 'On'], norm: 0, text: 'Off' }),
    param(2, 'Shape', { labels: ['sine wave', 'triangle wave', 'square wave', 'sawtooth wave', 'noise burst', 'pulse train'], norm: 0, text: 'sine wave' }),
    param(3, 'Mode', { labels: ['LP', 'BP', 'HP'], norm: 0.5, text: 'BP' }),
];

test('a plug-in without a screen gets the plain view: a switch, a stepper, a row of buttons, knobs', async () => {
    const page = await open({ state: baseState({ plugin: plugin({ params: plainParams }) }) });
    assert.equal(await page.locator('#plainView .knob').count(), 1);
    assert.equal(await page.locator('#plainView .switch').count(), 1);
    assert.equal(await page.locator('#plainView .stepper').count(), 1);
    assert.equal(await page.locator('#plainView .seg.choice button').count(), 3);
    await page.click('#plainView .switch');
    await settled(page, 'gesture', 2);
    const sent = (await calls(page)).filter((c) => c.name === 'gesture' || c.name === 'setParam').map((c) => [c.name, ...c.args]);
    assert.deepEqual(sent, [['gesture', 1, true], ['setParam', 1, 1], ['gesture', 1, false]]);
    await page.click('#plainView .stepper button[aria-label^="previous"]');
    assert.equal(await page.textContent('#plainView .stepword'), 'pulse train', 'the stepper wraps around');
    await settled(page, 'gesture', 4);
    assert.deepEqual((await calls(page, 'setParam')).at(-1).args, [2, 1]);
    await page.context().close();
});

test('dragging a knob sends gestures around setParam at most once per 16 ms', async () => {
    const page = await open({ state: baseState() });
    const box = await page.locator('.knob').first().boundingBox();
    const x = box.x + box.width / 2, y = box.y + box.width / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 60; i++) await page.mouse.move(x, y - i * 2);
    await page.mouse.up();
    await settled(page, 'gesture', 2);
    const sent = (await calls(page)).filter((c) => c.name === 'gesture' || c.name === 'setParam');
    assert.deepEqual(sent[0].args, [0, true]);
    assert.deepEqual(sent.at(-1).args, [0, false]);
    const sets = sent.filter((c) => c.name === 'setParam');
    assert.ok(sets.length >= 2, 'values follow the drag');
    for (let i = 1; i < sets.length; i++) assert.ok(sets[i].t - sets[i - 1].t >= 15, `gap ${sets[i].t - sets[i - 1].t} ms`);
    assert.ok(Math.abs(sets.at(-1).args[1] - 1) < 1e-9, '120 px up from 0.5 ends at the top');
    await page.context().close();
});

test('holding ArrowUp for a second raises a focused knob in one gesture; echoes of older values do not pull it back; Tab goes in reading order', async () => {
    const page = await open({ state: baseState() });
    await page.focus('.knob');
    await page.evaluate(() => { window.__seen = []; });
    const knob = page.locator('.knob').first();
    for (let i = 0; i < 20; i++) {
        await knob.dispatchEvent('keydown', { key: 'ArrowUp', repeat: i > 0 });
        // The host answers each change a moment later with the value it had then.
        if (i % 3 === 2) await env.host.emit(page, 'param', { slot: 0, norm: 0.5 + 0.02 * (i - 2), text: 'older' });
        await page.evaluate(() => window.__seen.push(Number(document.querySelector('.knob').getAttribute('aria-valuenow'))));
        await page.waitForTimeout(33);
    }
    await knob.dispatchEvent('keyup', { key: 'ArrowUp' });
    const seen = await page.evaluate(() => window.__seen);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] > seen[i - 1], `no step back at ${i}: ${seen[i - 1]} then ${seen[i]}`);
    assert.ok(Math.abs(seen.at(-1) - 0.9) < 1e-6, 'twenty steps of 0.02 from 0.5');
    await settled(page, 'gesture', 2);
    const sent = (await calls(page)).filter((c) => c.name === 'gesture' || c.name === 'setParam');
    assert.deepEqual(sent.filter((c) => c.name === 'gesture').map((c) => c.args), [[0, true], [0, false]], 'one gesture for the whole hold');
    assert.deepEqual(sent[0].args, [0, true]);
    assert.ok(Math.abs(sent.filter((c) => c.name === 'setParam').at(-1).args[1] - 0.9) < 1e-6);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Resonance');
    await page.context().close();
});

test('an outside value moves the knob; a param event updates its text', async () => {
    const page = await open({ state: baseState() });
    await env.host.emit(page, 'param', { slot: 0, norm: 0.9, text: '9.9 kHz' });
    assert.equal(await page.textContent('.knob .kvalue'), '9.9 kHz');
    assert.equal(await page.getAttribute('.knob', 'aria-valuenow'), '0.900');
    await page.context().close();
});

test('the piano sends noteOn with a height velocity and noteOff', async () => {
    const st = baseState({ instrument: true, plugin: plugin({ name: 'Analog Poly', type: 'instrument' }) });
    const page = await open({ state: st });
    assert.equal(await page.textContent('.prange'), 'C3 to B5');
    const key = page.locator('.pkey[data-note="48"]');
    const b = await key.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height - 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(50);
    const notes = (await calls(page)).filter((c) => c.name === 'noteOn' || c.name === 'noteOff');
    assert.equal(notes[0].name, 'noteOn');
    assert.equal(notes[0].args[0], 48);
    assert.ok(notes[0].args[1] >= 120, 'low on the key is loud');
    assert.deepEqual(notes[1].args, [48]);
    for (let i = 0; i < 7; i++) await page.click('text=octave up');
    assert.equal(await page.textContent('.prange'), 'C6 to B8', 'stops at 84');
    await page.context().close();
});

test('the state\'s codes show the missing and stopped cards', async () => {
    const sha = 'd'.repeat(64);
    const cases = [
        [{ missing: { sha, name: 'Wobble', version: '1.0.0', code: '', plugin: '', message: '' } }, /missing plugin: Wobble v1\.0\.0/, 'get it'],
        [{ missing: { sha, name: 'Wobble', code: 'taken_down' } }, /this plugin was taken down.*Audio passes through untouched\./s, null],
        [{ missing: { sha, name: 'Secret', code: 'other_account' } }, /This project uses a plugin you don't have\. Ask its owner to share it\./, null],
        [{ missing: { sha, name: 'Mine', code: 'own_draft' } }, /getting Mine/, null],
        [{ stopped: { reason: 'crashed' } }, /Tone Filter was stopped.*It crashed: audio passes through untouched until you start it again\./s, 'start again'],
        [{ stopped: { reason: 'weird' }, instrument: true }, /It stopped working: it is silent until you start it again\./, 'start again'],
    ];
    for (const [over, text, button] of cases) {
        const page = await open({ state: baseState(over), answers: { marketList: { ok: true, plugins: [] } } });
        const view = await page.textContent('#view-plugin');
        assert.match(view, text);
        if (over.missing && over.missing.code === 'other_account') { assert.doesNotMatch(view, /Secret/); assert.equal(await page.locator('#view-plugin button').count(), 0); }
        if (button) assert.equal(await page.locator('#view-plugin button', { hasText: button }).count(), 1);
        await page.context().close();
    }
});

test('four slots: the rack-full notice', async () => {
    const slots = [0, 1, 2, 3].map((n) => ({ n, name: 'Slot ' + n, sha: String(n).repeat(64), bypass: false }));
    const page = await open({ state: baseState({ rack: { count: 4, max: 4, sel: 0, name: 'My rack', slots } }) });
    assert.equal(await page.locator('#rackStrip .rackchip').count(), 4);
    assert.equal(await page.locator('#rackStrip .rackadd').count(), 0, 'a full rack offers no +');
    await page.evaluate(async () => (await import('./features/rack/strip.js')).openAddMode());
    assert.match(await page.textContent('#toast'), /A rack holds at most 4 plugins/);
    await page.context().close();
});

test('hostile names and texts render as text and never break the page', async () => {
    const evil = '<img src=x onerror="window.__hit=1">\u202eEvil';
    const st = baseState({
        plugin: plugin({ name: evil, params: [param(0, evil, { text: '<b>x</b>' }), param(1, 'Q', { labels: [evil, '<i>'] })] }),
        library: [{ sha: 'a'.repeat(64), name: evil, version: '<script>', type: 'effect', id: 'x' }, { bogus: true }, null, 'text'],
        status: { error: '<a href=x>Error</a>', info: 5, busy: 'no' }, rack: 'nope', settings: null, account: { signedIn: true, handle: evil, tag: 'zz' },
    });
    const page = await open({ state: st });
    await page.click('#nowBtn');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.equal(await page.locator('img, [onerror], a[href], script:not([src])').count(), 0);
    assert.match(await page.textContent('#switcherName'), /<img src=x/);
    await env.host.emit(page, 'state', { nonsense: true });
    await env.host.emit(page, 'state', null);
    await env.host.emit(page, 'param', { slot: 'x' });
    await env.host.emit(page, 'meters', { outPeak: ['a', null] });
    await page.waitForTimeout(50);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('screenshots of the light and the dark look on first paint', async (t) => {
    if (!SHOTS) { t.skip('ORVEK_PAGE_SHOTS names no folder'); return; }
    mkdirSync(SHOTS, { recursive: true });
    for (const theme of ['light', 'dark']) {
        const st = baseState({ plugin: plugin({ params: plainParams }) });
        st.settings.look = theme;
        const page = await open({ state: st }, { storage: { 'kyt.theme': JSON.stringify(theme) } });
        assert.equal(await page.evaluate(() => window.__firstTheme), theme, 'the stored look from the first paint');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/page-${theme}.png` });
        await page.click('#nowBtn');
        await page.waitForTimeout(300);
        await page.screenshot({ path: `${SHOTS}/page-${theme}-info.png` });
        await page.context().close();
    }
    const home = await open({ state: baseState({ fresh: true }) });
    await home.waitForTimeout(400);
    await home.screenshot({ path: `${SHOTS}/page-light-home.png` });
    await home.context().close();
    const out = signedOut();
    out.settings.look = 'dark';
    const gate = await open({ state: out }, { storage: { 'kyt.theme': '"dark"' } });
    await gate.waitForTimeout(300);
    await gate.screenshot({ path: `${SHOTS}/page-dark-signin.png` });
    await gate.context().close();
});

test('the view is saved 300 ms after the last change; a saved view naming a gone session opens the default view', async () => {
    const saved = JSON.stringify({ tab: 'build', session: 'gone-session', section: 'plugins', slot: 0 });
    const page = await open({ state: baseState({ savedUi: saved }), answers: { sessionOpen: null } });
    assert.deepEqual((await calls(page, 'sessionOpen'))[0].args, ['gone-session', false]);
    assert.equal(await page.isVisible('#view-plugin'), true, 'the default view: the plug-in tab');
    await page.waitForTimeout(400);
    const sets = await calls(page, 'setUiState');
    assert.equal(sets.length, 1, 'one save after start-up');
    const snap = JSON.parse(sets[0].args[0]);
    assert.equal(snap.tab, 'plugin');
    assert.equal(snap.session, null);
    await page.context().close();
});

test('a window that is fresh starts on the list of plug-ins', async () => {
    const page = await open({ state: baseState({ fresh: true }) });
    assert.equal(await page.isVisible('#view-library'), true);
    assert.equal(await page.textContent('#switcherName'), 'choose a plugin');
    assert.equal(await page.locator('#libRows .lrow.item').count(), 3);
    await page.click('#libRows .lrow.item:has-text("Space Echo")');
    await page.waitForTimeout(50);
    assert.deepEqual((await calls(page, 'loadLibrary'))[0].args, ['c'.repeat(64)]);
    await page.context().close();
});

test('host keyboard reports: typing in a field sends typing once, leaving it sends false', async () => {
    const page = await open({ state: baseState({ fresh: true }) });
    await page.waitForTimeout(350);
    const before = (await calls(page, 'keyboard')).length;
    await page.click('#libSearch');
    await page.keyboard.type('echo');
    await page.waitForTimeout(700);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'libSearch', 'redraws while typing keep the field and its caret');
    await page.click('#view-library .hometabs', { position: { x: 500, y: 8 } });
    await page.waitForTimeout(700);
    const sent = (await calls(page, 'keyboard')).slice(before).map((c) => c.args[0]);
    assert.deepEqual(sent, [true, false]);
    assert.equal(await page.locator('#libRows .lrow.item').count(), 1, 'the search filters the list');
    await page.context().close();
});

test('a status error becomes an error notice; a plain info a quiet one', async () => {
    const page = await open({ state: baseState() });
    await env.host.emit(page, 'state', baseState({ status: { error: 'Could not reach the server (timeout)', info: '', busy: false } }));
    assert.equal(await page.getAttribute('#toast', 'role'), 'alert');
    assert.match(await page.textContent('#toast'), /You're offline\. This needs a connection\./);
    await env.host.emit(page, 'state', baseState({ status: { error: '', info: 'Saved the rack', busy: false } }));
    assert.match(await page.textContent('#toast'), /saved the rack/);
    await page.context().close();
});

async function frameProbe(page, html, wait = 400) {
    return page.evaluate(async ([screen, ms]) => {
        const f = document.createElement('iframe');
        f.setAttribute('sandbox', 'allow-scripts');
        f.src = 'frame.html';
        document.body.appendChild(f);
        const got = [];
        let ready = false;
        window.addEventListener('message', (e) => { if (e.source !== f.contentWindow) return; if (e.data && e.data.type === 'wrapper-ready') ready = true; else got.push(e.data); });
        for (let i = 0; i < 200 && !ready; i++) await new Promise((r) => setTimeout(r, 10));
        f.contentWindow.postMessage({ type: 'load', html: screen }, '*');
        await new Promise((r) => setTimeout(r, ms));
        f.remove();
        return got;
    }, [html, wait]);
}

test('the screen wrapper passes a burst of 400 messages and drops the rest and malformed ones', async () => {
    const page = await open({ state: baseState() });
    const s = '<' + '/script>';
    const burst = '<!doctype html><html><head></head><body><script>for (let i = 0; i < 1000; i++) parent.postMessage({ type: "m", i }, "*");'
        + 'parent.postMessage({ type: "x".repeat(33) }, "*"); parent.postMessage("text", "*");' + s + '</body></html>';
    const got = await frameProbe(page, burst);
    // 400 at once, plus what the bucket refills (240 a second) while the burst is read.
    assert.ok(got.length >= 400 && got.length <= 520, `passed ${got.length}`);
    assert.ok(got.every((m) => m && m.type === 'm'));
    await page.context().close();
});

test('a screen with text before its head still gets the no-drag policy and the no-select style', async () => {
    const page = await open({ state: baseState() });
    const s = '<' + '/script>';
    const screen = 'hello<head><title>t</title></head><body><iframe src="about:blank"></iframe><script>setTimeout(() => parent.postMessage({ type: "probe",'
        + ' csp: !!document.querySelector("meta[http-equiv=Content-Security-Policy]"), select: getComputedStyle(document.body).userSelect,'
        + ' frames: document.querySelectorAll("iframe").length }, "*"), 50);' + s + '</body>';
    const got = await frameProbe(page, screen, 500);
    assert.deepEqual(got, [{ type: 'probe', csp: true, select: 'none', frames: 0 }]);
    // Frames added later by the screen's code are removed too: one alone, one deep in a fragment, and
    // one among a hundred nodes added at once.
    const later = '<!doctype html><html><head></head><body><script>'
        + 'document.body.appendChild(document.createElement("iframe"));'
        + 'const d = document.createElement("div"); d.innerHTML = "<p><span><object></object></span></p>"; document.body.appendChild(d);'
        + 'setTimeout(() => { for (let i = 0; i < 100; i++) document.body.appendChild(document.createElement("i")); document.body.appendChild(document.createElement("embed"));'
        + ' setTimeout(() => parent.postMessage({ type: "probe", left: document.querySelectorAll("iframe,object,embed").length }, "*"), 50); }, 20);' + s + '</body></html>';
    assert.deepEqual(await frameProbe(page, later, 500), [{ type: 'probe', left: 0 }]);
    await page.context().close();
});

test('the wrapper says when a frame after the screen\'s ready and init was painted; the page shows it then, never before its ready', async () => {
    const page = await open({ state: baseState() });
    const s = '<' + '/script>';
    const wrapper = await page.evaluate(async (screen) => {
        const f = document.createElement('iframe');
        f.setAttribute('sandbox', 'allow-scripts');
        f.src = 'frame.html';
        // On screen: a frame out of view gets no animation frames.
        f.style.cssText = 'position: fixed; left: 0; top: 0; width: 400px; height: 300px; z-index: 99';
        document.body.appendChild(f);
        const got = [];
        window.addEventListener('message', (e) => { if (e.source === f.contentWindow) got.push(e.data.type); });
        const until = async (fn) => { for (let i = 0; i < 300 && !fn(); i++) await new Promise((r) => setTimeout(r, 10)); };
        await until(() => got.includes('wrapper-ready'));
        f.contentWindow.postMessage({ type: 'load', html: screen }, '*');
        await until(() => got.includes('ready'));
        // Nothing is said to be painted before the page's init.
        await new Promise((r) => setTimeout(r, 200));
        const before = [...got];
        f.contentWindow.postMessage({ type: 'init', plugin: { name: 'x' }, params: [] }, '*');
        await until(() => got.includes('wrapper-painted'));
        return { before, after: got };
    }, '<!doctype html><html><head></head><body><p>screen</p><script>parent.postMessage({ type: "ready" }, "*")' + s + '</body></html>');
    assert.deepEqual(wrapper, { before: ['wrapper-ready', 'ready'], after: ['wrapper-ready', 'ready', 'wrapper-painted'] });
    // A screen that claims a painted frame at once and says ready 600 ms later is shown only after that.
    await page.evaluate(async (text) => {
        const store = await import('./core/store.js');
        store.bridge.call = ((real) => (name, ...args) => (name === 'getPluginUi' ? Promise.resolve(text) : real(name, ...args)))(store.bridge.call.bind(store.bridge));
    }, '<!doctype html><html><head></head><body><script>parent.postMessage({ type: "wrapper-painted" }, "*");'
        + 'setTimeout(() => parent.postMessage({ type: "ready" }, "*"), 600)' + s + '</body></html>');
    await env.host.emit(page, 'state', baseState({ plugin: plugin({ name: 'Eager Screen', hasUi: true }) }));
    await page.waitForSelector('#screenBox iframe.screenframe');
    await page.waitForTimeout(400);
    assert.equal(await page.$('#screenBox iframe.screenframe.shown'), null);
    await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 3000 });
    await page.context().close();
});

test('the screen is written into the blank its frame holds: it runs as a fresh standards document, comes back when it reloads itself, cannot fake the blank, and a second load replaces it', async () => {
    const page = await open({ state: baseState() });
    const s = '<' + '/script>';
    // A screen before the doctype (as the editing layer goes in) that says ready with what it sees.
    const screen = (name) => `<script>var early = 1${s}<!doctype html><html><head></head><body><script>`
        + `parent.postMessage({ type: "ready", name: "${name}", mode: document.compatMode, fresh: typeof first === "undefined" }, "*");`
        + `var first = 1; addEventListener("message", (e) => { const d = e.data;`
        + ` if (d === "reload") location.reload();`
        + ` if (d === "fake") parent.postMessage({ type: "orvek-blank", token: "0".repeat(32) }, "*"); });${s}</body></html>`;
    const heard = await page.evaluate(async ([a, b]) => {
        const f = document.createElement('iframe');
        f.setAttribute('sandbox', 'allow-scripts');
        f.src = 'frame.html';
        document.body.appendChild(f);
        const got = [];
        window.addEventListener('message', (e) => { if (e.source === f.contentWindow && e.data && e.data.type !== 'wrapper-ready') got.push(e.data); });
        const until = async (n) => { for (let i = 0; i < 300 && got.length < n; i++) await new Promise((r) => setTimeout(r, 10)); };
        await new Promise((r) => setTimeout(r, 200));
        f.contentWindow.postMessage({ type: 'load', html: a }, '*');
        await until(1);
        f.contentWindow.postMessage('reload', '*');
        await until(2);
        f.contentWindow.postMessage('fake', '*');
        await new Promise((r) => setTimeout(r, 300));
        const afterFake = got.length;
        f.contentWindow.postMessage({ type: 'load', html: b }, '*');
        await until(3);
        await new Promise((r) => setTimeout(r, 200));
        f.remove();
        return { got: got.map((m) => m.type + ':' + m.name + ':' + m.mode + ':' + m.fresh), afterFake };
    }, [screen('A'), screen('B')]);
    assert.deepEqual(heard, { got: ['ready:A:CSS1Compat:true', 'ready:A:CSS1Compat:true', 'ready:B:CSS1Compat:true'], afterFake: 2 });
    await page.context().close();
});

test('a new build of the shown screen cross-fades: the old one stays on top until the new one is shown; another plug-in\'s goes at once', async () => {
    const screen = (colour, wait) => `<!doctype html><html><head><style>body{background:${colour}}</style></head><body><script>setTimeout(() => parent.postMessage({ type: "ready" }, "*"), ${wait})` + '<' + '/script></body></html>';
    const build = (sha, colour, wait, id = 'tone.filter') => ({ state: baseState({ plugin: plugin({ name: 'Built', hasUi: true, sha, id, manifest: { id, type: 'effect' } }) }), html: screen(colour, wait) });
    const page = await open({ state: baseState() });
    const look = () => page.evaluate(() => [...document.querySelectorAll('#view-plugin > .pv')].map((pv) => ({
        leaving: pv.classList.contains('pvleaving'), gone: pv.classList.contains('pvgone'), shown: !!pv.querySelector('iframe.screenframe.shown') })));
    // The page's own answer to getPluginUi (a real host has no such plug-in).
    const answer = (html) => page.evaluate(async (text) => {
        const store = await import('./core/store.js');
        store.bridge.call = ((real) => (name, ...args) => (name === 'getPluginUi' ? Promise.resolve(text) : real(name, ...args)))(store.bridge.call.bind(store.bridge));
    }, html);
    const first = build('1'.repeat(64), 'rgb(200, 0, 0)', 0);
    await answer(first.html);
    await env.host.emit(page, 'state', first.state);
    await page.waitForSelector('#screenBox iframe.screenframe.shown');
    // The next build says ready only after 800 ms: meanwhile the old screen is on top, still shown.
    const second = build('2'.repeat(64), 'rgb(0, 0, 200)', 800);
    await answer(second.html);
    await env.host.emit(page, 'state', second.state);
    await page.waitForTimeout(300);
    assert.deepEqual(await look(), [{ leaving: false, gone: false, shown: false }, { leaving: true, gone: false, shown: true }]);
    await page.waitForSelector('#view-plugin > .pv:not(.pvleaving) iframe.screenframe.shown', { timeout: 5000 });
    await page.waitForFunction(() => !document.querySelector('#view-plugin > .pvleaving'), null, { timeout: 3000 });
    assert.deepEqual(await look(), [{ leaving: false, gone: false, shown: true }]);
    // Another plug-in: the shown screen goes at once, nothing is kept on top.
    const other = build('3'.repeat(64), 'rgb(0, 120, 0)', 800, 'other.plugin');
    await answer(other.html);
    await env.host.emit(page, 'state', other.state);
    await page.waitForTimeout(100);
    assert.deepEqual(await look(), [{ leaving: false, gone: false, shown: false }]);
    await page.context().close();
});

test('a screen whose html comes after its wrapper is ready still loads and says ready', async () => {
    const page = await open({ state: baseState() });
    await page.evaluate(async () => {
        const store = await import('./core/store.js');
        const real = store.bridge.call.bind(store.bridge);
        const html = '<!doctype html><html><head></head><body><script>parent.postMessage({ type: "ready" }, "*")' + '<' + '/script></body></html>';
        store.bridge.call = (name, ...args) => (name === 'getPluginUi' ? new Promise((r) => setTimeout(r, 600)).then(() => html) : real(name, ...args));
        window.__heard = { t0: performance.now(), wrapper: 0, ready: 0 };
        addEventListener('message', (e) => { const k = e.data && e.data.type; if (k === 'wrapper-ready') window.__heard.wrapper ||= performance.now(); if (k === 'ready') window.__heard.ready ||= performance.now(); });
    });
    await env.host.emit(page, 'state', baseState({ plugin: plugin({ name: 'Slow Screen', hasUi: true }) }));
    await page.waitForFunction(() => window.__heard.ready > 0, null, { timeout: 5000 });
    const t = await page.evaluate(() => ({ wrapper: window.__heard.wrapper - window.__heard.t0, ready: window.__heard.ready - window.__heard.t0 }));
    assert.ok(t.wrapper > 0 && t.wrapper < 600 && t.ready >= 600, JSON.stringify(t));
    await page.context().close();
});

test('the live meter: dark when silent, all three lit at full scale, falling 3 dB per event', async () => {
    const page = await open({ state: baseState() });
    const lit = () => page.evaluate(() => [...document.querySelectorAll('#liveMeter i')].map((i) => i.classList.contains('lit')));
    await env.host.emit(page, 'meters', { outPeak: [0, 0] });
    assert.deepEqual(await lit(), [false, false, false]);
    await env.host.emit(page, 'meters', { outPeak: [1, -0.5] });
    assert.deepEqual(await lit(), [true, true, true]);
    for (let i = 0; i < 4; i++) await env.host.emit(page, 'meters', { outPeak: [0, 0] });
    assert.deepEqual(await lit(), [true, true, false], 'held at -12 dB after four silent events');
    await page.context().close();
});

test('the switcher lists the library with a check on the open plug-in and loads another', async () => {
    const page = await open({ state: baseState() });
    await page.click('#swapBtn');
    const rows = await page.locator('#quick .qrow').allTextContents();
    assert.deepEqual(rows.map((r) => r.replace('✓', '')), ['Analog Poly', 'Space Echo', 'Tone Filter', 'all plugins']);
    assert.equal(await page.locator('#quick .qrow.cur').textContent(), '✓Tone Filter');
    await page.click('#quick .qrow:has-text("Space Echo")');
    await page.waitForTimeout(250);
    assert.deepEqual((await calls(page, 'loadLibrary')).map((c) => c.args), [['c'.repeat(64)]]);
    assert.equal(await page.isVisible('#quick'), false);
    await page.context().close();
});

test('with an instrument in slot 1, "+" offers the effects and adds one; switching from a rack empties it first', async () => {
    const poly = plugin({ name: 'Analog Poly', type: 'instrument', sha: 'b'.repeat(64) });
    const page = await open({ state: baseState({ plugin: poly, instrument: true }), answers: { rackAdd: '', rackRemove: '', loadLibrary: '' } });
    await page.click('#rackAddBtn');
    const rows = await page.locator('#quick .qrow').allTextContents();
    assert.deepEqual(rows, ['Space Echo', 'Tone Filter', 'all plugins and the marketplace'], 'slots 2 to 4 take effects');
    assert.equal(await page.getAttribute('#rackAddBtn', 'title'), null, 'no hover tip over its own menu');
    await page.click('#quick .qrow:has-text("Tone Filter")');
    await settled(page, 'rackAdd', 1);
    assert.deepEqual((await calls(page, 'rackAdd')).map((c) => c.args), [['a'.repeat(64)]]);
    assert.equal(await page.getAttribute('#rackAddBtn', 'title'), 'add a plugin after this one');
    assert.equal((await calls(page, 'rackRemove')).length, 0, 'adding keeps the rack');

    // A rack of two with the effect shown: the switch menu goes back to the instrument alone.
    const slots = [{ name: 'Analog Poly', sha: 'b'.repeat(64), state: 'ok' }, { name: 'Tone Filter', sha: 'a'.repeat(64), state: 'ok' }];
    await env.host.emit(page, 'state', baseState({ plugin: plugin(), instrument: true, rack: { count: 2, max: 4, sel: 1, name: 'untitled rack', saved: '', slots } }));
    await page.click('#swapBtn');
    await page.click('#quick .qrow:has-text("Analog Poly")');
    await settled(page, 'loadLibrary', 1);
    const order = (await calls(page)).filter((c) => c.name === 'rackRemove' || c.name === 'loadLibrary').map((c) => [c.name, ...c.args]);
    assert.deepEqual(order, [['rackRemove', 1], ['loadLibrary', 'b'.repeat(64)]]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

const audioState = (over = {}) => ({ outputs: ['dummy'], output: 'dummy', inputs: [{ name: 'system' }], input: '', inputChannels: 0, channels: '1',
    sounds: ['drums', 'pad', 'full-mix'], patterns: ['chords', 'arp'], source: { kind: 'sound', id: 'full-mix' }, playing: false, volume: 0.8, bpm: 120,
    live: false, mic: 'granted', problem: '', midi: [], midiIn: 'all', midiChannel: 0, titleBar: 'plain', ...over });

test('the sound line plays an effect on a test sound or live input; the computer keys play an instrument', async () => {
    const page = await open({ state: baseState(), answers: { audioState: audioState({ rates: [44100, 48000], rate: 48000, buffers: [128, 256], buffer: 256 }), audioPlay: audioState({ playing: true }), audioSource: audioState({ source: { kind: 'live', id: '' } }) } });
    await page.waitForSelector('#view-plugin > .soundline #slPlay');
    assert.match(await page.textContent('#soundLine'), /play test audio.*full mix.*tempo/);
    assert.equal(await page.isVisible('#winBtns'), false, 'the system draws the title bar ("plain")');
    await page.click('#slPlay');
    await settled(page, 'audioPlay', 1);
    assert.deepEqual((await calls(page, 'audioPlay'))[0].args, [true]);
    await page.click('#slSource');
    assert.deepEqual(await page.locator('.pickmenu .qrow').allTextContents(), ['drums', 'pad', 'full mix', 'live input']);
    await page.click('.pickmenu .qrow:has-text("live input")');
    await settled(page, 'audioSource', 1, (l) => l.some((c) => c.args[0] === 'live'));
    assert.deepEqual((await calls(page, 'audioSource')).at(-1).args, ['live', '']);

    // Ctrl and comma opens the audio settings; a change applies at once; Escape closes them.
    await page.locator('#slTempo').blur();
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('.slsettings[role=dialog]');
    await page.waitForSelector('#asBuffer');
    assert.match(await page.textContent('.slsettings'), /output.*dummy.*input.*sample rate.*48 kHz.*buffer size.*256 samples \(5\.3 ms\).*Smaller answers faster\. If you hear clicks, make it bigger\./);
    await page.click('#asBuffer');
    await page.click('.pickmenu .qrow >> nth=0');
    await settled(page, 'audioSet', 1, (l) => l.some((c) => c.args[0] === 'buffer'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.slsettings', { state: 'detached' });

    const poly = plugin({ name: 'Analog Poly', type: 'instrument', sha: 'b'.repeat(64) });
    await env.host.emit(page, 'state', baseState({ plugin: poly, instrument: true }));
    await page.waitForSelector('#piano');
    // "a" held plays one note: its key repeats (Chromium marks each later press a repeat; a web view
    // that does not still sends the key down again).
    for (let i = 0; i < 12; i++) await page.keyboard.down('a');
    await page.evaluate(() => { for (let i = 0; i < 3; i++) document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true })); });
    await page.keyboard.up('a');
    await page.keyboard.press('x');
    await page.keyboard.down('w');
    await page.keyboard.up('w');
    await settled(page, 'noteOff', 2);
    const notes = (await calls(page)).filter((c) => c.name === 'noteOn' || c.name === 'noteOff').map((c) => [c.name, ...c.args]);
    assert.deepEqual(notes, [['noteOn', 60, 100], ['noteOff', 60], ['noteOn', 73, 100], ['noteOff', 73]]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('the info card lists ten controls and counts the rest', async () => {
    const many = Array.from({ length: 13 }, (_, i) => param(i, 'Knob ' + (i + 1)));
    const page = await open({ state: baseState({ plugin: plugin({ params: many }) }) });
    await page.click('#nowBtn');
    const text = await page.textContent('#infoPop');
    assert.match(text, /Knob 1, Knob 2, .*Knob 10, and 3 more/);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(250);
    assert.equal(await page.isVisible('#infoPop'), false);
    await page.context().close();
});

test('the account\'s look: at once while the window is new, a cross-fade later, and stored for the next first paint', async () => {
    const page = await open({ state: baseState() });
    const fades = () => page.evaluate(() => document.documentElement.classList.contains('lookfade'));
    const dark = baseState();
    dark.settings.look = 'dark';
    const young = await page.evaluate(() => performance.now() < 1300);
    await env.host.emit(page, 'state', dark);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    if (young) assert.equal(await fades(), false, 'no fade in the first 1.5 s');
    await page.waitForTimeout(1600);
    await env.host.emit(page, 'state', baseState());
    assert.equal(await fades(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('kyt.theme')), '"light"');
    // The fade ends after the swap-in time; a loaded machine's timers may fire late.
    await page.waitForFunction(() => !document.documentElement.classList.contains('lookfade'), null, { timeout: 5000 }).catch(() => {});
    assert.equal(await fades(), false, 'the fade ends after the swap-in time');
    await page.context().close();
});

test('the standalone program puts the keyboard away and brings it back, remembered per computer', async () => {
    const st = baseState({ instrument: true, plugin: plugin({ name: 'Analog Poly', type: 'instrument' }) });
    const page = await open({ state: st });
    assert.match(await page.textContent('#piano'), /Click the keys, or type a to k\. Z and x change the octave\./);
    await page.click('#piano button:has-text("hide")');
    assert.match(await page.textContent('#piano'), /Type a to k to play\./);
    assert.equal(await storedItem(page, 'kyt.pianoMin'), 'true');
    await env.host.emit(page, 'state', st);
    assert.equal(await page.locator('#piano.min').count(), 1, 'a state push keeps the view as it is');
    await page.click('#piano button:has-text("keys")');
    assert.equal(await page.locator('#piano .pkey').count(), 36);
    await page.context().close();
});

test('a state push with the same plug-in keeps its view and follows its values', async () => {
    const page = await open({ state: baseState() });
    await page.evaluate(() => { document.querySelector('.knob').dataset.mark = 'kept'; });
    const st = baseState();
    st.plugin.params[0].norm = 0.1;
    st.plugin.params[0].text = '120 Hz';
    await env.host.emit(page, 'state', st);
    assert.equal(await page.getAttribute('.knob', 'data-mark'), 'kept');
    assert.equal(await page.textContent('.knob .kvalue'), '120 Hz');
    await env.host.emit(page, 'state', baseState({ plugin: plugin({ name: 'Other', sha: 'e'.repeat(64) }) }));
    assert.equal(await page.getAttribute('.knob', 'data-mark'), null, 'another plug-in is drawn anew');
    await page.context().close();
});

test('with the bar off in a host, the header hides over the plug-in; the tab brings it back; it goes again after 0.6 s away', async () => {
    const st = baseState({ appMode: false, standalone: false, appHost: false });
    const page = await open({ state: st }, { storage: { 'kyt.orvekBar': '"off"' } });
    const cls = () => page.evaluate(() => ['barhide', 'barup', 'bartab'].filter((c) => document.body.classList.contains(c)).join(' '));
    assert.equal(await cls(), 'barhide');
    await page.mouse.move(500, 300);
    await page.mouse.move(500, 4);
    await page.waitForTimeout(50);
    assert.equal(await cls(), 'barhide bartab');
    await page.click('#barTab');
    await page.waitForTimeout(50);
    assert.equal(await cls(), 'barhide barup');
    await page.mouse.move(500, 400);
    await page.waitForFunction(() => !document.body.classList.contains('barup'), null, { timeout: 5000 });
    assert.equal(await cls(), 'barhide');
    const app = await open({ state: baseState() }, { storage: { 'kyt.orvekBar': '"off"' } });
    assert.equal(await app.evaluate(() => document.body.classList.contains('barhide')), false, 'the standalone program always shows its header');
    await app.context().close();
    await page.context().close();
});

test('the account sheet opens from the avatar, changes the look, and closes with Escape back to the avatar', async () => {
    const page = await open({ state: baseState() });
    await page.click('#acctBtn');
    assert.equal(await page.isVisible('#view-account'), true);
    assert.equal(await page.getAttribute('#acctBtn', 'aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.getElementById('view-plugin').inert), true, 'no focus behind a sheet');
    await page.click('#view-account .seg button:has-text("dark")');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.deepEqual((await calls(page, 'setSetting')).map((c) => c.args), [['look', 'dark']]);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('view-account').hidden);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acctBtn');
    assert.equal(await page.evaluate(() => document.getElementById('view-plugin').inert), false);
    await page.context().close();
});

test('ctrl+k lays the list over the plug-in; Escape goes back to it', async () => {
    const page = await open({ state: baseState() });
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#view-library:not([hidden])');
    assert.equal(await page.evaluate(() => document.body.classList.contains('browsing')), true);
    assert.equal(await page.isVisible('#view-plugin'), true, 'the plug-in stays under the list');
    assert.equal(await page.getAttribute('#brandBtn', 'title'), 'back to Tone Filter');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('view-library').hidden);
    assert.equal(await page.evaluate(() => document.body.classList.contains('browsing')), false);
    await page.context().close();
});

test('the bell counts unread notifications from the model, 9+ above nine', async () => {
    const page = await open({ state: baseState(), model: { v: 3, mode: 'sync', plugins: [], notifications: { items: [], unread: 12, supported: true } } });
    await page.waitForFunction(() => !document.getElementById('bellDot').hidden);
    assert.equal(await page.textContent('#bellDot'), '9+');
    await env.host.emit(page, 'model', { v: 4, mode: 'sync', plugins: [], notifications: { items: [], unread: 0, supported: true } });
    assert.equal(await page.isVisible('#bellDot'), false);
    await page.context().close();
});

test('an interop module that makes window.__JUCE__ itself, with the page storage kept natively', async () => {
    const st = baseState();
    st.settings.look = '';
    const page = await open({ state: st, moduleMakesJuce: true, storage: { 'kyt.theme': '"dark"', 'kyt.editopen': '[]' } });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark', 'the look from the native storage');
    assert.equal(await page.textContent('#switcherName'), 'Tone Filter');
    // The native storage is written after the page changes it.
    const stored = async (until) => {
        for (let i = 0; i < 250; i++) { const items = await env.host.storage(page); if (until(items)) return items; await page.waitForTimeout(20); }
        return env.host.storage(page);
    };
    const items = await stored((x) => x['kyt.labelled'] === '1');
    assert.equal(items['kyt.labelled'], '1');
    assert.equal(items['kyt.editopen'], undefined, 'unlabelled account keys removed from the native storage');
    await page.click('#acctBtn');
    await page.click('#view-account .seg button:has-text("light")');
    assert.equal((await stored((x) => x['kyt.theme'] === '"light"'))['kyt.theme'], '"light"');
    assert.equal(await page.evaluate(() => localStorage.getItem('kyt.theme')), '"light"', 'mirrored for the next first paint');
    await page.context().close();
});
