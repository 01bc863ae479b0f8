// The page's browser tests against the real page host: drives the host program
// (Tests/Editor/fixtures/PageHostRun.cpp, named by ORVEK_PAGE_HOST_PROGRAM) with the face of
// fakehost.mjs (url, setConfig, emit, calls, storage, close).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The host program, spoken to one JSON line at a time; env replaces its environment when given.
export function startProgram({ env } = {}) {
    const program = process.env.ORVEK_PAGE_HOST_PROGRAM;
    if (!program) throw new Error('ORVEK_PAGE_HOST_PROGRAM names the page host program');
    const folder = mkdtempSync(join(tmpdir(), 'orvek-page-host-'));
    const child = spawn(program, [join(folder, 'page-storage.json')], { stdio: ['pipe', 'pipe', 'inherit'], ...(env ? { env } : {}) });
    const exited = new Promise((r) => child.on('exit', r));
    const waiting = new Map();
    let next = 1;
    createInterface({ input: child.stdout }).on('line', (line) => {
        let m;
        try { m = JSON.parse(line); } catch { return; }
        const done = waiting.get(m.id);
        if (done) { waiting.delete(m.id); done(m); }
    });
    const ask = (request) => new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ ...request, id }) + '\n', (e) => { if (e) reject(e); });
    });
    const close = async () => {
        await ask({ op: 'quit' });
        child.stdin.end();
        await exited;
        rmSync(folder, { recursive: true, force: true });
    };
    return { ask, close };
}

export async function startHost() {
    const { ask, close } = startProgram();
    // Windows are made ahead, so that setConfig can answer at once as the tests expect.
    const spare = [];
    const more = () => ask({ op: 'window' }).then((w) => spare.push(w));
    await Promise.all([more(), more(), more()]);
    let current = null;
    let withKey = true;
    const rootOf = (page) => /^\/w\/[0-9a-f]{32}\//.exec(new URL(page.url()).pathname)?.[0] ?? '';
    // Calls still on their way to the host (their receipt not back yet).
    async function drained(page) {
        const root = rootOf(page);
        for (let i = 0; i < 250; i++) {
            const n = await page.evaluate(async (r) => (await import(r + 'juce/index.js')).callsInFlight(), root);
            if (n === 0) return;
            await new Promise((r) => setTimeout(r, 10));
        }
    }
    return {
        get url() { return withKey ? current.url : current.url.replace(/#.*$/, ''); },
        setConfig({ state, model = null, answers = {}, withKey: keyed = true, names = null, storage = null, webItems = null } = {}) {
            if (!spare.length) throw new Error('no window made ahead');
            current = spare.shift();
            withKey = keyed;
            ask({ op: 'config', root: current.root, config: { state, model, answers, names, storage: { ...webItems, ...storage } } });
            more();
        },
        async emit(page, name, payload) {
            // The page has taken the event once a listener added after its own has seen it.
            const before = await page.evaluate((n) => {
                const seen = window.__hostSeen = window.__hostSeen || {};
                if (!(n in seen)) { seen[n] = 0; window.__JUCE__.backend.addEventListener(n, () => { seen[n]++; }); }
                return seen[n];
            }, name);
            await ask({ op: 'emit', root: rootOf(page), name, payload });
            await page.waitForFunction(([n, b]) => window.__hostSeen[n] > b, [name, before], { timeout: 5000 });
        },
        async calls(page, name) {
            await drained(page);
            const { calls } = await ask({ op: 'calls', root: rootOf(page) });
            return calls.filter((c) => !name || c.name === name).sort((a, b) => a.t - b.t);
        },
        async storage() { return (await ask({ op: 'storage' })).items; },
        close,
    };
}
