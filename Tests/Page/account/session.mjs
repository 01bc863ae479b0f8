// What the account tests share: the page of a bridge window in headless Chromium with its notices
// recorded, native calls with the window's key, and waits for a condition.
import { chromium } from 'playwright-core';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';

export async function openWindowPage(win, viewport, readyMs = 15000) {
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
    const page = await (await browser.newContext({ viewport })).newPage();
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: readyMs });
    await recordToasts(page);
    return { browser, page };
}

// Every toast the page shows from now on, in order (toastsOf reads them).
export const recordToasts = (page) => page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
        const text = document.querySelector('#toast:not([hidden]) .toastmsg')?.textContent;
        if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
});

// A native call from the page with the window's key.
export const nativeCall = (page, win, name, ...args) => page.evaluate(async ([root, n, k, a]) => {
    const { getNativeFunction } = await import(root + 'juce/index.js');
    return getNativeFunction(n)(k, ...a);
}, [win.root, name, win.key, args]);

export const toastsOf = (page) => page.evaluate(() => window.__toasts);

export async function until(what, check, ms = 15000) {
    for (const end = Date.now() + ms; Date.now() < end;) {
        if (await check()) return;
        await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('timed out waiting for ' + what);
}

// Drags count short mono WAVs ("Hit 0.wav", ...) over the point of the page, waits until the page has
// heard "assetDrag" when it records events in window.__heard (else 300 ms), and drops them there, as
// the window's web view hands a drop from the desktop to the page. The i-th file holds 441 + i frames.
export const dropWavs = (page, x, y, count) => page.evaluate(async ([px, py, n]) => {
    const data = new DataTransfer();
    for (let i = 0; i < n; i++) {
        const frames = 441 + i;
        const v = new DataView(new ArrayBuffer(44 + 2 * frames));
        const text = (at, s) => { for (let k = 0; k < s.length; k++) v.setUint8(at + k, s.charCodeAt(k)); };
        text(0, 'RIFF'); v.setUint32(4, 36 + 2 * frames, true); text(8, 'WAVE'); text(12, 'fmt ');
        v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 44100, true);
        v.setUint32(28, 88200, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, 2 * frames, true);
        for (let k = 0; k < frames; k++) v.setInt16(44 + 2 * k, Math.round(4000 * Math.sin(k * (0.01 + i * 0.003))), true);
        data.items.add(new File([v.buffer], `Hit ${i}.wav`, { type: 'audio/wav' }));
    }
    const at = (kind) => (document.elementFromPoint(px, py) || document.body)
        .dispatchEvent(new DragEvent(kind, { bubbles: true, cancelable: true, composed: true, clientX: px, clientY: py, dataTransfer: data }));
    at('dragenter');
    at('dragover');
    const heard = () => (window.__heard ? window.__heard.some((e) => e.name === 'assetDrag') : false);
    for (let i = 0; i < (window.__heard ? 200 : 30) && !heard(); i++) await new Promise((r) => setTimeout(r, 10));
    at('drop');
}, [x, y, count]);

// The page host program with HOME a new temporary folder (no XDG data or config folder of this machine)
// and its window's page open: {home, program, win, browser, page, close}. setUp(program) runs before the
// window is made; close ends both and removes the folder, also when the start failed half-way.
export async function windowInHome(prefix, setUp = async () => {}) {
    const home = mkdtempSync(join(tmpdir(), prefix));
    const env = { ...process.env, HOME: home };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    return openedAtHome(home, startProgram({ env }), async (program) => {
        await setUp(program);
        const win = await program.ask({ op: 'bridgeWindow' });
        return { win, ...(await openWindowPage(win)) };
    });
}

// make(program) opens the window's page ({win, browser, page, ...}); the answer adds {home, program,
// close}. close ends both and removes the folder, also when make failed half-way.
async function openedAtHome(home, program, make) {
    let browser;
    const close = async () => {
        await browser?.close();
        await program.close();
        rmSync(home, { recursive: true, force: true });
    };
    try {
        const made = await make(program);
        browser = made.browser;
        return { home, program, close, ...made };
    } catch (e) {
        await close();
        throw e;
    }
}

// The page host program in a home of its own under a new temporary folder, with an xdg-open that opens
// nothing (the sign-in's browser) and no XDG_ folders of this machine: {program, home}.
export function startProgramAtHome(prefix) {
    const home = mkdtempSync(join(tmpdir(), prefix));
    const bin = join(home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_')));
    return { home, program: startProgram({ env: { ...env, HOME: join(home, 'home'), PATH: `${bin}:${process.env.PATH}` } }) };
}

// The page host program at a home of its own with its window's page open and signed in from the gate:
// {home, program, win, browser, page, base, close}. setUp(program) runs before the window is made (with the
// bridgeWindow options of window); the page's errors go to errors.
export async function signedInWindow(prefix, { setUp = async () => {}, window = {}, errors = [] } = {}) {
    const { home, program } = startProgramAtHome(prefix);
    return openedAtHome(home, program, async () => {
        const { base } = await program.ask({ op: 'service' });
        await setUp(program);
        const win = await program.ask({ op: 'bridgeWindow', ...window });
        const { browser, page } = await openWindowPage(win, { width: 1100, height: 720 });
        page.on('pageerror', (e) => errors.push(e.message));
        try {
            await signInFromGate(program, page);
        } catch (e) {
            await browser.close();
            throw e;
        }
        return { win, browser, page, base };
    });
}

// Signs the window's page in from its gate, the sign-in approved at the local service.
export async function signInFromGate(program, page) {
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('#signinGate .gatecode', { timeout: 20000 });
    if (!(await program.ask({ op: 'approve' })).done) throw new Error('the sign-in was not approved');
    await page.waitForSelector('#signinGate', { state: 'detached', timeout: 20000 });
}
