// A plug-in's own screen: the stranger's ui.html in frame.html's sandboxed frames. Mounting and revealing
// it, the messages it may send and what they are answered with, the limits on each, its capabilities
// (pictures, a small store, file slots, drop areas) and the paper behind the page.
import { h, plainText } from '../../kit/dom.js';
import { state, bridge, editMark, isInstrumentType as isInstrument } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';
import { presetsForScreen, presetKnown } from '../../services/presets.js';

// The screen's colour and font helpers load with the first screen mounted, not with the page.
let parts = null;
let loading = null;
const loadParts = () => (loading ||= Promise.all([import('./screencolour.js'), import('./screenfonts.js')])
    .then(([colour, fonts]) => { parts = { ...colour, ...fonts }; return parts; }));
const withParts = (use) => (parts ? use(parts) : loadParts().then(use));

// The frame of the shown screen and everything that belongs to its mount.
const S = {
    frame: null, box: null, sha: '', id: '', html: '', wrapperWaits: false, gen: 0, revealed: false, ready: false, capsDone: false, initSent: false,
    relay: { transport: false, meters: false, notes: false },
    filesSent: null, areas: null, areasTicks: 0, areasSent: '', areasSentAt: 0,
};
// Counted for diagnosis.
export const screenCounts = { accepted: 0, dropped: 0, picks: 0, picksRefused: 0, dropsSent: 0, dropsRefused: 0, dropsRelayed: 0, storeRefused: 0 };
const colours = new Map();
let fonts = null;
let lastTransport = null, lastNotes = [];
let paperSent = null;

const selSlot = () => (state.rack ? Number(state.rack.sel) || 0 : 0);
const params = () => (state.plugin && Array.isArray(state.plugin.params) ? state.plugin.params.filter((x) => x && typeof x === 'object') : []);
const colourKey = (p) => String((p && p.manifest && p.manifest.id) || (p && p.sha) || '');

// The sha whose screen is about to run or runs: the hang watchdog blames it.
export const mountedScreenSha = () => (S.frame ? S.sha : '');
export const screenGeneration = () => S.gen;
export const mountedFrame = () => S.frame;

// The colour a plug-in's screen last painted its page with.
export function rememberedColour(p) { return colours.get(colourKey(p)) || ''; }
function remember(p, colour) {
    const k = colourKey(p);
    if (!k || !colour) return;
    colours.delete(k);
    colours.set(k, colour);
    while (colours.size > 64) colours.delete(colours.keys().next().value);
}

// ---------------------------------------------------------------------------------------------------
// Budgets

// Tokens per second with a burst: take(n) answers whether n fit.
export function bucket(perSecond, burst, now = () => Date.now()) {
    let tokens = burst, last = now();
    return {
        take(n = 1) {
            const t = now();
            tokens = Math.min(burst, tokens + (t - last) * perSecond / 1000);
            last = t;
            if (tokens < n) return false;
            tokens -= n;
            return true;
        },
    };
}
let budget = bucket(240, 400);

// The message budget: an object with a short type, at most 32768 characters as JSON, 240 a second in
// bursts of 400.
export function screenAllow(msg) {
    let ok = !!msg && typeof msg === 'object' && !Array.isArray(msg) && typeof msg.type === 'string' && msg.type.length <= 32;
    if (ok) { try { const t = JSON.stringify(msg); ok = typeof t === 'string' && t.length <= 32768; } catch { ok = false; } }
    if (ok) ok = budget.take(1);
    if (ok) screenCounts.accepted++; else screenCounts.dropped++;
    return ok;
}

// ---------------------------------------------------------------------------------------------------
// The html the wrapper loads

