// Another process on the computer crowds the page server (1,000 idle connections, 200 that stop halfway
// through a request head, and new ones as the server closes them) while the window's page keeps working.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { startProgram } from '../realhost.mjs';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
let browser, program, win, crowd;

const crowdScript = `
const net = require('node:net');
const [port, seconds] = process.argv.slice(1).map(Number);
let made = 0, stopping = false;
function one(half) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.on('connect', () => {
        if (half) s.write('GET /w/' + '0'.repeat(32) + '/ HTTP/1.1\\r\\nHost: 127.0.0.1:' + port + '\\r\\nX-');
        if (++made === 1200) process.stdout.write('ready\\n');
    });
    s.on('close', () => { if (!stopping) setTimeout(() => one(half), 100); });
}
for (let i = 0; i < 1200; i++) one(i >= 1000);
setTimeout(() => { stopping = true; process.exit(0); }, seconds * 1000);
`;

before(async () => {
    program = startProgram();
    win = await program.ask({ op: 'bridgeWindow' });
    const port = new URL(win.url).port;
    crowd = spawn(process.execPath, ['-e', crowdScript, port, '60'], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve) => crowd.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); }));
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
});
after(async () => { crowd?.kill('SIGKILL'); await browser?.close(); await program?.close(); });

test('with another process crowding the server, the page loads and its calls answer', async () => {
    const page = await (await browser.newContext()).newPage();
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
    const times = await page.evaluate(async ([root, key]) => {
        const { getNativeFunction } = await import(root + 'juce/index.js');
        const getState = getNativeFunction('getState');
        const out = [];
        for (let i = 0; i < 40; i++) {
            const start = performance.now();
            const state = await Promise.race([getState(key), new Promise((r) => setTimeout(() => r(null), 3000))]);
            out.push(state && state.bridge ? performance.now() - start : -1);
        }
        return out;
    }, [win.root, win.key]);
    assert.ok(times.every((t) => t >= 0), 'every call answered: ' + JSON.stringify(times));
    await page.context().close();
    // The window's page loaded again: new connections and a new event stream.
    const again = await (await browser.newContext()).newPage();
    await again.goto(win.url);
    await again.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
    await again.context().close();
});
