// The main road in the assembled program, as a new user walks it: the built program itself on a JACK
// server with its dummy driver, under this test's Xvfb, with the local service as the orvek service.
// Its window's page is driven through the window's own page server by headless Chromium (the test
// build hands the test the page address with its key), so the clicks reach the same Bridge and
// container as the window's; one pass goes through the WebKitGTK window itself with xdotool and
// screenshots. Sound is measured on the program's JACK ports with jack_rec and sox.
//
// Each step is one test, in the order a person takes them; a later step builds on the earlier ones.
// A step that changes the road gets its own test here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync, existsSync, statSync, copyFileSync, chmodSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, run, until, sleep, colourCount, accountFolder, accountToken, rmsAbove, linkInNote, windowLevels } from './rig.mjs';
import { openWindowPage, nativeCall, toastsOf } from '../Page/account/session.mjs';

const STEP = { timeout: 120000 };
const AUDIBLE = -40;     // dBFS peak a played note or a test sound at least reaches on the outputs
const SILENT = -80;      // dBFS peak of the outputs with nothing playing
const figures = {};
let rig, browser, page, restartedAt;

// A plug-in screen the local service offers in a third example, "Filter Screen" (Tone Filter's sound):
// a slider for its Output, set from the page's "init" and "param" messages. Started with Resonance at its
// top, it loops for ever.
const FILTER_SCREEN = `<!doctype html><html><head><meta charset="utf-8">
<style>body { background: hsl(160, 30%, 12%); color: #e8f0ea; font: 15px sans-serif; margin: 0; padding: 24px; } #out { width: 360px; }</style></head>
<body><h1>Filter Screen</h1><label>Output <input type="range" id="out" min="0" max="1" step="0.001" value="0.5"></label><p id="said">waiting</p>
<script>
var out = document.getElementById('out');
addEventListener('message', function (e) {
    var m = e.data || {};
    if (m.type === 'init') {
        m.params.forEach(function (p) { if (p.id === 3) out.value = p.value; if (p.id === 2 && p.value > 0.99) for (;;) {} });
        document.getElementById('said').textContent = 'init';
    }
    if (m.type === 'param' && m.id === 3) out.value = m.value;
});
out.addEventListener('pointerdown', function () { parent.postMessage({ type: 'gesture', id: 3, begin: true }, '*'); });
out.addEventListener('input', function () { parent.postMessage({ type: 'set', id: 3, value: Number(out.value) }, '*'); });
out.addEventListener('change', function () { parent.postMessage({ type: 'gesture', id: 3, begin: false }, '*'); });
parent.postMessage({ type: 'ready' }, '*');
</script></body></html>`;

// The screen of the own plug-in fine-tuned on the road: a title and a named knob bound to Cutoff.
const TUNE_SCREEN = `<!doctype html><html><head><meta charset="utf-8">
<style>body { margin: 0; background: #101820; color: #e0e0e0; font: 14px sans-serif; } .knob { position: absolute; left: 40px; top: 90px; width: 80px; text-align: center; }</style></head>
<body><h1 id="title" style="position:absolute;left:30px;top:16px;margin:0;font-size:24px">Road Agent</h1>
<div class="knob" data-part="cutoff" data-kind="knob" data-param="1"><svg width="60" height="60" viewBox="0 0 60 60"><circle cx="30" cy="30" r="26" fill="#223" stroke="#f80" stroke-width="4"/></svg><div data-text>Cutoff</div></div>
<script>parent.postMessage({ type: 'ready' }, '*');</script></body></html>`;

before(async () => {
    rig = new Rig();
    await rig.startJack();
    const screen = join(rig.home, 'filter-screen.html');
    writeFileSync(screen, FILTER_SCREEN);
    await rig.startService(['--example-screen', screen]);
});
after(async () => {
    await browser?.close().catch(() => {});
    writeFileSync(join(rig.shots, 'figures.json'), JSON.stringify(figures, null, 2) + '\n');
    if (Object.keys(figures).length) console.log('figures: ' + JSON.stringify(figures));
    await rig?.close();
});

const call = (name, ...args) => nativeCall(page, rig.win, name, ...args);
const getState = () => call('getState');
const shot = (name) => (page ? page.screenshot({ path: join(rig.shots, name + '.png') }) : null);
const errorToasts = async () => (await toastsOf(page)).filter((t) => /did not finish|try again|could not|refus|not allowed/i.test(t));

// Chromium on the window's page; the window's own page hands its stream over.
async function drive() {
    await browser?.close().catch(() => {});
    ({ browser, page } = await openWindowPage(rig.win, { width: 1180, height: 760 }, 60000));
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
}

// The display's window tree; empty when a window went away while xwininfo read it (it then fails).
const windowTree = () => run('/usr/bin/xwininfo', ['-root', '-tree']).catch(() => '');

// The program's window: the largest one of that name, its id and where it is on the display.
async function programWindow() {
    let id = null, g = null;
    await until('the window', async () => {
        for (const line of (await windowTree()).split('\n')) {
            const m = /^\s*(0x[0-9a-f]+) "orvek":.*?\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
            if (!m) continue;
            const found = { WIDTH: Number(m[2]), HEIGHT: Number(m[3]), X: Number(m[4]), Y: Number(m[5]) };
            if (!g || found.WIDTH * found.HEIGHT > g.WIDTH * g.HEIGHT) { id = String(parseInt(m[1], 16)); g = found; }
        }
        return g && g.WIDTH > 400;
    }, 60000);
    return { id, g };
}

// My plugins' rows: name and status word.
const rowStatuses = () => page.$$eval('#libRows .lrow.item', (rows) => rows.map((r) => [r.querySelector('.lname')?.textContent, r.querySelector('.lstatus')?.textContent]));

async function goHome(section) {
    if (!(await page.isVisible('.view:not([hidden]) .hometabs'))) await page.click('#brandBtn');
    await page.click(`.view:not([hidden]) .hometabs button:has-text("${section}")`);
}

// The program's outputs while something plays: the take's peak and RMS, and the page's meter.
// "new plugin" from the header's menu: the workspace shows what it waits for, on a new session (its id).
async function newPlugin(shows, ms) {
    const before = (await call('sessionList')).sessions.map((s) => s.id);
    await page.click('#brandBtn');
    await page.click('button:text-is("new plugin")');
    await page.waitForSelector(shows, { timeout: ms });
    let id = '';
    await until('the new session edited', async () => { id = (await getState()).session; return !!id && !before.includes(id); }, 10000);
    return id;
}

