// Navigation to "ready" in headless Chromium for a new window on a screen update and on the built-in
// screen, through the real page host (Tests/Editor/fixtures/ScreenUpdateRun.cpp). Goals: an update
// under 350 ms, the built-in screen under 300 ms.
// The program must trust the test screen key: build it with the build setting
//   -DORVEK_SCREEN_KEYS="uitest:$(openssl pkey -in Tests/Support/fixtures/keys/screen-test-key.pem -pubout -outform DER | tail -c 32 | basenc --base64url -w0 | tr -d =)"
// (test builds trust it already). Run from the repository root:
//   node Bench/page/screen-updates.mjs <screen-update-run program> [loads=20]
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { median, pct } from './stats.mjs';

const program = process.argv[2];
const loads = Number(process.argv[3]) || 20;
const home = mkdtempSync(join(tmpdir(), 'orvek-screens-bench-'));
const env = { ...process.env, HOME: home };
delete env.XDG_DATA_HOME;
const child = spawn(program, ['Tests/Support/fixtures/keys/screen-test-key.pem'], { stdio: ['pipe', 'pipe', 'ignore'], env });
const waiting = new Map();
let next = 1;
createInterface({ input: child.stdout }).on('line', (line) => { const m = JSON.parse(line); waiting.get(m.id)?.(m); waiting.delete(m.id); });
const ask = (r) => new Promise((resolve) => { const id = next++; waiting.set(id, resolve); child.stdin.write(JSON.stringify({ ...r, id }) + '\n'); });

const folder = mkdtempSync(join(home, 'page-'));
writeFileSync(join(folder, 'app.css'), readFileSync('Resources/Page/app.css', 'utf8') + '\nbody, .gate { background: rgb(10, 120, 60) !important; }\n');
writeFileSync(join(folder, 'screen.json'), '{"ready": true}');
await ask({ op: 'offer', version: '0.3.0', folder });
const checked = (await ask({ op: 'check' })).result;
if (checked !== 'accepted') throw new Error('the check answered ' + checked);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
// fresh: a new window (a new root, nothing cached) for every load; else one window loaded again.
async function measure(safe, fresh) {
    await ask({ op: 'safe', on: safe });
    const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    const times = [];
    let win = null, page = null;
    for (let i = 0; i < loads + 2; i++) {
        if (fresh || !win) {
            if (win) await ask({ op: 'close', root: win.root });
            win = await ask({ op: 'window' });
            if ((win.version === '') !== safe) throw new Error('the window chose ' + (win.version || 'the built-in screen'));
            await page?.close();
            page = await context.newPage();
        }
        await page.goto(win.url.replace('#', '?load=' + i + '#'));
        await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
        const ready = await page.evaluate(() => (performance.getEntriesByName('orvek-ready')[0] || {}).startTime);
        if (i >= 2) times.push(ready);   // the first loads warm the server and the browser
    }
    await context.close();
    await ask({ op: 'close', root: win.root });
    return times;
}
const update = await measure(false, false);
const builtIn = await measure(true, false);
const updateFresh = await measure(false, true);
const builtInFresh = await measure(true, true);
const line = (name, t) => console.log(name.padEnd(32) + ' median ' + median(t).toFixed(1).padStart(7) + ' ms   p90 ' + pct(t, 0.9).toFixed(1).padStart(7) + ' ms');
line('update, window loaded again', update);
line('built-in, window loaded again', builtIn);
line('update, a new window', updateFresh);
line('built-in, a new window', builtInFresh);
await browser.close();
await ask({ op: 'quit' });
child.stdin.end();
rmSync(home, { recursive: true, force: true });