const NO_MENU = '<script>document.addEventListener("contextmenu",function(e){e.preventDefault()},true)</' + 'script>';
export function withEdits(html, edits, editSource = '') {
    let out = String(html || '');
    const head = /<head\b[^>]*>/i.exec(out) || /<html\b[^>]*>/i.exec(out) || /<!doctype[^>]*>/i.exec(out);
    out = head ? out.slice(0, head.index + head[0].length) + NO_MENU + out.slice(head.index + head[0].length) : NO_MENU + out;
    if (editSource) out = '<script>' + String(editSource).replace(/<\/script/gi, '<\\/script') + '</' + 'script><script>try{OrvekEdit.arm&&OrvekEdit.arm()}catch(e){}</' + 'script>' + out;
    if (edits && typeof edits === 'object' && Object.keys(edits).length) {
        const json = JSON.stringify(edits).replace(/</g, '\\u003c').replace(/\u2028|\u2029/g, ' ');
        const piece = '<script>try{OrvekEdit.install&&OrvekEdit.install(' + json + ')}catch(e){}</' + 'script>';
        const at = out.search(/<\/body>/i);
        out = at >= 0 ? out.slice(0, at) + piece + out.slice(at) : out + piece;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Mounting

// A new view: the old frame goes with everything pending for it.
export function dropScreen() {
    S.gen++;
    S.frame = null; S.box = null; S.sha = ''; S.html = ''; S.wrapperWaits = false; S.revealed = false; S.capsDone = false; S.initSent = false; S.ready = false;
    S.relay = { transport: false, meters: false, notes: false };
    S.filesSent = null; S.presetsSent = ''; S.areas = null; S.areasTicks = 0;
    window.dispatchEvent(new Event('orvek-screen-gone'));
    if (S.areasSent && S.areasSent !== '[]') sendAreas([], true);
}

// A wrapper loaded ahead for the next screen. Where the browser moves a frame without loading it
// again, it goes into the box at the next mount, which then skips the wrapper's load; elsewhere every
// mount loads its own.
const movable = typeof Element !== 'undefined' && typeof Element.prototype.moveBefore === 'function';
const spare = { frame: null, ready: false, timer: 0 };
const wrapperFrame = () => h('iframe', { class: 'screenframe', sandbox: 'allow-scripts', title: 'plugin screen', src: 'frame.html' });
// Out of sight, out of the tab order, for the spare and the retired frames.
function holder() {
    let hold = document.getElementById('screenSpare');
    if (!hold) {
        hold = h('div', { id: 'screenSpare', 'aria-hidden': 'true' });
        hold.inert = true;
        document.body.appendChild(hold);
    }
    return hold;
}
function prewarm(ms) {
    if (!movable || spare.frame || spare.timer) return;
    spare.timer = setTimeout(() => {
        spare.timer = 0;
        if (spare.frame || !document.body) return;
        spare.frame = wrapperFrame();
        spare.ready = false;
        holder().appendChild(spare.frame);
    }, ms);
}
// The spare, ready or still loading, moved into the box.
function takeSpare(box) {
    const f = spare.frame;
    if (!f || !f.isConnected) return null;
    spare.frame = null;
    try { box.moveBefore(f, null); } catch { f.remove(); return null; }
    return f.isConnected && f.contentWindow ? f : null;
}

// A replaced view goes at once. Tearing down a big screen's document takes a while: while another
// screen mounts, and where frames move without unloading, its frames wait out of sight, at their size
// (no new layout), their messages no longer heard, and go once that screen is shown (at most 2500 ms
// later, for a hidden window).
const retired = { frames: [], timer: 0 };
export function removeView(el) {
    if (movable && S.frame && el.isConnected) {
        for (const f of el.querySelectorAll('iframe.screenframe')) {
            const r = f.getBoundingClientRect();
            try {
                f.style.width = r.width + 'px';
                f.style.height = r.height + 'px';
                holder().moveBefore(f, null);
                retired.frames.push(f);
            } catch { /* it goes with the view */ }
        }
        if (retired.frames.length && !retired.timer) retired.timer = setTimeout(dropRetired, 2500);
    }
    el.remove();
}
function dropRetired() {
    clearTimeout(retired.timer);
    retired.timer = 0;
    for (const f of retired.frames.splice(0)) f.remove();
}

// The wrapper loads while the screen's html is asked for; it gets the html when both are there.
export async function mountPluginUi(box) {
    const p = state.plugin;
    if (!box || !p) return null;
    const gen = ++S.gen;
    editMark('plugin screen: frame mounting');
    const helpers = loadParts();
    const asked = bridge.call('getPluginUi').catch(() => '');
    Object.assign(S, { box, sha: String(p.sha || ''), id: colourKey(p), html: '', wrapperWaits: false, revealed: false, ready: false, colour: '', initSent: false });
    budget = bucket(240, 400);
    // The watchdog knows the screen before its code runs.
    bridge.call('heartbeat', S.sha, 'ready').catch(() => {});
    const warm = takeSpare(box);
    const frame = warm || wrapperFrame();
    S.frame = frame;
    S.wrapperWaits = !!warm && spare.ready;
    spare.ready = false;
    if (!warm) box.appendChild(frame);
    const html = await asked;
    if (gen !== S.gen || !box.isConnected) return null;
    if (typeof html !== 'string' || !html) {
        S.frame = null;
        dropRetired();
        box.replaceChildren(h('p', { class: 'emptyline screenempty', text: 'This plugin has no screen of its own.' }));
        return null;
    }
    // The colour behind the screen, once its helper is there (the html does not wait for it).
    const paint = ({ screenBg }) => { const colour = screenBg(html); if (colour) { box.style.background = colour; remember(p, colour); } return colour; };
    const manifest = p.manifest && typeof p.manifest === 'object' ? p.manifest : {};
    const edits = invoke('screenEdits', p) || (manifest.uiedit && typeof manifest.uiedit === 'object' ? manifest.uiedit : null);
    Object.assign(S, { html: withEdits(html, edits, invoke('uiEditSource') || ''), colour: parts ? paint(parts) : '' });
    if (!parts) helpers.then((P) => { if (gen === S.gen) S.colour = paint(P); });
    if (S.wrapperWaits) loadWrapper();
    setTimeout(() => { if (gen === S.gen) revealFrame(box, frame); }, 2000);
    return frame;
}

// The wrapper is ready: it gets the screen's html once that is there.
function loadWrapper() {
    S.wrapperWaits = !S.html;
    if (S.html) uiPost({ type: 'load', html: S.html });
}

export function revealFrame(box, frame) {
    if (S.revealed || frame !== S.frame) return;
    S.revealed = true;
    frame.classList.add('shown');
    window.dispatchEvent(new Event('orvek-screen-shown'));
    // The replaced screens go after the frame that shows this one.
    if (retired.frames.length) requestAnimationFrame(() => setTimeout(dropRetired, 0));
    prewarm(50);
}

// A new build of the shown screen's plug-in: the view that holds the shown screen, to be kept on top
// until the new one is revealed; null for another plug-in or a screen not shown yet.
export function screenToCrossFade(p) {
    const f = S.frame;
    if (!f || !S.revealed || !f.isConnected || !p || !S.id || S.id !== colourKey(p) || S.sha === String(p.sha || '')) return null;
    return f.closest('.pv');
}

// ---------------------------------------------------------------------------------------------------
// Talking to the screen

export function uiPost(msg) {
    const w = S.frame && S.frame.contentWindow;
    if (!w) return;
    try { w.postMessage(msg, '*'); } catch { /* a gone frame */ }
}

// The screen's parameters: [{id, name, unit, value, text, def, labels}].
export function pluginParamsForUi() {
    return params().map((x) => ({
        id: x.id, name: plainText(x.name || x.id || '', 60), unit: plainText(x.unit || '', 20), value: Number(x.norm) || 0,
        text: plainText(x.text || '', 40), def: Number(x.defNorm) || 0, labels: Array.isArray(x.labels) ? x.labels.map((l) => plainText(String(l), 40)) : [],
    }));
}

function sendInit() {
    S.initSent = true;
    uiPost({ type: 'init', plugin: { name: plainText((state.plugin && state.plugin.name) || '', 80) }, params: pluginParamsForUi() });
}

const hasCaps = () => {
    const c = state.caps;
    return !!(c && typeof c === 'object' && ((Array.isArray(c.slots) && c.slots.length) || c.drop));
};
const fileSlots = () => (state.caps && Array.isArray(state.caps.slots) ? state.caps.slots.filter((s) => s && typeof s.id === 'string') : []);
const knownSlot = (id) => typeof id === 'string' && fileSlots().some((s) => s.id === id);

// {slot id: its file or null}
export function screenFiles() {
    const out = {};
    for (const s of fileSlots()) out[s.id] = s.file && typeof s.file === 'object' ? s.file : null;
    return out;
}
function sendFiles(force = false) {
    const files = screenFiles();
    const text = JSON.stringify(files);
    if (!force && text === S.filesSent) return;
    S.filesSent = text;
    uiPost({ type: 'files', files });
}

const ASSET_PATH = /^[0-9a-f]{64}\/[0-9]{1,3}$/;
async function screenCapsStart(gen) {
    let answer = null;
    try { answer = await bridge.call('capScreen', selSlot()); } catch { answer = null; }
    if (gen !== S.gen) return;
    const a = answer && typeof answer === 'object' ? answer : {};
    const info = a.info && typeof a.info === 'object' ? a.info : {};
    const assets = [];
    for (const x of Array.isArray(a.assets) ? a.assets : []) {
        if (!x || typeof x.name !== 'string') continue;
        let bytes = null;
        if (typeof x.path === 'string' && ASSET_PATH.test(x.path)) bytes = await bridge.asset(x.path);
        else if (typeof x.b64 === 'string') { try { bytes = Uint8Array.from(atob(x.b64), (c) => c.charCodeAt(0)).buffer; } catch { bytes = null; } }
        if (gen !== S.gen) return;
        if (bytes) assets.push({ name: plainText(x.name, 120), mime: plainText(x.mime || '', 80), bytes });
    }
    const slots = (Array.isArray(info.slots) ? info.slots : []).filter((s) => s && typeof s.id === 'string')
        .map((s) => ({ id: s.id, label: plainText(s.label || s.id, 60), maxSeconds: Number(s.maxSeconds) || 0 }));
    const files = screenFiles();
    S.filesSent = JSON.stringify(files);
    uiPost({ type: 'caps', assets, store: a.store && typeof a.store === 'object' ? a.store : {}, slots, files, storage: Number(info.storage) || 0, global: !!info.global, drop: !!info.drop });
    sendInit();
    screenPresets(true);
}

function onReady() {
    const gen = S.gen, frame = S.frame;
    S.ready = true;
    setTimeout(() => { if (gen === S.gen) revealFrame(S.box, frame); }, 60);
    if (!S.capsDone && hasCaps()) { S.capsDone = true; screenCapsStart(gen); return; }
    sendInit();
    screenPresets(true);
}

// The file chooser: one at a time, one ask a second, at most 8 refused asks a second.
const pick = { open: false, last: -1e9, refused: [] };
async function filePick(msg) {
    if (!Number.isInteger(msg.req)) return;
    const req = msg.req;
    const answer = (info, error) => uiPost(error ? { type: 'pickResult', req, info: null, error } : { type: 'pickResult', req, info });
    screenCounts.picks++;
    if (!knownSlot(msg.id)) { screenCounts.picksRefused++; return answer(null, 'no such file slot'); }
    const now = Date.now();
    pick.refused = pick.refused.filter((t) => now - t < 1000);
    if (pick.open || now - pick.last < 1000 || pick.refused.length >= 8) {
        pick.refused.push(now);
        screenCounts.picksRefused++;
        return answer(null, 'a file chooser is already open');
    }
    pick.open = true;
    pick.last = now;
    const gen = S.gen;
    const r = S.frame.getBoundingClientRect();
    let a;
    try { a = await bridge.call('capPick', selSlot(), msg.id, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)); } catch { a = { error: 'failed' }; }
    pick.open = false;
    const error = a && typeof a === 'object' && typeof a.error === 'string' ? a.error : '';
    if (error) {
        pick.refused.push(Date.now());
        screenCounts.picksRefused++;
        // A refusal before any chooser opened does not hold up the next ask.
        if (error === 'files.pick only works inside a click') pick.last = -1e9;
    }
    if (gen !== S.gen) return;
    if (error) answer(null, plainText(error, 200));
    else answer(a && typeof a === 'object' && a.info && typeof a.info === 'object' ? a.info : null, '');
    sendFiles();
}

const waveBudget = () => (S.wave ||= bucket(4, 8));
async function waveform(msg) {
    if (!Number.isInteger(msg.req) || !knownSlot(msg.id)) return;
    if (!waveBudget().take(1)) return uiPost({ type: 'waveform', req: msg.req, data: [], error: 'too many waveform requests: at most 4 a second' });
    const points = Math.min(2048, Math.max(16, Math.round(Number(msg.points) || 256)));
    const gen = S.gen;
    let data;
    try { data = await bridge.call('capWaveform', selSlot(), msg.id, points); } catch { data = []; }
    if (gen === S.gen) uiPost({ type: 'waveform', req: msg.req, data: Array.isArray(data) ? data : [] });
}

const STORE_KEY = /^[a-z0-9:_-]{1,64}$/;
const storeBudget = { writes: bucket(20, 20), bytes: bucket(256 * 1024, 512 * 1024) };
async function storeWrite(msg, remove) {
    const reply = (error) => { if (Number.isInteger(msg.req)) uiPost({ type: 'storeResult', req: msg.req, error }); };
    if (typeof msg.key !== 'string' || !STORE_KEY.test(msg.key)) { screenCounts.storeRefused++; return reply('bad key'); }
    const value = remove ? null : msg.value === undefined ? null : msg.value;
    if (!storeBudget.writes.take(1)) { screenCounts.storeRefused++; return reply('too many store writes: at most 20 a second'); }
    let size = 4;
    try { size = JSON.stringify(value).length; } catch { return reply('bad value'); }
    if (!storeBudget.bytes.take(size)) { screenCounts.storeRefused++; return reply('too much stored too fast: at most 256 KB a second'); }
    const gen = S.gen;
    let a;
    try { a = await bridge.call('capStoreSet', selSlot(), msg.key, value); } catch { a = 'failed'; }
    if (gen === S.gen) reply(typeof a === 'string' ? plainText(a, 200) : '');
}

// ---------------------------------------------------------------------------------------------------
// Drop areas

const finiteSmall = (v) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) < 100000;
function takeAreas(list) {
    S.areasTicks = 0;
    S.areas = Array.isArray(list) ? list : [];
    syncDropAreas();
}