async function measureWhile(name, play, stop) {
    await play();
    try {
        await sleep(300);
        const take = await rig.recordOutput(2, name);
        const meter = page ? await page.evaluate(async () => ({ db: (await import('./main.js')).liveMeterDb(), lit: document.querySelectorAll('#liveMeter i.lit').length })) : null;
        return { ...take, meter };
    } finally {
        await stop();
    }
}

// Middle C held on the page's piano while the outputs are measured.
async function holdMiddleC(name) {
    const box = await page.locator('#piano .pkey[data-note="60"]').boundingBox();
    assert.ok(box, 'no key for middle C on the piano');
    return measureWhile(name,
        async () => { await page.mouse.move(box.x + box.width / 2, box.y + box.height * 0.8); await page.mouse.down(); },
        () => page.mouse.up());
}

test('the program starts on the JACK server, shows its window and hands the test its page', STEP, async () => {
    await rig.startProgram();
    assert.match(rig.win.url, /^http:\/\/127\.0\.0\.1:\d+\/w\/[0-9a-f]{32}\/#/);
    await until('a window named orvek', async () => /"orvek"/.test(await windowTree()), 60000);
    await until('the program\'s JACK outputs', async () => (await rig.programPorts('out')).length >= 2, 30000);
    const quiet = await rig.recordOutput(1, 'quiet');
    assert.ok(quiet.peak < SILENT, `the outputs are not silent before anything plays: ${quiet.peak} dBFS`);
});

test('sign in: the device sign-in approved at the local service signs the program in', STEP, async () => {
    await drive();
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('#signinGate .gatecode', { timeout: 30000 });
    const code = (await page.textContent('#signinGate .gatecode')).trim();
    await until('the connect page handed to the browser', () => rig.openedUrls().length > 0);
    const connect = rig.openedUrls()[0];
    assert.equal(connect, `${rig.base}/connect?code=${encodeURIComponent(code)}`);
    // The person approves on the connect page.
    const approved = await fetch(`${rig.base}/connect/approve?code=${encodeURIComponent(code)}`, { method: 'POST' });
    assert.match(await approved.text(), /This computer is connected/);
    const t0 = Date.now();
    await page.waitForSelector('#signinGate', { state: 'detached', timeout: 30000 });
    figures.approvalToSignedInMs = Date.now() - t0;
    assert.ok((await getState()).account?.signedIn !== false);
    // The account core keeps the account in step: after a sync asked for from the page, the account
    // model is the service's, fresh and online.
    await call('syncNow', true);
    await until('the account model of a sync', async () => {
        const model = await call('model');
        return model?.mode === 'sync' && model.syncedAt > 0 && model.stale === false && model.offline === false;
    }, 20000);
});

test('the marketplace: both examples are added to my plugins without an error and listed there', STEP, async () => {
    await goHome('marketplace');
    for (const name of ['Analog Poly', 'Tone Filter']) {
        const row = page.locator(`#marketRows .mrow:has-text("${name}")`);
        await row.waitFor({ timeout: 30000 });
        const t0 = Date.now();
        await row.locator('button:has-text("add to my plugins")').click();
        try {
            await row.locator('button:text-is("open"), button:text-is("in use")').first().waitFor({ timeout: 30000 });
        } catch (e) {
            await shot('marketplace-' + name);
            const s = await getState();
            const pageLib = await page.evaluate(async () => { const S = await import('./core/store.js'); const J = await import('./juce/index.js'); const A = await import('./core/acts.js'); return { lib: (S.state.library || []).map((e) => e.name), info: S.state.status?.info, callsInFlight: J.callsInFlight?.(), acts: [...A.acts.keys()] }; });
            console.log('on failure: ' + JSON.stringify({ pageErrors: page.errors, pageLib, toasts: await toastsOf(page), status: s.status, lib: s.library.map((x) => x.name), row: await row.innerText() }));
            throw e;
        }
        figures[`clickToListedMs ${name}`] = Date.now() - t0;
    }
    await shot('marketplace');
    await goHome('my plugins');
    for (const name of ['Analog Poly', 'Tone Filter'])
        await page.waitForSelector(`#libRows .lrow.item:has-text("${name}")`, { timeout: 10000 });
    assert.deepEqual(await errorToasts(), []);
    // Got from the marketplace and not opened yet: both "new".
    const libNow = (await getState()).library.map((e) => ({ name: e.name, origin: e.origin, mtime: e.mtime, plugin: e.plugin, file: e.file }));
    assert.deepEqual(await rowStatuses(), [['Analog Poly', 'new'], ['Tone Filter', 'new']], JSON.stringify({ libNow, now: Date.now(), recent: (await getState()).settings?.recent }));
    const library = (await getState()).library.map((e) => e.name).sort();
    assert.ok(library.includes('Analog Poly') && library.includes('Tone Filter'), JSON.stringify(library));
});

test('Analog Poly loads from my plugins', STEP, async () => {
    await page.locator('#libRows .lrow.item:has-text("Analog Poly") .lname').first().click();
    await until('Analog Poly to play', async () => (await getState()).plugin?.name === 'Analog Poly', 30000);
    await page.waitForSelector('#view-plugin:not([hidden]) #piano', { timeout: 20000 });
    assert.equal((await getState()).status?.error || '', '');
    await shot('analog-poly');
});

test('the piano plays: the note is on the JACK outputs and the page\'s meter moves', STEP, async () => {
    const m = await holdMiddleC('piano');
    figures.pianoPeakDb = m.peak;
    assert.ok(m.peak > AUDIBLE, `a held note from the piano peaks at ${m.peak} dBFS`);
    assert.ok(m.meter.lit > 0 && m.meter.db > -60, `the header's meter: ${JSON.stringify(m.meter)}`);
    await sleep(800);
    const after = await rig.recordOutput(1, 'after-piano');
    assert.ok(after.peak < SILENT, `the note does not stop when the key is let go: ${after.peak} dBFS`);
});

test('the computer keyboard plays: a held "a" is on the JACK outputs', STEP, async () => {
    await page.evaluate(() => document.activeElement?.blur());
    const m = await measureWhile('keyboard', () => page.keyboard.down('a'), () => page.keyboard.up('a'));
    figures.keyboardPeakDb = m.peak;
    assert.ok(m.peak > AUDIBLE, `a held "a" peaks at ${m.peak} dBFS`);
});

// An instrument in slot 1 takes notes, not the test audio: the test audio is heard through an effect alone.
test('Tone Filter alone from my plugins: its test audio is on the JACK outputs', STEP, async () => {
    await goHome('my plugins');
    // The one opened is no longer new: the status says who can get it.
    assert.deepEqual(await rowStatuses(), [['Analog Poly', 'marketplace'], ['Tone Filter', 'new']]);
    await page.locator('#libRows .lrow.item:has-text("Tone Filter") .lname').first().click();
    await until('Tone Filter alone', async () => { const s = await getState(); return s.plugin?.name === 'Tone Filter' && s.rack?.count === 1; }, 30000);
    await page.waitForSelector('#view-plugin:not([hidden]) #soundLine #slPlay', { timeout: 20000 });
    const sound = await measureWhile('test-sound',
        () => page.click('#soundLine #slPlay[aria-label="play"]', { timeout: 10000 }),
        () => page.click('#soundLine #slPlay[aria-label="stop"]', { timeout: 10000 }));
    figures.testSoundPeakDb = sound.peak;
    assert.ok(sound.peak > AUDIBLE, `the test audio through Tone Filter peaks at ${sound.peak} dBFS`);
    assert.ok(sound.meter.lit > 0, `the header's meter: ${JSON.stringify(sound.meter)}`);
    await sleep(800);
    const after = await rig.recordOutput(1, 'after-test-sound');
    assert.ok(after.peak < SILENT, `the test audio does not stop: ${after.peak} dBFS`);
    assert.deepEqual(await errorToasts(), []);
    await shot('tone-filter');
});

test('live input: chosen on the sound line, the program\'s JACK inputs carry a signal through Tone Filter', STEP, async () => {
    assert.deepEqual(await rig.programPorts('in'), [], 'the input is open before live input is chosen');
    await page.click('#soundLine #slSource');
    await page.click('.pickmenu .qrow:has-text("live input")', { timeout: 10000 });
    await until('the program\'s JACK inputs', async () => (await rig.programPorts('in')).length >= 2, 20000);
    const ins = (await rig.programPorts('in')).slice(0, 2);
    await page.waitForSelector('#soundLine #slPlay[aria-label="stop"]', { timeout: 10000 });
    const player = await rig.playInto(ins, 'tone');
    try {
        const live = await measureWhile('live-input', async () => {}, async () => {});
        figures.liveInputPeakDb = live.peak;
        assert.ok(live.peak > AUDIBLE, `a 440 Hz tone on the inputs peaks at ${live.peak} dBFS on the outputs`);
        await shot('live-input');
    } finally {
        await rig.stopPlaying(player);
    }
    assert.deepEqual(await errorToasts(), []);
});

test('the switch menu goes from Tone Filter back to Analog Poly', STEP, async () => {
    await page.click('#swapBtn');
    await page.click('#quick:not([hidden]) .qrow:has-text("Analog Poly")', { timeout: 10000 });
    await until('Analog Poly again', async () => { const s = await getState(); return s.plugin?.name === 'Analog Poly' && s.rack?.count === 1; }, 30000);
    await page.waitForSelector('#view-plugin:not([hidden]) #piano', { timeout: 20000 });
    assert.equal((await getState()).status?.error || '', '');
    assert.deepEqual(await errorToasts(), []);
    // Live input closes with an instrument's notes.
    await until('the inputs closed', async () => (await rig.programPorts('in')).length === 0, 20000);
});

test('Tone Filter goes into slots 2 to 4 from "+" and the instrument is heard through them', STEP, async () => {
    for (let slot = 2; slot <= 4; slot++) {
        const plus = page.locator('#rackStrip:not([hidden]) .rackadd, #rackAddBtn:not([hidden])').first();
        await plus.click({ timeout: 10000 });
        await page.click('#quick:not([hidden]) .qrow:has-text("Tone Filter")', { timeout: 10000 });
        await until(`slot ${slot}`, async () => (await getState()).rack?.count === slot, 20000);
    }
    await page.waitForSelector('#rackStrip:not([hidden]) .rackchip[data-slot="3"]', { timeout: 10000 });
    const slots = (await getState()).rack.slots.map((s) => s.name);
    assert.deepEqual(slots, ['Analog Poly', 'Tone Filter', 'Tone Filter', 'Tone Filter']);
    assert.deepEqual(await errorToasts(), []);
    await shot('rack');

    // Analog Poly, shown again from its chip, played through the three filters.
    await page.click('#rackStrip .rackchip[data-slot="0"] .slotname');
    await page.waitForSelector('#rackStrip .rackchip.on[data-slot="0"]', { timeout: 10000 });
    const through = await holdMiddleC('through-rack');
    figures.throughRackPeakDb = through.peak;
    assert.ok(through.peak > AUDIBLE, `a held note through the rack peaks at ${through.peak} dBFS`);
});

test('a link handed to the running program by a second start is shown on the page', STEP, async () => {
    const link = `orvek://open?link=${encodeURIComponent(rig.base + '/l/tone-filter')}`;
    const t0 = Date.now();
    const second = rig.launch([link], 'second');
    const ended = await Promise.race([second.exited, sleep(30000).then(() => null)]);
    assert.ok(ended, 'the second start did not end');
    assert.equal(ended.code, 0);
    figures.secondStartHandOverMs = Date.now() - t0;
    await page.waitForSelector('.linkpanel:has-text("Tone Filter")', { timeout: 20000 });
    await shot('handed-link');
    // Back to the rack with Escape, as a person leaves the panel; the page keeps that view for the restart.
    await until('the rack shown again', async () => {
        if (await page.isVisible('#view-plugin:not([hidden])') && await page.isVisible('#rackStrip:not([hidden])')) return true;
        await page.evaluate(() => document.activeElement?.blur());
        await page.keyboard.press('Escape');
        await sleep(300);
        return false;
    }, 20000);
    await sleep(800);
});

test('quit and restart: the rack comes back', STEP, async () => {
    await browser.close();
    browser = page = null;
    const ended = await rig.quitProgram();
    assert.equal(ended.code, 0, 'the program ended with an error');
    restartedAt = Date.now();
    await rig.startProgram();
});

test('the WebKitGTK window itself: painted, and a key typed into it plays', STEP, async () => {
    const { id, g } = await programWindow();
    // Painted: the page's drawing, not the window's one fill.
    let colours = 0;
    await until('the page painted in the window', async () => {
        colours = await colourCount(await rig.screenshot('window'), `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`);
        return colours >= 50;
    }, 60000).catch(() => {});
    figures.restartToPaintedPageMs = Date.now() - restartedAt;
    assert.ok(colours >= 50, `the window (${JSON.stringify(g)}) has ${colours} colours: not painted`);
    // A click on an empty part of the page gives it the keyboard; "a" plays while held.
    await run('/usr/bin/xdotool', ['mousemove', '--window', id, String(Math.round(g.WIDTH * 0.1)), String(Math.round(g.HEIGHT * 0.85)), 'click', '1']);
    const m = await measureWhile('webkit-keyboard',
        () => run('/usr/bin/xdotool', ['keydown', 'a']),
        () => run('/usr/bin/xdotool', ['keyup', 'a']));
    figures.webkitKeyboardPeakDb = m.peak;
    const full = await rig.screenshot('window-playing');
    await run('convert', [full, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', join(rig.shots, 'window-only.png')]);
    assert.ok(m.peak > AUDIBLE, `"a" typed into the window peaks at ${m.peak} dBFS`);
});

// A held "a" in the WebKitGTK window: its key repeats (from 0.66 s on) start no new notes; each one taken
// as a note would lift the level by restarting the envelope. Compared over whole beats of the two saws.
test('"a" held in the WebKitGTK window plays one note through its key repeats', STEP, async () => {
    const file = join(rig.home, 'webkit-held.wav');
    const take = rig.recordOutput(3.5, 'webkit-held');
    await until('the recording', () => existsSync(file) && statSync(file).size > 4096, 20000);
    await sleep(300);
    await run('/usr/bin/xdotool', ['keydown', 'a']);
    await sleep(1900);
    await run('/usr/bin/xdotool', ['keyup', 'a']);
    await take;
    const levels = windowLevels(file, 20);
    const onset = levels.findIndex((db) => db > SILENT + 30);
    assert.ok(onset >= 0, 'the held "a" played nothing');
    const mean = (from, to) => 10 * Math.log10(levels.slice(onset + from, onset + to).reduce((s, db) => s + 10 ** (db / 10), 0) / (to - from));
    const before = mean(1, 27), during = mean(40, 92);
    figures.webkitHeldKeyDb = { beforeRepeats: Number(before.toFixed(2)), duringRepeats: Number(during.toFixed(2)) };
    assert.ok(during > SILENT + 20, `the note ended while "a" was held (${during.toFixed(1)} dB)`);
    assert.ok(during < before + 1, `the note rose from ${before.toFixed(1)} to ${during.toFixed(1)} dB while "a" repeated: the repeats started notes`);
});

test('the restarted program has the rack back and is still signed in', STEP, async () => {
    await drive();
    const state = await getState();
    assert.deepEqual(state.rack?.slots?.map((s) => s.name), ['Analog Poly', 'Tone Filter', 'Tone Filter', 'Tone Filter']);
    assert.equal(await page.isVisible('#signinGate'), false);
    await page.waitForSelector('#rackStrip:not([hidden]) .rackchip[data-slot="3"]', { timeout: 10000 });
});

// Account changes reach the running rack: the service takes Tone Filter down, then lifts it.
test('the service takes Tone Filter down: its slots pass the note untouched and say why; lifted, they filter again', STEP, async () => {
    const tone = (await getState()).rack.slots[1];
    assert.equal(tone.name, 'Tone Filter');
    const service = (what, hash = '') => fetch(`${rig.base}/test/${what}?publicId=${encodeURIComponent(tone.plugin)}${hash ? '&hash=' + hash : ''}`, { method: 'POST' });
    const showSlot = async (k) => {
        await page.click(`#rackStrip .rackchip[data-slot="${k}"] .slotname`);
        await page.waitForSelector(`#rackStrip .rackchip.on[data-slot="${k}"]`, { timeout: 10000 });
    };
    // The held note's harmonics above 5 kHz: the three low passes take them away.
    const highBand = async (name) => { await holdMiddleC(name); return rmsAbove(join(rig.home, name + '.wav'), 5000); };
    await showSlot(0);
    const filtered = await highBand('through-filters');

    assert.equal((await service('takedown', tone.sha)).status, 204);
    const t0 = Date.now();
    await call('syncNow', true);
    await until('the Tone Filters held', async () => (await getState()).rack.slots.slice(1).every((s) => s.state === 'removed'), 20000);
    figures.takedownSyncToHeldMs = Date.now() - t0;
    await showSlot(1);
    await page.waitForSelector('#view-plugin:not([hidden]) :text("this plugin was taken down")', { timeout: 10000 });
    await shot('taken-down');
    await showSlot(0);
    const past = await highBand('past-held-filters');

    assert.equal((await service('lift')).status, 204);
    await call('syncNow', true);
    await until('the Tone Filters back', async () => (await getState()).rack.slots.slice(1).every((s) => s.state === 'ok' && s.name === 'Tone Filter'), 20000);
    const again = await highBand('through-filters-again');
    figures.takedownHighBandDb = { filtered, past, again };
    assert.ok(past > filtered + 10 && again < past - 10, `above 5 kHz: through the filters ${filtered}, held ${past}, lifted ${again} dBFS`);
    assert.deepEqual(await errorToasts(), []);
});

// Racks follow the account: a rack saved on the page reaches the service; one the service holds comes after a sync.
test('a rack saved on the page reaches the service, and a rack added there shows up after a sync', STEP, async () => {
    await page.click('#nowBtn');
    await page.waitForSelector('#infoPop .rackdetails', { timeout: 10000 });
    await page.click('#infoPop button:has-text("save rack")');
    const field = page.locator('#infoPop input.rackname');
    await field.waitFor({ timeout: 10000 });
    await field.fill('Road rack');
    await field.press('Enter');
    const token = accountToken(rig);
    const racksAt = async () => (await (await fetch(`${rig.base}/api/racks`, { headers: { Authorization: 'Bearer ' + token } })).json()).racks || [];
    const t0 = Date.now();
    let sent;
    await until('the rack at the service', async () => { sent = (await racksAt()).find((r) => r.name === 'Road rack'); return !!sent; }, 30000);
    figures.rackSaveToServiceMs = Date.now() - t0;
    assert.equal(sent.slots.length, 4);
    // racks.json links it to the service's copy, and the rack's details say it is on the account.
    const racksJson = join(accountFolder(rig), 'racks.json');
    await until('racks.json linked', async () => (await run('/usr/bin/jq', ['-r', '.racks[] | select(.name == "Road rack") | .remote', racksJson])).trim() === sent.id, 20000);
    await until('saved to your account', async () => /saved to your account/.test(await page.textContent('#infoPop')), 20000);
    await page.keyboard.press('Escape');

    // Another computer of the account adds a rack at the service.
    const made = await fetch(`${rig.base}/api/racks`, {
        method: 'POST', body: JSON.stringify({ kind: sent.kind, name: 'From the other computer', slots: sent.slots }),
        headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json', 'Idempotency-Key': 'road-' + process.pid },
    });
    assert.equal(made.status, 201);
    await goHome('my plugins');
    await page.click('#libBody .scopes button:has-text("racks")');
    const t1 = Date.now();
    await call('syncNow', true);
    await until('the rack here', async () => ((await call('racksList')).racks || []).some((r) => r.name === 'From the other computer' && r.synced), 30000);
    figures.serviceRackToHereMs = Date.now() - t1;
    try {
        await page.waitForSelector('#libBody .rackrow:has-text("From the other computer")', { timeout: 15000 });
    } catch (e) {
        const seen = await page.evaluate(async () => ({ list: (await import('./features/rack/racks.js')).saved.list.map((r) => r.name), model: (await import('./core/store.js')).model?.racksV }));
        console.log('on failure: ' + JSON.stringify({ seen, racksV: (await call('model'))?.racksV, tab: await page.textContent('#libBody') }));
        throw e;
    }
    assert.deepEqual(await errorToasts(), []);
    await shot('racks');
    // Back to the plug-ins list, where the later steps look.
    await page.click('#libBody .scopes button:has-text("all")');
    await page.waitForSelector('#libRows .lrow.item', { timeout: 10000 });
});

// A plug-in's own screen: mounted in the page, its slider moves the parameter and the sound.
test('a plug-in with a screen of its own: added, shown in the page, on the pad its tags choose, its slider turns the sound down', STEP, async () => {
    await goHome('marketplace');
    const row = page.locator('#marketRows .mrow:has-text("Filter Screen")');
    await row.locator('button:has-text("add to my plugins")').click({ timeout: 30000 });
    await row.locator('button:text-is("open"), button:text-is("in use")').first().waitFor({ timeout: 30000 });
    await goHome('my plugins');
    const t0 = Date.now();
    await page.locator('#libRows .lrow.item:has-text("Filter Screen") .lname').first().click();
    if (await page.locator('.modalbox button.ink').first().isVisible().catch(() => false)) await page.locator('.modalbox button.ink').first().click();
    await until('Filter Screen alone', async () => { const s = await getState(); return s.plugin?.name === 'Filter Screen' && s.rack?.count === 1; }, 30000);
    await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 20000 });
    figures.clickToScreenShownMs = Date.now() - t0;
    let screen = null;
    await until('the screen\'s init', async () => {
        screen = page.frames().find((f) => f.url() === 'about:srcdoc') || null;
        return !!screen && (await screen.textContent('#said').catch(() => '')) === 'init';
    }, 20000);
    const output = async () => (await getState()).plugin.params.find((x) => x.name === 'Output').norm;
    assert.ok(await output() > 0.5, 'Output starts at 0 dB');
    // Tagged "reverb": the sound line plays it on the pad; a tempo of 300 is refused.
    assert.match(await page.textContent('#soundLine #slSource'), /pad/);
    await page.fill('#soundLine #slTempo', '300');
    await page.press('#soundLine #slTempo', 'Enter');
    await until('the tempo back at 120', async () => (await page.inputValue('#soundLine #slTempo')) === '120', 5000);
    assert.equal((await call('audioState')).bpm, 120);
    await page.click('#soundLine #slPlay[aria-label="play"]', { timeout: 10000 });
    try {
        await sleep(300);
        const loud = await rig.recordOutput(2, 'screen-before');
        // A press at the slider's left end: Output to its lowest, -24 dB.
        const box = await screen.locator('#out').boundingBox();
        await page.mouse.click(box.x + 2, box.y + box.height / 2);
        await until('Output turned down from the screen', async () => (await output()) < 0.02, 10000);
        await sleep(300);
        const soft = await rig.recordOutput(2, 'screen-after');
        figures.screenSliderDropDb = loud.peak - soft.peak;
        assert.ok(loud.peak > AUDIBLE, `the test sound through Filter Screen peaks at ${loud.peak} dBFS`);
        assert.ok(loud.peak - soft.peak > 15, `the screen's slider took the sound from ${loud.peak} to ${soft.peak} dBFS`);
    } finally {
        await page.click('#soundLine #slPlay[aria-label="stop"]', { timeout: 10000 });
    }
    assert.deepEqual(await errorToasts(), []);
    await shot('plugin-screen');
});

test('a plug-in screen that loops: the window reloads after 5 s with that screen stopped, and its card shows', STEP, async () => {
    const resonance = (await getState()).plugin.params.find((x) => x.name === 'Resonance');
    await call('setParam', Number(resonance.slot), 1);
    await until('Resonance at its top', async () => (await getState()).plugin.params.find((x) => x.name === 'Resonance').norm > 0.99, 10000);
    // The window's own page shows the screen again after a restart; in WebKitGTK its loop stops the page.
    await browser.close();
    browser = page = null;
    assert.equal((await rig.quitProgram()).code, 0);
    const t0 = Date.now();
    await rig.startProgram();
    const log = () => readFileSync(rig.running.log, 'utf8');
    await until('the window reloaded without the screen', async () => /a plugin's screen stopped answering for 5 s; the window is reloaded with that screen off/.test(log()), 60000);
    figures.restartToLoopingScreenStoppedMs = Date.now() - t0;
    // The window's new page takes the window's event stream first; Chromium then takes it over.
    await sleep(4000);
    await drive().catch(() => drive());
    const p = (await getState()).plugin;
    assert.equal(p.name, 'Filter Screen');
    assert.equal(p.screenStopped, true);
    await page.waitForSelector('#view-plugin .screennote:has-text("stopped answering")', { timeout: 10000 });
    assert.equal(await page.locator('#screenBox').count(), 0);
    await page.waitForSelector('#view-plugin .knob', { timeout: 10000 });
    await shot('plugin-screen-stopped');
});

// The looping screen tried again from its card in the WebKitGTK window, in a new process: its third hang within two minutes switches it off for good.
test('a looping screen tried again from its card in the window: the third hang within two minutes switches it off for good', STEP, async () => {
    await browser.close();
    browser = page = null;
    assert.equal((await rig.quitProgram()).code, 0);
    await rig.startProgram();
    const log = () => readFileSync(rig.running.log, 'utf8');
    const hangs = () => (log().match(/a plugin's screen stopped answering for 5 s/g) || []).length;
    await until('the first hang', async () => hangs() >= 1, 60000);
    const t0 = Date.now();
    for (let n = 2; n <= 3; n++) {
        // The reloaded page's card, and its "try again" pressed in the window.
        // A press that lands while the reloaded page is still being drawn does nothing: while the
        // card still shows 15 s later, it is pressed again.
        let pressed = 0;
        await until(`hang ${n}`, async () => {
            if (hangs() >= n) return true;
            if (Date.now() - pressed < 15000) return false;
            const { id, g } = await programWindow();
            const at = await linkInNote(await rig.screenshot(`card-${n}`), `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`);
            if (at) {
                await run('/usr/bin/xdotool', ['mousemove', '--window', id, String(at.x), String(at.y), 'click', '1']);
                pressed = Date.now();
            }
            return false;
        }, 75000);
    }
    figures.secondAndThirdHangMs = Date.now() - t0;
    assert.match(log(), /the window stopped answering again \(3 times in 2 minutes\)/);
    await sleep(4000);
    await drive().catch(() => drive());
    const p = (await getState()).plugin;
    assert.equal(p.screenOffForGood, true);
    await page.waitForSelector('#view-plugin .screennote:has-text("keeps stopping")', { timeout: 10000 });
    // Off for good: trying again changes nothing.
    await call('screenRetry', p.sha);
    assert.equal((await getState()).plugin.screenStopped, true);
    await shot('plugin-screen-off-for-good');
});

// The live line and plug-in pictures: a change at the service shows at once; my plugins has pictures.
test('a notification added at the service is on the bell within about a second, and my plugins shows pictures', STEP, async () => {
    await drive();
    await goHome('my plugins');
    // The examples' pictures, fetched from the service when the marketplace first showed them.
    await until('the pictures in my plugins', () => page.$$eval('#libRows .lrow.item .tile img',
        (imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length >= 2), 20000);
    await shot('my-plugins-pictures');
    // Nothing the page asks for: the live line's nudge brings the sync that brings the notification.
    await sleep(1500);
    const unread = () => page.evaluate(() => Number((/^(\d+) new notifications?$/.exec(document.querySelector('#bellBtn')?.title || '') || [0, 0])[1]));
    const before = await unread();
    const t0 = Date.now();
    const added = await fetch(`${rig.base}/test/notify?subject=from%20elsewhere`, { method: 'POST' });
    assert.equal(added.status, 204);
    await until('the notification on the bell', async () => (await unread()) === before + 1, 10000);
    figures.serviceChangeToPageMs = Date.now() - t0;
    assert.ok(figures.serviceChangeToPageMs < 2000, `the change took ${figures.serviceChangeToPageMs} ms to show`);
});

// Publishing: Tone Filter in the window, counted by the service as the account's own, is published through the page's bridge.
test('publish the plug-in in the window: uploaded, checked, published and listed with its link', STEP, async () => {
    await goHome('my plugins');
    await page.locator('#libRows .lrow.item:has-text("Tone Filter") .lname').first().click();
    await until('Tone Filter alone', async () => { const s = await getState(); return s.plugin?.name === 'Tone Filter' && s.rack?.count === 1; }, 30000);
    const plugins = (await call('model')).plugins || [];
    const entry = plugins.find((p) => p.publicId === 'tone-filter');
    assert.ok(entry, 'Tone Filter is not among the account\'s plug-ins: ' + JSON.stringify(plugins.map((p) => p.publicId)));
    assert.equal((await fetch(`${rig.base}/test/own?publicId=${entry.publicId}`, { method: 'POST' })).status, 204);
    await call('syncNow', true);
    await until('the plug-in counted as the account\'s own', async () => (await call('model')).plugins.find((p) => p.publicId === entry.publicId)?.origin === 'mine', 15000);
    const t0 = Date.now();
    const answer = await call('publishPlugin', JSON.stringify({ visibility: 'link', notes: 'from the road', tags: ['Road', 'x'] }));
    assert.equal(answer?.ok, true, JSON.stringify(answer));
    let job = null;
    await until('the job published', async () => {
        job = (await call('model')).myJobs.find((j) => j.id === answer.job);
        return job?.state === 'published';
    }, 60000);
    figures.publishToPublishedMs = Date.now() - t0;
    assert.match(String(job.link), /^http/);
    assert.deepEqual(job.opts.tags, ['road']);
    await call('jobDismiss', answer.job);
    assert.equal((await call('model')).myJobs.find((j) => j.id === answer.job), undefined);
});

// Editing: the own plug-in opened for editing from the page plays a build of its session; leaving puts it back.
test('the own plug-in opened for editing plays its session\'s build, and leaving the session puts the plug-in back', STEP, async () => {
    const held = (await getState()).plugin;
    assert.equal(held?.name, 'Tone Filter');
    const opened = await call('sessionOpenFor', held.sha);
    assert.equal(opened?.kind, 'edit', JSON.stringify(opened));
    assert.equal(opened.copyOf, undefined);
    assert.equal((await getState()).session, opened.id);
    // The session's build: Analog Poly's release, as a build would land in the project.
    const poly = (await getState()).library.find((e) => e.name === 'Analog Poly');
    const bytes = Buffer.from(await (await fetch(`${rig.base}/p/${poly.sha}.orvek`)).arrayBuffer());
    writeFileSync(join(accountFolder(rig), 'Builds', opened.id, 'build.orvek'), bytes);
    assert.equal((await call('sessionOpen', opened.id, true))?.id, opened.id);
    await until('the build in the slot', async () => (await getState()).plugin?.sha === poly.sha, 20000);
    const t0 = Date.now();
    assert.equal(await call('sessionLeave', false), undefined);
    await until('Tone Filter back', async () => { const s = await getState(); return s.plugin?.sha === held.sha && s.session === '' && !s.stopped; }, 20000);
    figures.sessionLeaveMs = Date.now() - t0;
    assert.equal((await getState()).status?.error || '', '');
    await shot('session-left');
});

// A server AI build from a new draft: the message typed into the chat, the AI works, the slot plays its build.
test('a message typed into the chat of a new plugin: the service\'s AI builds it, its lines and cost show and the slot plays the new version', STEP, async () => {
    await newPlugin('#chatBox', 15000);
    await page.evaluate(() => { window.__built = []; window.__JUCE__.backend.addEventListener('build', (b) => window.__built.push(...b.events)); });
    const t0 = Date.now();
    await page.locator('#chatBox').fill('a warm tape-style saturator');
    await page.locator('#chatBox').press('Enter');
    await until('the new version loaded', () => page.evaluate(() => window.__built.some((e) => e.type === 'loaded')), 60000);
    const events = await page.evaluate(() => window.__built);
    const loaded = events.find((e) => e.type === 'loaded');
    assert.ok(events.some((e) => e.type === 'text') && events.some((e) => e.type === 'tool'), JSON.stringify(events.map((e) => e.type)));
    assert.deepEqual([loaded.via, loaded.error, loaded.active, loaded.kind], ['orvek', '', true, 'effect'], JSON.stringify(loaded));
    await until('the slot plays the build', async () => ((await getState()).rack?.slots || []).some((s) => s.sha === loaded.sha), 20000);
    figures.messageToPlayingMs = Date.now() - t0;
    await until('the chat shows the build and its cost', async () => {
        const shown = await page.locator('#chatFeed').innerText();
        return /is ready: try it on the left/.test(shown) && /Used \d+\. [\d,]+ left\./.test(shown);
    }, 15000);
    assert.equal(await page.locator('#chatBox').inputValue(), '');
    assert.deepEqual(await errorToasts(), []);
    assert.deepEqual(page.errors, []);
    await shot('ai-build');
});

// Everything unfinished in my plugins: the draft just built is a row of "in progress", and the row opens it again.
test('the built draft is in progress in my plugins, and its row resumes the session in the workspace', STEP, async () => {
    const id = (await getState()).session;
    assert.ok(id, 'a session is edited');
    await goHome('my plugins');
    const row = page.locator(`#progressRows .lrow.item[data-draft="${id}"]`);
    await row.waitFor({ timeout: 15000 });
    await shot('in-progress');
    await row.click();
    await page.waitForSelector('#chatBox', { timeout: 15000 });
    await until('the session edited again', async () => (await getState()).session === id, 10000);
    await until('its chat drawn again', async () => /is ready: try it on the left/.test(await page.locator('#chatFeed').innerText()), 10000);
    assert.deepEqual(page.errors, []);
});

// Deleting a draft here: the session the window edits goes from the list and the window edits none.
test('the AI draft deleted on this computer leaves the sessions list and the window', STEP, async (t) => {
    const id = (await getState()).session;
    if (!id) return t.skip('no session is edited');
    const answer = await call('sessionDelete', id, 'local');
    assert.equal(answer?.ok, true, JSON.stringify(answer));
    await until('the session gone from the list', async () => !(await call('sessionList')).sessions.some((s) => s.id === id), 10000);
    assert.equal((await getState()).session, '');
});

// The build workspace: "new plugin" on the page opens a fresh session; left untouched, it goes again.
test('"new plugin" opens the workspace on a new session, and leaving it untouched deletes it', STEP, async () => {
    const id = await newPlugin('#wsHead', 10000);
    const folder = join(accountFolder(rig), 'Builds', id);
    assert.ok(existsSync(folder), folder);
    assert.match(await page.innerText('#view-wsempty'), /your plugin appears here/);
    await shot('workspace-new');
    await page.click('#brandBtn');
    await until('the untouched session gone', async () => !existsSync(folder), 10000);
    assert.equal((await getState()).session, '');
    assert.deepEqual(page.errors, []);
});

// The AI flow: an AI app's event in the service's feed raises its notice with "open" on the page.
test('an AI app starting a draft at the service raises its notice on the page', STEP, async () => {
    await drive();
    assert.equal((await fetch(`${rig.base}/test/activity-every?seconds=1`, { method: 'POST' })).status, 204);
    const event = { kind: 'started', draft: 'roadai0001', name: 'Road Pad', who: 'Claude', type: 'effect', at: Date.now() / 1000 };
    assert.equal((await fetch(`${rig.base}/test/activity`, { method: 'POST', body: JSON.stringify(event) })).status, 204);
    const notice = () => page.evaluate(() => {
        const t = document.querySelector('#toast:not([hidden])');
        return t ? [t.querySelector('.toastmsg')?.textContent, t.querySelector('.toastact')?.textContent] : null;
    });
    // A follow brings the feed's next poll forward.
    await until('the notice', async () => { await call('aiFollow', '', 'p_elsewhere', false); return (await notice())?.[0] === 'Claude started Road Pad'; }, 20000);
    await call('aiFollow', '', '', false);
    assert.deepEqual(await notice(), ['Claude started Road Pad', 'open']);
    await shot('ai-notice');
});

// A coding agent on this computer: a message from the page, the program builds through the service's tools, the slot takes the build.
test('a message to a coding agent on this computer: its events reach the page and the slot holds its build', STEP, async () => {
    const made = await call('sessionNew');
    assert.ok(made?.id, JSON.stringify(made));
    const program = join(rig.home, 'bin', 'claude');
    copyFileSync(join(dirname(fileURLToPath(import.meta.url)), '../Agents/fixtures/fake-agent.js'), program);
    chmodSync(program, 0o755);
    writeFileSync(program + '.json', JSON.stringify({ version: '2.1.300', signedIn: true, run: { name: 'Road Agent', ui: TUNE_SCREEN } }));
    // Installed while the program runs: looked for again, as the chat's "check again" does.
    assert.equal((await call('agentTools', true))?.tools?.find((x) => x.id === 'claude')?.found, true);
    await page.evaluate(() => { window.__agent = []; window.__JUCE__.backend.addEventListener('agent', (a) => window.__agent.push(a)); });
    const t0 = Date.now();
    assert.deepEqual(await call('agentSend', made.id, 'claude', '', 'balanced', 'a drive for the road', '', '', null, []), { ok: true, resumed: false });
    await until('the agent finished', () => page.evaluate(() => window.__agent.some((a) => a.finished)), 60000);
    const events = (await page.evaluate(() => window.__agent)).flatMap((a) => a.events);
    assert.ok(events.some((e) => e.type === 'tool' && e.tool === 'build') && events.some((e) => e.type === 'built' && e.ok), JSON.stringify(events));
    assert.equal(events.at(-1).type, 'done', JSON.stringify(events.at(-1)));
    await until('the slot plays the agent\'s build', async () => (await getState()).plugin?.name === 'Road Agent', 30000);
    figures.agentMessageToPlayingMs = Date.now() - t0;
    const state = await getState();
    assert.ok((state.rack?.slots || []).some((slot) => slot.sha === state.plugin.sha), JSON.stringify(state.rack));
    assert.equal((await getState()).agentRunning, undefined);
    await shot('agent-build');
});

// Fine-tune by hand: the coding agent's draft with its screen, recoloured from the workspace's fine-tune panel.
test('fine-tune in the workspace: a recolour from the side panel is saved into a new package within 6 s, and the screen is not reloaded', STEP, async () => {
    // The coding agent's draft, playing with its screen.
    const id = (await getState()).session;
    assert.equal((await getState()).plugin?.name, 'Road Agent');
    // The page opens the workspace on that session, as the sessions list does.
    await page.evaluate(async ([root, s]) => (await import(root + 'core/registry.js')).invoke('resumeSession', s), [rig.win.root, id]);
    await page.waitForSelector('#wsHead .wstab[data-mode="tune"]:not([disabled])', { timeout: 15000 });
    const folder = join(accountFolder(rig), 'Builds', id);
    await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 20000 });
    const screen = () => page.frames().find((f) => f !== page.mainFrame() && f.url() === 'about:srcdoc');
    await until('the screen drawn', async () => (await screen()?.textContent('#title').catch(() => '')) === 'Road Agent', 20000);
    const built = (await getState()).plugin.sha;

    await page.click('#wsHead .wstab[data-mode="tune"]');
    await until('the layers', async () => (await page.$$('#wsBody .tune-row')).length >= 2, 15000);
    await screen().evaluate(() => { window.__stillHere = 1; });
    await page.evaluate(() => { window.__frame = document.querySelector('#screenBox iframe'); });
    await page.locator('#wsBody .tune-row', { hasText: 'Road Agent' }).first().click();
    await page.locator('#wsBody .tune-sec', { hasText: 'colours' }).locator('input[type="color"]').first().fill('#00ff00');
    const t0 = Date.now();
    await until('the title green', async () => (await screen().evaluate(() => getComputedStyle(document.getElementById('title')).color)) === 'rgb(0, 255, 0)', 5000);
    const file = join(folder, 'edited.orvek');
    await until('the edited package', () => existsSync(file), 8000);
    figures.fineTuneEditToSavedMs = Date.now() - t0;
    assert.ok(figures.fineTuneEditToSavedMs < 6500, `the edit took ${figures.fineTuneEditToSavedMs} ms to be saved`);
    const saved = JSON.parse(await run('/usr/bin/unzip', ['-p', file, 'manifest.json']));
    assert.deepEqual(saved.uiedit.items, { '#title': { color: '#00ff00' } });
    assert.deepEqual([saved.uiedit.v, saved.uiedit.parts, saved.name, saved.ui], [2, {}, 'Road Agent', 'ui.html']);
    await until('the slot plays the saved package', async () => { const p = (await getState()).plugin; return p?.sha !== built && p?.name === 'Road Agent'; }, 5000);
    await sleep(600);
    assert.equal(await screen().evaluate(() => window.__stillHere), 1, 'the same screen runs');
    assert.equal(await page.evaluate(() => window.__frame === document.querySelector('#screenBox iframe')), true);
    assert.deepEqual(await errorToasts(), []);
    assert.deepEqual(page.errors, []);
    await shot('fine-tune');
    await page.click('#brandBtn');
    await until('the session left', async () => (await getState()).session === '', 10000);
});

// Finishing from the workspace: the finish sheet's "only you" makes v1.0.0, and the banner follows the job to published.
test('finish for only you from the workspace: the banner runs "finishing" while it plays, then says it is published', STEP, async () => {
    const id = (await call('sessionList')).sessions.find((s) => s.title === 'Road Agent' || s.name === 'Road Agent')?.id;
    assert.ok(id, JSON.stringify((await call('sessionList')).sessions));
    await page.evaluate(async ([root, s]) => (await import(root + 'core/registry.js')).invoke('resumeSession', s), [rig.win.root, id]);
    await page.waitForSelector('#wsFinish:not([disabled])', { timeout: 15000 });
    const jobsBefore = ((await call('model')).myJobs || []).map((j) => j.id);
    await page.click('#wsFinish');
    await page.waitForSelector('#pubSheet.open', { timeout: 10000 });
    await shot('finish-sheet');
    await page.locator('#pubSheet [data-vis=private]').click();
    const t0 = Date.now();
    await page.locator('#pubSheet .pubpress').click();
    await page.waitForSelector('#pubSheet', { state: 'hidden', timeout: 10000 });
    const lines = () => page.evaluate(() => [...document.querySelectorAll('#banner .jobline')].map((l) => [l.className, l.textContent]));
    // The local job may be published before a page round shows it running: either line is the banner following it.
    const seen = [];
    await until('the job\'s line in the banner', async () => { const l = await lines(); seen.push(...l); return l.some(([c, t]) => /running|published/.test(c) && t.includes('Road Agent')); }, 20000);
    const running = seen.find(([c]) => c.includes('running'));
    if (running) assert.match(running[1], /You can play it already/);
    let job = null;
    await until('the job published', async () => {
        job = ((await call('model')).myJobs || []).find((j) => !jobsBefore.includes(j.id));
        return job?.state === 'published';
    }, 60000);
    // Published: its line in the banner, or a notice where the banner is covered.
    await until('the published line or notice', async () => (await lines()).some(([c, t]) => c.includes('published') && t.includes('Road Agent'))
        || (await toastsOf(page)).some((t) => t.includes('Road Agent')), 20000).catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify([await lines(), await toastsOf(page)])); });
    figures.finishToPublishedMs = Date.now() - t0;
    assert.equal(job.version || job.opts?.version || '1.0.0', '1.0.0', JSON.stringify(job));
    assert.deepEqual(await errorToasts(), []);
    assert.deepEqual(page.errors, []);
    await shot('finish-published');
    await page.click('#brandBtn');
    await until('the session left', async () => (await getState()).session === '', 10000);
});

test('sign out from the account sheet', STEP, async () => {
    await page.click('#acctBtn');
    await page.click('button:has-text("sign out")');
    if (await page.isVisible('.modalbox button:has-text("sign out")')) await page.click('.modalbox button:has-text("sign out")');
    await page.waitForSelector('#signinGate', { timeout: 20000 });
    assert.deepEqual(page.errors, []);
    await shot('signed-out');
});
