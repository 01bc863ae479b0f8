// The assembled program's surroundings for the main-road test: a private HOME, a JACK server with its
// dummy driver under a name of its own, the local service with a release key made for this run, the
// program itself (the test build, whose switches hand the test its window's page address and trust
// that key), recordings of its JACK outputs measured with sox, and screenshots of the display.
// Every process started here runs in a process group of its own and is ended with it.
import { spawn, spawnSync, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { generateKeyPairSync } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, openSync, closeSync, statSync } from 'node:fs';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, check, ms = 15000) {
    for (const end = Date.now() + ms; Date.now() < end;) {
        if (await check()) return;
        await sleep(50);
    }
    throw new Error('timed out waiting for ' + what);
}

// A tool run to its end within a time; answers its output, throws with it on failure.
export function run(file, args, { env = process.env, timeout = 30000 } = {}) {
    return new Promise((resolve, reject) => {
        execFile(file, args, { env, timeout, maxBuffer: 64 << 20, encoding: 'utf8' }, (error, stdout, stderr) => {
            if (error) reject(new Error(`${file} ${args.join(' ')}: ${error.message}\n${stderr}`));
            else resolve(stdout + stderr);
        });
    });
}

const groups = new Map();  // process group id → its leader
// A process in a group of its own (its children go with it), output to a log file.
function start(file, args, { env, log, stdin = 'ignore', stdout = null }) {
    const out = log ? openSync(log, 'a') : 'ignore';
    const child = spawn(file, args, { env, detached: true, stdio: [stdin, stdout || out, out] });
    if (log) closeSync(out);
    groups.set(child.pid, child);
    child.exited = new Promise((r) => child.on('exit', (code, signal) => { groups.delete(child.pid); r({ code, signal }); }));
    return child;
}
function endGroup(pid, signal = 'SIGKILL') { try { process.kill(-pid, signal); } catch { /* gone */ } }
// Asks every group to end (SIGTERM: jackd then takes its server out of JACK's shared registry, which
// a killed one would fill), waits up to five seconds, and kills what is left.
export async function endAll() {
    const left = [...groups.values()];
    for (const child of left) endGroup(child.pid, 'SIGTERM');
    await Promise.race([Promise.all(left.map((c) => c.exited)), sleep(5000)]);
    for (const pid of groups.keys()) endGroup(pid);
    groups.clear();
}
process.on('exit', () => { for (const pid of groups.keys()) endGroup(pid, 'SIGTERM'); });
for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => { endAll().finally(() => process.exit(143)); });

// JACK keeps its servers in a registry of eight in /dev/shm that a killed server never leaves, and
// reclaims an entry only for a server of the same name: every run takes a name of this one pool, so
// what a killed run left is taken back by the next.
export const jackNames = Array.from({ length: 8 }, (_, i) => 'orvek-jack-' + i);

// A registry full of servers that no longer run (left by other names) is removed; JACK makes a new one.
// Only while no jackd runs at all, so no live server loses its entry.
function clearStaleJackRegistry() {
    // pgrep answers 1 when nothing matches; anything else (one runs, or no pgrep) leaves the registry.
    if (spawnSync('pgrep', ['-x', 'jackd']).status !== 1) return false;
    rmSync('/dev/shm/jack-shm-registry', { force: true });
    return true;
}