function sendAreas(list, force = false) {
    const text = JSON.stringify(list);
    const now = Date.now();
    if (!force && text === S.areasSent && (text === '[]' || now - S.areasSentAt < 3000)) return;
    S.areasSent = text;
    S.areasSentAt = now;
    screenCounts.dropsSent++;
    const r = S.frame ? S.frame.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
    bridge.call('dropAreas', selSlot(), Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height), list, S.gen, S.sha).catch(() => {});
}

// Every 400 ms: the kept areas in window coordinates, clipped to the frame, sent when they changed.
export function syncDropAreas() {
    if (!S.frame || S.areas === null) return;
    const caps = state.caps;
    if (!caps || typeof caps !== 'object') {
        if (++S.areasTicks > 50) S.areas = null;
        return;
    }
    if (S.areas.length > 8 || !caps.drop) { screenCounts.dropsRefused++; S.areas = []; sendAreas([]); return; }
    if (V.fineTune || !S.revealed || !S.frame.isConnected) { sendAreas([]); return; }
    const r = S.frame.getBoundingClientRect();
    const scale = S.frame.offsetWidth ? r.width / S.frame.offsetWidth : 1;
    const out = [];
    for (const a of S.areas) {
        if (!a || !knownSlot(a.id) || ![a.x, a.y, a.w, a.h].every(finiteSmall) || !(a.w > 0) || !(a.h > 0)) continue;
        const left = Math.max(r.left, r.left + a.x * scale), top = Math.max(r.top, r.top + a.y * scale);
        const right = Math.min(r.right, r.left + (a.x + a.w) * scale), bottom = Math.min(r.bottom, r.top + (a.y + a.h) * scale);
        if (right - left < 1 || bottom - top < 1) continue;
        const under = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
        if (under && under !== S.frame) continue;
        out.push({ id: a.id, x: Math.round(left), y: Math.round(top), w: Math.round(right - left), h: Math.round(bottom - top) });
    }
    sendAreas(out);
}