export class Rig {
    constructor() {
        this.program = process.env.ORVEK_PROGRAM;
        this.service = process.env.ORVEK_LOCAL_SERVICE;
        if (!this.program || !this.service) throw new Error('ORVEK_PROGRAM and ORVEK_LOCAL_SERVICE name the built program and local service');
        // A short HOME, so the instance socket lies in the app-data folder.
        this.home = mkdtempSync('/tmp/orvek-road-');
        this.logs = join(this.home, 'logs');
        this.shots = process.env.ORVEK_ROAD_SHOTS || join(this.home, 'shots');
        mkdirSync(this.logs);
        mkdirSync(this.shots, { recursive: true });
        this.opened = join(this.home, 'opened.txt');
        this.address = join(this.home, 'page-address.txt');
        const bin = join(this.home, 'bin');
        mkdirSync(bin);
        // The browser opener records what the program asks it to open.
        writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.opened}'\n`, { mode: 0o755 });
        this.jackName = jackNames[0];
        const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_') && k !== 'WAYLAND_DISPLAY'));
        this.env = { ...env, HOME: this.home, PATH: `${bin}:${process.env.PATH}`, JACK_DEFAULT_SERVER: this.jackName, JACK_NO_AUDIO_RESERVATION: '1' };
        this.starts = 0;
    }

    // A server under the first free name of the shared pool (see jackNames).
    async startJack() {
        for (let round = 0; round < 2; round++) {
            for (const name of jackNames) {
                const started = Date.now() - 20;
                const jack = start('/usr/bin/jackd', ['-n', name, '--no-realtime', '-d', 'dummy', '-r', '48000', '-p', '256'],
                    { env: this.env, log: join(this.logs, 'jackd.log') });
                let ended = false;
                jack.exited.then(() => { ended = true; });
                const socket = `/dev/shm/jack_${name}_${process.getuid()}_0`;
                await until('the JACK server', () => ended || (existsSync(socket) && statSync(socket).mtimeMs >= started), 20000);
                // A name in use ends jackd at once; the socket seen may be the other server's.
                if (!ended) await sleep(500);
                if (!ended) {
                    this.jack = jack;
                    this.jackName = name;
                    this.env.JACK_DEFAULT_SERVER = name;
                    return;
                }
            }
            if (!clearStaleJackRegistry()) break;
        }
        throw new Error('no JACK server could start: ' + readFileSync(join(this.logs, 'jackd.log'), 'utf8').slice(-400));
    }

    // The local service with a release key of this run; the program trusts it and uses the service.
    // extra: more of the service's switches.
    async startService(extra = []) {
        const { privateKey, publicKey } = generateKeyPairSync('ed25519');
        const keyFile = join(this.home, 'release-key.pem');
        writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
        this.releaseKeys = 'local:' + publicKey.export({ type: 'spki', format: 'der' }).subarray(-32).toString('base64url');
        this.serviceProcess = start(this.service, ['--data', join(this.home, 'service'), '--release-key', keyFile, '--key-id', 'local', ...extra],
            { env: this.env, log: join(this.logs, 'service.log'), stdin: 'pipe', stdout: 'pipe' });
        const port = await new Promise((resolve, reject) => {
            const lines = createInterface({ input: this.serviceProcess.stdout });
            lines.once('line', (l) => resolve(Number(l)));
            this.serviceProcess.exited.then(() => reject(new Error('the local service ended')));
        });
        this.base = `http://127.0.0.1:${port}`;
        // The app-wide setting that points the program at this service.
        const app = join(this.home, '.local/share/orvek');
        mkdirSync(app, { recursive: true, mode: 0o700 });
        writeFileSync(join(app, 'settings.json'), JSON.stringify({ marketplace: this.base }), { mode: 0o600 });
    }

    // Starts the program (the first start of a run, or a later one that hands its arguments over).
    launch(args = [], name = 'program') {
        const log = join(this.logs, `${name}-${++this.starts}.log`);
        const env = { ...this.env, ORVEK_TEST_PAGE_ADDRESS_FILE: this.address, ORVEK_TEST_RELEASE_KEYS: this.releaseKeys,
                      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=0` };
        const child = start(this.program, args, { env, log });
        child.log = log;
        return child;
    }

    async startProgram() {
        rmSync(this.address, { force: true });
        this.running = this.launch();
        await until('the window\'s page address', () => existsSync(this.address), 120000);
        const url = readFileSync(this.address, 'utf8').trim();
        const u = new URL(url);
        this.win = { url, root: u.pathname, key: new URLSearchParams(u.hash.slice(1)).get('k') || u.hash.replace(/^#k=/, '') };
        return this.win;
    }

    // Asks the program to end as a desktop does (SIGTERM), and waits for it.
    async quitProgram() {
        const p = this.running;
        this.running = null;
        process.kill(p.pid, 'SIGTERM');
        const ended = await Promise.race([p.exited, sleep(60000).then(() => null)]);
        if (!ended) { endGroup(p.pid); throw new Error('the program did not end within 60 s'); }
        endGroup(p.pid);  // its helpers, if any were left
        return ended;
    }

    openedUrls() { return existsSync(this.opened) ? readFileSync(this.opened, 'utf8').split('\n').filter(Boolean) : []; }
    jackTool(tool, args, timeout = 30000) { return run('/usr/bin/' + tool, args, { env: this.env, timeout }); }

    // jack_lsp's list; asked again when it fails to reach a busy server.
    async portList() {
        for (let i = 0; ; i++) {
            try { return await this.jackTool('jack_lsp', []); } catch (e) { if (i >= 2) throw e; await sleep(500); }
        }
    }

    // The program's JACK ports ("client:out_1"), found as the ports of the client that is neither
    // the server's own nor one of ours.
    async programPorts(kind = 'out') {
        const ports = (await this.portList()).split('\n').map((l) => l.trim());
        return ports.filter((p) => p && !/^(system|jack_rec|jackplay):/.test(p) && new RegExp(`:${kind}_\\d+$`).test(p)).sort();
    }

    // Records the program's outputs for the given seconds; answers sox's overall peak and RMS in dBFS.
    async recordOutput(seconds = 2, name = 'take') {
        const ports = (await this.programPorts('out')).slice(0, 2);
        if (ports.length === 0) throw new Error('the program has no JACK output ports:\n' + await this.jackTool('jack_lsp', []));
        const file = join(this.home, `${name}.wav`);
        rmSync(file, { force: true });
        await this.jackTool('jack_rec', ['-f', file, '-d', String(seconds), '-b', '16', ...ports], (seconds + 20) * 1000);
        return levels(file);
    }

    // Loops a 440 Hz tone (-12 dBFS) from sndfile-jackplay into the given JACK ports; answers the player.
    async playInto(ports, name = 'tone') {
        const file = join(this.home, `${name}.wav`);
        await run('/usr/bin/sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', file, 'synth', '10', 'sine', '440', 'vol', '0.25']);
        const player = start('/usr/bin/sndfile-jackplay', ['--loop=0', file], { env: this.env, log: join(this.logs, `${name}-player.log`) });
        await until('the player\'s JACK ports', async () => /^jackplay:out_2$/m.test(await this.portList()), 20000);
        for (const [i, port] of ports.entries()) await this.jackTool('jack_connect', [`jackplay:out_${i + 1}`, port]);
        return player;
    }

    async stopPlaying(player) {
        endGroup(player.pid, 'SIGTERM');
        await Promise.race([player.exited, sleep(5000)]);
        endGroup(player.pid);
    }

    // The whole display as a PNG; answers the file.
    async screenshot(name) {
        const file = join(this.shots, name + '.png');
        await run('/bin/sh', ['-c', `xwd -root -silent | convert xwd:- '${file}'`]);
        return file;
    }

    async close() {
        if (this.serviceProcess) this.serviceProcess.stdin.end();
        await endAll();
        if (!process.env.ORVEK_ROAD_KEEP) rmSync(this.home, { recursive: true, force: true });
    }
}

// sox's overall "Pk lev dB" and "RMS lev dB" of a recording.
export async function levels(file) {
    const text = await run('/usr/bin/sox', [file, '-n', 'stats']);
    const field = (name) => { const m = new RegExp(`^${name}\\s+(-?[\\d.]+|-inf)`, 'm').exec(text); return m ? (m[1] === '-inf' ? -Infinity : Number(m[1])) : NaN; };
    return { peak: field('Pk lev dB'), rms: field('RMS lev dB') };
}

// How many colours a region of a PNG has: a window's own fill before its page is one or two, a drawn
// page (text, edges, shading) many.
export async function colourCount(png, geometry) {
    return Number((await run('convert', [png, '-crop', geometry, '+repage', '-format', '%k', 'info:'])).trim()) || 0;
}

// The resident account's folder in the rig's HOME and the token it signed in with.
export function accountFolder(rig) {
    const accounts = join(rig.home, '.local/share/orvek/accounts');
    return join(accounts, readFileSync(join(accounts, 'resident'), 'utf8').trim());
}
export function accountToken(rig) { return JSON.parse(readFileSync(join(accountFolder(rig), 'auth.json'), 'utf8')).token; }

// sox's RMS in dBFS of a recording above a frequency (a high pass of that corner, applied twice).
export async function rmsAbove(file, hz) {
    const text = await run('/usr/bin/sox', [file, '-n', 'highpass', String(hz), 'highpass', String(hz), 'stats']);
    const m = /^RMS lev dB\s+(-?[\d.]+|-inf)/m.exec(text);
    return m ? (m[1] === '-inf' ? -Infinity : Number(m[1])) : NaN;
}

// Where a link shows inside a note of the page, in a region of a PNG (relative to it): the centre of
// the blue text in the rows that a wide band of one colour other than the page's paper fills (a
// notice such as a stopped screen's). Null when there is none.
export async function linkInNote(png, geometry) {
    const [w, h] = geometry.split('+')[0].split('x').map(Number);
    const raw = await new Promise((resolve, reject) => execFile('convert', [png, '-crop', geometry, '+repage', '-depth', '8', 'rgb:-'],
        { encoding: 'buffer', maxBuffer: 64 << 20, timeout: 30000 }, (error, stdout) => (error ? reject(error) : resolve(stdout))));
    const at = (x, y) => { const i = (y * w + x) * 3; return [raw[i], raw[i + 1], raw[i + 2]]; };
    const key = ([r, g, b]) => (r << 16) | (g << 8) | b;
    const paper = key(at(4, h - 4));
    let box = null;
    for (let y = 0; y < h; y++) {
        const counts = new Map();
        for (let x = 0; x < w; x += 2) { const k = key(at(x, y)); counts.set(k, (counts.get(k) || 0) + 1); }
        const [top, n] = [...counts.entries()].sort((a, b) => b[1] - a[1])[0];
        if (top === paper || n < w / 4) continue;
        for (let x = 0; x < w; x++) {
            const [r, g, b] = at(x, y);
            if (b - Math.max(r, g) < 60) continue;
            box = box ? { x0: Math.min(box.x0, x), x1: Math.max(box.x1, x), y0: Math.min(box.y0, y), y1: Math.max(box.y1, y) } : { x0: x, x1: x, y0: y, y1: y };
        }
    }
    return box && box.x1 - box.x0 > 10 ? { x: Math.round((box.x0 + box.x1) / 2), y: Math.round((box.y0 + box.y1) / 2) } : null;
}

// The level of a recording's first channel in windows of the given length: dBFS RMS of each (16 bit).
export function windowLevels(file, ms) {
    const wav = readFileSync(file);
    let at = 12, channels = 2, rate = 48000, data = null;
    while (at + 8 <= wav.length) {
        const id = wav.toString('latin1', at, at + 4), size = wav.readUInt32LE(at + 4);
        if (id === 'fmt ') { channels = wav.readUInt16LE(at + 10); rate = wav.readUInt32LE(at + 12); }
        if (id === 'data') { data = wav.subarray(at + 8, Math.min(wav.length, at + 8 + size)); break; }
        at += 8 + size + (size & 1);
    }
    if (!data) throw new Error('no sound in ' + file);
    const frames = Math.floor(data.length / (2 * channels)), per = Math.round(rate * ms / 1000), out = [];
    for (let start = 0; start + per <= frames; start += per) {
        let sum = 0;
        for (let i = start; i < start + per; i++) { const v = data.readInt16LE(2 * channels * i) / 32768; sum += v * v; }
        out.push(10 * Math.log10(sum / per + 1e-12));
    }
    return out;
}