export function onScreenDrop(e) {
    if (!e || typeof e !== 'object' || !S.frame) return;
    const id = typeof e.id === 'string' ? e.id : '';
    const st = typeof e.state === 'string' ? e.state : '';
    if ((id && !knownSlot(id)) || !['over', 'refused', 'busy', 'done', ''].includes(st)) return;
    const msg = { type: 'drop', id, state: st };
    if (st === 'done' && e.info && typeof e.info === 'object') {
        msg.info = { name: plainText(e.info.name || '', 80), seconds: Number(e.info.seconds) || 0, channels: Number(e.info.channels) || 0, sampleRate: Number(e.info.sampleRate) || 0 };
    }
    if (st === 'refused') msg.error = plainText(e.error || '', 200);
    screenCounts.dropsRelayed++;
    uiPost(msg);
    if (st === 'done' || st === 'refused') setTimeout(() => sendFiles(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Messages from the screen

function onMessage(ev) {
    if (spare.frame && ev.source === spare.frame.contentWindow) {
        if (ev.data && typeof ev.data === 'object' && ev.data.type === 'wrapper-ready') spare.ready = true;
        return;
    }
    if (!S.frame || ev.source !== S.frame.contentWindow) return;
    const msg = ev.data;
    if (!screenAllow(msg)) return;
    const p = state.plugin;
    const byId = (id) => params().find((x) => x.id === id || String(x.id) === String(id));
    const inst = !!p && (isInstrument(p.type || (p.manifest && p.manifest.type)) || !!state.instrument);
    const note = (n) => Number.isInteger(n) && n >= 0 && n <= 127;
    switch (msg.type) {
    case 'wrapper-ready': loadWrapper(); break;
    case 'ready': onReady(); break;
    // The wrapper saw a frame painted after the screen's ready and init: no need to wait longer.
    case 'wrapper-painted': if (S.ready) revealFrame(S.box, S.frame); break;
    case 'subscribe':
        if (msg.what === 'transport' || msg.what === 'meters' || msg.what === 'notes') {
            S.relay[msg.what] = true;
            if (msg.what === 'transport' && lastTransport) uiPost({ ...lastTransport, type: 'transport' });
            if (msg.what === 'notes') uiPost({ type: 'notes', notes: lastNotes });
        }
        break;
    case 'set': {
        const prm = byId(msg.id);
        const v = Number(msg.value);
        if (prm && typeof msg.value === 'number' && Number.isFinite(v)) bridge.call('setParam', Number(prm.slot), Math.min(1, Math.max(0, v))).catch(() => {});
        break;
    }
    case 'gesture': { const prm = byId(msg.id); if (prm) bridge.call('gesture', Number(prm.slot), !!msg.begin).catch(() => {}); break; }
    case 'noteOn':
        if (inst && note(msg.note)) {
            const vel = Number(msg.velocity);
            bridge.call('noteOn', msg.note, Number.isFinite(vel) ? Math.min(127, Math.max(1, Math.round(vel))) : 100).catch(() => {});
        }
        break;
    case 'noteOff': if (inst && note(msg.note)) bridge.call('noteOff', msg.note).catch(() => {}); break;
    case 'resetLoudness': bridge.call('resetLoudness').catch(() => {}); break;
    case 'filePick': filePick(msg); break;
    case 'fileClear':
        if (knownSlot(msg.id)) bridge.call('capClear', selSlot(), msg.id).then(() => sendFiles()).catch(() => {});
        break;
    case 'waveform': waveform(msg); break;
    case 'storeSet': storeWrite(msg, false); break;
    case 'storeRemove': storeWrite(msg, true); break;
    case 'dropAreas': takeAreas(msg.areas); break;
    case 'presets': screenPresets(true); break;
    case 'presetLoad':
        if (typeof msg.id === 'string' && msg.id.length <= 140 && presetKnown(msg.id)) bridge.call('presetLoad', selSlot(), msg.id).catch(() => {});
        break;
    case 'presetsUi': case 'presetStep': case 'presetSave': case 'presetDelete': case 'presetTyping':
        { const f = S.frame; invoke('screenPresetMessage', msg, uiPost, f, () => S.frame === f); }
        break;
    case 'exportUi': case 'exportDrag': { const f = S.frame; invoke('screenExportMessage', msg, uiPost, f, () => S.frame === f); break; }
    case 'fonts': withParts((P) => (fonts ||= P.fontServer('fonts/')).answer(msg, uiPost)); break;
    case 'scheme': withParts((P) => (fonts ||= P.fontServer('fonts/')).scheme(uiPost)); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Relays from the page shell

export function screenParam(p) {
    if (!S.frame || !p || typeof p !== 'object') return;
    const prm = params().find((x) => Number(x.slot) === Number(p.slot));
    if (prm) uiPost({ type: 'param', id: prm.id, value: Number(p.norm) || 0, text: plainText(p.text || '', 40) });
    screenPresets();
}
export function screenMeters(m) { if (S.frame && S.relay.meters && m && typeof m === 'object') uiPost({ ...m, type: 'meters' }); }
export function screenTransport(t) {
    if (t && typeof t === 'object') lastTransport = t;
    if (S.frame && S.relay.transport && lastTransport) uiPost({ ...lastTransport, type: 'transport' });
}
export function screenNotes(n) {
    lastNotes = n && Array.isArray(n.notes) ? n.notes : [];
    if (S.frame && S.relay.notes) uiPost({ type: 'notes', notes: lastNotes });
}
// The screen's copy of the presets, sent when it changed (or asked for); changes wait for its init,
// which comes after its capabilities.
export function screenPresets(force = false) {
    if (!S.frame || (!force && !S.initSent)) return;
    const copy = presetsForScreen();
    const text = JSON.stringify(copy);
    if (!force && text === S.presetsSent) return;
    S.presetsSent = text;
    uiPost({ type: 'presets', ...copy });
}

// A new state: the file map and the presets follow.
export function screenState() { if (S.frame && S.revealed) { sendFiles(); screenPresets(); } }

// The paper behind the page: the shown screen's colour, else the app's.
export function syncPaper() {
    if (!bridge || (Number(state.bridge) || 0) < 17) return;
    const visible = !!S.frame && S.frame.isConnected && S.revealed && !document.hidden && S.frame.getClientRects().length > 0;
    const want = visible && parts ? parts.paperOf(S.colour || '') : '';
    if (want === paperSent) return;
    paperSent = want;
    bridge.call('setPaper', want).catch(() => {});
}

let started = false;
export function startScreens() {
    if (started) return;
    started = true;
    window.addEventListener('message', onMessage);
    window.addEventListener('orvek-presets', () => screenPresets());
    setInterval(() => { syncDropAreas(); syncPaper(); }, 400);
    prewarm(1500);
}
