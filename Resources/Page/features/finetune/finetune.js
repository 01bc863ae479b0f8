// Fine-tune: the person edits the plug-in's own screen by hand where it shows. One draft of the edits,
// undo and redo over all of it, autosave into the plug-in's package, the side panel (the layers and the
// fields of what is selected) and the lock that keeps fine-tune still while an AI builds. The editing
// layer inside the screen only reports; every decision is made here.
import { h, patch, toast, plainText } from '../../kit/dom.js';
import { state, bridge } from '../../core/store.js';
import { fineTuneShown } from '../../core/nav.js';
import { invoke, provided } from '../../core/registry.js';
import {
    keyOk, draftOf, snapshot, restore, itemOf, overLimit, overLimitRaw, applyMove, applyResize, moveOk, resizeOk, applyRename as renameIn,
    tuneChanges as changesOf, changesWord, manifestOf, cleanName, resetName, fieldWords, handEdits,
    partsAnswer, goneEdits, goneWords, dropGoneParts, notPutBack, carryOnto, ALIGN_HOW, alignMoves, spreadMoves,
} from './model.js';

const E = () => window.OrvekEdit;
export let uiDraft = null;
export const tune = {
    items: [], keys: [], scope: '', vars: [], hist: [], fut: [], group: '', at: 0, saveT: 0, saving: null, again: false, savedAt: 0, writeAt: -1e9,
    state: '', failing: false, failNoted: false, locked: false, gone: 0, layers: null, decl: { kinds: {}, parts: {}, vars: {} }, labels: {},
    allKind: '', kindPick: '', ready: false, on: false, host: null, session: null, frame: null, statics: null, staticsSha: '', drawT: 0, drawnAt: 0,
    pending: { busy: false, next: null, sent: '', sha: '' }, retryT: 0, seenRoot: '', goneWant: '', rebasedT: 0,
};
// Counted for the tests and the benchmarks.
export const tuneCounts = { saves: 0, gated: 0, dropped: 0, pendings: 0 };
const aliases = new Map();
let adopt = null;

const rootOf = (p) => String((p && (aliases.get(p.sha) || p.rootSha || p.sha)) || '');
const frameNow = () => invoke('screenFrame') || null;
const post = (msg) => invoke('screenPost', msg);
const onBuildTab = () => !!tune.session;
const edits = () => uiDraft.edits;

// ---------------------------------------------------------------------------------------------------
// The save's new sha is the same screen

// Every new state: a sha that a fine-tune save made (within 5 s of its start) keeps its screen's root.
export function adoptSave() {
    const p = state.plugin;
    if (!p || typeof p !== 'object') return;
    const m = p.manifest && typeof p.manifest === 'object' ? p.manifest : {};
    if (adopt && Date.now() < adopt.until && m.id === adopt.pid && p.sha !== adopt.prev && !aliases.has(p.sha)) {
        aliases.set(p.sha, adopt.root);
        while (aliases.size > 64) aliases.delete(aliases.keys().next().value);
        adopt.prev = p.sha;
    }
    if (aliases.has(p.sha)) p.rootSha = aliases.get(p.sha);
    landCarry();
    if (tune.on) syncDraftToScreen();
    // What the native side keeps follows the version that plays now.
    if (uiDraft && uiDraft.dirty && String(p.sha) !== tune.pending.sha) handPending();
}

// The edits a newly mounted screen shows: the draft's when it edits that screen.
export function screenEdits(p) {
    if (uiDraft && rootOf(p) === uiDraft.sha) return E().sanitize(uiDraft.edits);
    const m = p && p.manifest && typeof p.manifest === 'object' ? p.manifest : {};
    return carryLive() && m.id === carry.pid ? E().sanitize(carry.edits) : null;
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing

export function mountFineTune(host, session) {
    tune.host = host || null;
    tune.session = session && typeof session === 'object' ? session : null;
    tune.on = true;
    fineTuneShown(true);
    ensureStyle();
    document.addEventListener('keydown', pageKeys);
    renderEditInner();
}

export async function unmountFineTune() {
    if (!tune.on) return;
    tuneOff();
}

export function tuneOff() {
    post({ type: 'edit-off' });
    tune.on = false;
    fineTuneShown(false);
    document.removeEventListener('keydown', pageKeys);
    if (uiDraft && tuneDirty()) saveTune({ quiet: true });
    Object.assign(tune, { items: [], keys: [], scope: '', layers: null, ready: false, frame: null });
    if (tune.host) tune.host.replaceChildren();
    tune.host = null;
}

function ensureStyle() {
    if (document.getElementById('finetune-css')) return;
    document.head.appendChild(h('link', { id: 'finetune-css', rel: 'stylesheet', href: 'features/finetune/finetune.css' }));
}

// The draft follows the screen that shows: a new screen of the same plug-in takes the unsaved work.
function syncDraftToScreen() {
    const p = state.plugin;
    if (!p || !p.hasUi) return;
    const root = rootOf(p);
    if (uiDraft && uiDraft.sha === root) return;
    const fresh = draftOf(E(), p);
    if (uiDraft && uiDraft.pid === fresh.pid && tuneDirty()) {
        fresh.edits = E().sanitize(uiDraft.edits);
        for (const q of fresh.params) { const old = uiDraft.params.find((x) => x.id === q.id); if (old) { q.name = old.name; q.labels = old.labels; } }
        uiDraft = fresh;
        scheduleSave();
    } else uiDraft = fresh;
    tune.hist = []; tune.fut = [];
}

export function renderEditInner() {
    if (!tune.on || !tune.host) return;
    const p = state.fresh ? null : state.plugin;
    const line = (head, text, ...more) => h('div', { class: 'tune-empty' }, h('h3', { text: head }), text ? h('p', { text }) : null, ...more);
    if (!p) return patch(tune.host, [line('nothing to fine-tune yet', 'Load a plugin first.')]);
    if (!p.hasUi) return patch(tune.host, [h('p', { class: 'tune-one', text: 'Fine tune is available on a custom screen. Ask your AI to make one.' })]);
    if (p.screenStopped || p.screenOffForGood) {
        return patch(tune.host, [line('this plugin\'s screen was stopped', 'It stopped answering, so it cannot be edited here right now.',
            p.screenOffForGood ? null : h('button', { type: 'button', class: 'btn', onclick: () => bridge.call('screenRetry', p.sha).catch(() => {}) }, 'try again'))]);
    }
    syncDraftToScreen();
    syncTuneLock();
    if (!tune.seenRoot) tune.seenRoot = rootOf(p);
    const frame = frameNow();
    if (frame && frame !== tune.frame && invoke('screenArmed', frame)) screenEditOn(frame);
    renderEdit();
}

// The layer of a screen said it is armed: fine-tune turns it on when it is open.
export function onArmed(frame) {
    if (frame !== frameNow()) return;
    const p = state.plugin;
    const root = rootOf(p);
    if (uiDraft && p && p.hasUi && p.manifest && p.manifest.id === uiDraft.pid && uiDraft.sha !== root) syncDraftToScreen();
    if (uiDraft && uiDraft.sha === root && (tune.goneWant === root || (tune.seenRoot && tune.seenRoot !== root)) && !E().isEmpty(uiDraft.edits)) askParts(false);
    tune.goneWant = '';
    tune.seenRoot = root;
    if (tune.on) { tune.frame = null; renderEditInner(); }
}

async function staticsOf(sha) {
    if (tune.staticsSha === sha && tune.statics) return tune.statics;
    let html = '';
    try { html = await bridge.call('getPluginUi'); } catch { html = ''; }
    tune.statics = E().staticTexts(typeof html === 'string' ? html : '');
    tune.staticsSha = sha;
    return tune.statics;
}

export async function screenEditOn(frame) {
    tune.frame = frame;
    const statics = await staticsOf(uiDraft.sha);
    if (tune.frame !== frame || !tune.on) return;
    const pnames = [];
    for (const p of uiDraft.params) { if (p.name) pnames.push(p.name); pnames.push(...p.labels); }
    const accent = getComputedStyle(document.documentElement).getPropertyValue('--signal').trim();
    post({ type: 'edit-on', statics, pnames: pnames.slice(0, 400), accent: /^#[0-9a-f]{3,8}$/i.test(accent) ? accent : '', locked: tune.locked });
    post({ type: 'edit-lock', on: tune.locked });
    post({ type: 'edit-apply', edits: E().sanitize(uiDraft.edits) });
    tune.items = []; tune.keys = [];
    post({ type: 'edit-describe' });
    post({ type: 'edit-layers?' });
}

// ---------------------------------------------------------------------------------------------------
// The lock while an AI builds

export function syncTuneLock() {
    const s = tune.session;
    const locked = !!(s && (s.running || s.sending));
    if (locked !== tune.locked) { tune.locked = locked; post({ type: 'edit-lock', on: locked }); renderEdit(); }
    if (carry && s === carry.session) watchCarry();
}
const lockWords = () => plainText((tune.session && tune.session.who) || 'The AI', 40) + ' is building. Editing waits.';

// ---------------------------------------------------------------------------------------------------
// Changing the draft

export const tuneDirty = () => !!uiDraft && snapshot(uiDraft) !== uiDraft.saved;

// One way to change the draft: change(draft) edits it in place; group joins quick changes into one step.
export function tuneCommit(change, group = '') {
    if (tune.locked || !uiDraft) return false;
    const before = snapshot(uiDraft);
    change(uiDraft);
    if (overLimitRaw(uiDraft.edits) || overLimit(E().sanitize(uiDraft.edits))) {
        restore(E(), uiDraft, before);
        toast(overLimit(uiDraft.edits) || 'That is more than a plugin can keep. Undo something first.', true);
        return false;
    }
    uiDraft.edits = E().sanitize(uiDraft.edits);
    if (snapshot(uiDraft) === before) return false;
    tune.gone = 0;
    const now = Date.now();
    if (!(group && group === tune.group && now - tune.at < 900)) { tune.hist.push(before); if (tune.hist.length > 200) tune.hist.shift(); }
    tune.group = group; tune.at = now;
    tune.fut = [];
    afterChange(before);
    return true;
}

function afterChange(before) {
    const was = JSON.parse(before)[1];
    post({ type: 'edit-apply', edits: E().sanitize(uiDraft.edits) });
    for (const p of uiDraft.params) {
        const old = was.find((x) => x[0] === p.id);
        if (!old) continue;
        if (old[1] !== p.name && old[1] && p.name) post({ type: 'edit-retext', from: old[1], to: p.name });
        p.labels.forEach((l, i) => { if (old[2][i] && old[2][i] !== l) post({ type: 'edit-retext', from: old[2][i], to: l }); });
    }
    post({ type: 'edit-layers?' });
    scheduleSave();
    renderEdit();
}

function swap(from, to) {
    if (tune.locked || !uiDraft || !from.length) return;
    const before = snapshot(uiDraft);
    to.push(before);
    restore(E(), uiDraft, from.pop());
    tune.group = '';
    afterChange(before);
}
export const tuneUndo = () => swap(tune.hist, tune.fut);
export const tuneRedo = () => swap(tune.fut, tune.hist);

function pageKeys(ev) {
    const t = ev.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
    const low = String(ev.key).toLowerCase();
    if (!(ev.ctrlKey || ev.metaKey)) return;
    if (low === 'z') { ev.preventDefault(); if (ev.shiftKey) tuneRedo(); else tuneUndo(); } else if (low === 'y') { ev.preventDefault(); tuneRedo(); }
}

// ---------------------------------------------------------------------------------------------------
// Saving

export const unsavedWords = (reason) => 'edits not saved yet: ' + reason;

function scheduleSave(ms = 900) {
    if (!uiDraft) return;
    uiDraft.dirty = tuneDirty();
    tune.state = uiDraft.dirty ? (tune.failing ? 'failed' : 'saving') : tune.state;
    handPending();
    clearTimeout(tune.saveT);
    if (!uiDraft.dirty) return;
    const wait = Math.max(ms, tune.writeAt + 5000 - Date.now());
    tune.saveT = setTimeout(() => saveTune({ quiet: true }), wait);
}

// The unsaved manifest goes to the native side at once: a closed window or a quit keeps it.
function handPending() {
    if ((Number(state.bridge) || 0) < 20 && state.bridge !== undefined) return;
    const p = state.plugin;
    tune.pending.sha = p ? String(p.sha) : '';
    const text = uiDraft && tuneDirty() && p && rootOf(p) === uiDraft.sha ? JSON.stringify(manifestOf(E(), p.manifest, uiDraft)) : '';
    const want = [text, onBuildTab(), text ? String(p.sha) : ''];
    const key = JSON.stringify(want);
    if (key === tune.pending.sent && !tune.pending.busy) return;
    tune.pending.next = want;
    if (tune.pending.busy) return;
    const send = async () => {
        const args = tune.pending.next;
        tune.pending.next = null;
        tune.pending.busy = true;
        tune.pending.sent = JSON.stringify(args);
        tuneCounts.pendings++;
        try { await bridge.call('editPending', ...args); } catch { /* kept by the next save */ }
        tune.pending.busy = false;
        if (tune.pending.next && JSON.stringify(tune.pending.next) !== tune.pending.sent) send();
    };
    send();
}

export async function saveTune({ quiet = false } = {}) {
    if (tune.saving) { tune.again = true; const r = await tune.saving; return tune.again ? saveTune({ quiet }) : r; }
    if (!uiDraft || !tuneDirty()) return { ok: true };
    tune.saving = writeTune(quiet);
    try { return await tune.saving; } finally { tune.saving = null; if (tune.again) { tune.again = false; if (tuneDirty()) scheduleSave(); } }
}

async function writeTune(quiet) {
    clearTimeout(tune.saveT);
    if (carryHolds()) { tune.saveT = setTimeout(() => saveTune({ quiet: true }), 1000); return { ok: false, error: '' }; }
    const p = state.plugin;
    if (!p || rootOf(p) !== uiDraft.sha) {
        const same = p && p.manifest && p.manifest.id === uiDraft.pid;
        if (same) { syncDraftToScreen(); return { ok: false, error: '' }; }
        return failed('The plugin they were made on is no longer open.', quiet, 5000);
    }
    const snap = snapshot(uiDraft);
    const manifest = manifestOf(E(), p.manifest, uiDraft);
    // What the AI last saw: the manifest before the first save after its turn.
    if (!handBase) handBase = { sha: uiDraft.sha, edits: E().sanitize(p.manifest && p.manifest.uiedit) };
    tune.writeAt = Date.now();
    adopt = { until: Date.now() + 5000, pid: uiDraft.pid, root: uiDraft.sha, prev: p.sha };
    tune.state = 'saving';
    renderHead();
    tuneCounts.saves++;
    let answer;
    try { answer = await bridge.call('savePluginEdit', JSON.stringify(manifest), false, onBuildTab(), quiet); } catch { answer = 'the save did not answer'; }
    const text = typeof answer === 'string' ? answer : '';
    if (text.startsWith('newer:')) { clearTimeout(tune.saveT); tune.saveT = setTimeout(() => saveTune({ quiet: true }), 1200); return { ok: false, error: '' }; }
    if (text && text !== 'nothing changed') return failed(plainText(text, 200), quiet, 5000);
    uiDraft.saved = snap;
    if (carry && carry.sha === uiDraft.sha) carry.save = false;
    uiDraft.dirty = tuneDirty();
    tune.savedAt = Date.now();
    tune.state = 'saved';
    if (tune.failing) { tune.failing = false; tune.failNoted = false; toast('Edits saved.'); }
    if (uiDraft.dirty) scheduleSave(); else handPending();
    renderHead();
    return { ok: true };
}

function failed(reason, quiet, retryMs) {
    tune.failing = true;
    tune.state = 'failed';
    if (!quiet && !tune.failNoted) { tune.failNoted = true; toast(unsavedWords(reason), true); }
    clearTimeout(tune.saveT);
    tune.saveT = setTimeout(() => saveTune({ quiet: true }), retryMs);
    renderHead();
    return { ok: false, error: reason };
}

// ---------------------------------------------------------------------------------------------------
// The carry: the person's edits as a build started, put onto the build's new screen

let carry = null;
const CARRY_AFTER = 4000;
const turnRuns = (s) => !!(s && (s.running || s.sending));
const carryLive = () => !!carry && (!carry.endedAt || Date.now() - carry.endedAt <= CARRY_AFTER);

// A build starts: the edits as they are now (the draft's when it edits this screen, else the manifest's).
function tuneBuildStart(session) {
    clearInterval(carry && carry.watch);
    carry = null;
    const p = state.plugin;
    const m = p && p.manifest && typeof p.manifest === 'object' ? p.manifest : null;
    if (!m || typeof m.id !== 'string' || !p.hasUi) return;
    const own = uiDraft && uiDraft.pid === m.id && uiDraft.sha === rootOf(p) ? uiDraft : draftOf(E(), p);
    carry = {
        pid: m.id, sha: rootOf(p), edits: E().sanitize(own.edits), params: own.params.map((x) => ({ ...x, labels: x.labels.slice() })),
        endedAt: 0, save: false, session: session && typeof session === 'object' ? session : tune.session || null, startedAt: Date.now(), seen: false, watch: 0,
    };
    carry.watch = setInterval(watchCarry, 250);
}

// The turn's end: the carry is marked ended, written back when a new screen took it, dropped 4100 ms later.
function watchCarry() {
    const c = carry;
    if (!c) return;
    // Without the session's record, the workspace says whether its turn runs.
    const runs = c.session ? turnRuns(c.session) : !!invoke('sessionBusy');
    if (runs) { c.seen = true; return; }
    if (c.endedAt || (!c.seen && Date.now() - c.startedAt < 3000)) return;
    c.endedAt = Date.now();
    clearInterval(c.watch);
    if (c.save) scheduleSave(0);
    setTimeout(() => { if (carry === c) carry = null; }, CARRY_AFTER + 100);
}

// A new screen of the carry's plug-in while the carry lives: the draft holds the edits from the build's
// start; they are written back once the build is over when they differ from what the build left.
function landCarry() {
    const p = state.plugin;
    if (!carry || !p || !p.hasUi) return;
    const m = p.manifest && typeof p.manifest === 'object' ? p.manifest : {};
    const root = rootOf(p);
    if (m.id !== carry.pid || root === carry.sha) return;
    if (!carryLive()) { carry = null; return; }
    const fresh = draftOf(E(), p);
    if (carryOnto(E(), fresh, carry.edits, carry.params)) carry.save = true;
    uiDraft = fresh;
    tune.hist = []; tune.fut = [];
    carry.sha = root;
    tune.goneWant = root;
    scheduleSave();
}
// Saving waits while the build that the carry came from runs.
const carryHolds = () => !!carry && carry.save && !carry.endedAt;

// ---------------------------------------------------------------------------------------------------
// Edits that no longer apply on a newly arrived screen

let gone = null;
function askParts(drop) {
    if (!uiDraft) return;
    gone = { sha: uiDraft.sha, frame: frameNow(), drop };
    post({ type: 'edit-parts?', sels: Object.keys(uiDraft.edits.items).slice(0, 200) });
}
// Said once: in fine-tune's head while it shows, else as a line of the chat.
function sayGone(n) {
    if (tune.on) { tune.gone = n; renderHead(); return; }
    chatSays(goneWords(n));
}
function chatSays(text) {
    if (provided('chatNote')) invoke('chatNote', text); else toast(text);
}
function onParts(m) {
    const g = gone;
    gone = null;
    if (!g || !uiDraft || g.sha !== uiDraft.sha || g.frame !== frameNow()) return;
    const answer = partsAnswer(E(), m);
    if (!g.drop) { const n = goneEdits(uiDraft.edits, answer).length; if (n) sayGone(n); return; }
    const edits = JSON.parse(JSON.stringify(uiDraft.edits));
    const dropped = dropGoneParts(edits, answer);
    if (!dropped.length) return;
    uiDraft.edits = E().sanitize(edits);
    post({ type: 'edit-apply', edits: E().sanitize(uiDraft.edits) });
    for (const part of dropped.slice(0, 8)) chatSays(notPutBack(part));
    scheduleSave();
    renderEdit();
}
// A newer version was loaded with the fine-tune work on top: parts it no longer has are dropped.
export function noteRebased() {
    clearTimeout(tune.rebasedT);
    tune.rebasedT = setTimeout(() => { if (uiDraft && frameNow()) askParts(true); }, 2500);
}

// Before a message to an AI: the edits saved, and the note of what was changed by hand since it last saw
// the screen: {ok, note} or {ok: false, error}.
let handBase = null;
export function handNote() {
    if (!uiDraft || !handBase || handBase.sha !== uiDraft.sha) return null;
    return handEdits(E(), handBase.edits, uiDraft.edits);
}
export async function tuneBeforeAi(session) {
    const r = await flushTune({ quiet: true });
    if (!r.ok) return { ok: false, error: unsavedWords(r.error) };
    tuneBuildStart(session);
    return { ok: true, note: handNote() };
}
// The message started: one that carried the note clears its base; one that did not drops the carry.
export function tuneAiStarted(ok, note) {
    if (ok && note) handBase = null;
    if (!ok && carry) { clearInterval(carry.watch); carry = null; }
}

// Everything saved before something else goes on: {ok} or {ok: false, error}.
export async function flushTune({ quiet = true } = {}) {
    for (let round = 0; round < 24; round++) {
        if (!tune.saving && !tuneDirty()) return { ok: true };
        const r = await saveTune({ quiet });
        if (r.ok && !tuneDirty()) return { ok: true };
        if (!r.ok && r.error) return r;
        if (!r.ok) await new Promise((res) => setTimeout(res, 400));
    }
    return { ok: false, error: 'A newer version is still loading.' };
}

// ---------------------------------------------------------------------------------------------------
// Reports of the editing layer

const CHANGING = new Set(['edit-set', 'edit-move', 'edit-resize', 'edit-rename', 'edit-undo', 'edit-redo']);
let gate = Promise.resolve();

// A report of the screen: the changing ones only after the native side confirms real input over the frame.
export function screenEdit(msg, frame) {
    if (msg.type === 'edit-parts') { if (frame === frameNow()) onParts(msg); return; }
    if (!tune.on || frame !== frameNow()) return;
    if (!CHANGING.has(msg.type)) { onTuneMessage(msg); return; }
    const draft = uiDraft;
    gate = gate.then(async () => {
        const r = frame.getBoundingClientRect();
        let ok = false;
        try { ok = (await bridge.call('editInput', Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height))) === true; } catch { ok = false; }
        if (!ok || frame !== frameNow() || !tune.on || draft !== uiDraft) { tuneCounts.dropped++; return; }
        tuneCounts.gated++;
        onTuneMessage(msg);
    });
}

const keysOf = (list, n) => (Array.isArray(list) ? list.filter((k) => keyOk(E(), k)).slice(0, n) : []);
const short = (t, n) => (typeof t === 'string' ? t.slice(0, n) : '');

export function onTuneMessage(m) {
    if (!m || typeof m !== 'object' || !uiDraft) return;
    if (tune.locked && CHANGING.has(m.type)) return;
    switch (m.type) {
    case 'edit-ready': post({ type: 'edit-apply', edits: E().sanitize(uiDraft.edits) }); post({ type: 'edit-layers?' }); break;
    case 'edit-unseen':
        if (m.words) toast('The plugin paints this text itself, so it cannot be framed or moved here.', false, { label: 'fix this part', run: () => fixPart(short(m.name, 60)) });
        else toast('The plugin draws this part itself, so it cannot be moved here. Its text can be changed. Ask the AI to move it.');
        break;
    case 'edit-hover': lightRow(keyOk(E(), m.key) ? m.key : ''); break;
    case 'edit-vars':
        tune.vars = (Array.isArray(m.vars) ? m.vars : []).filter((v) => v && /^--[A-Za-z0-9_-]{1,40}$/.test(v.name) && /^#[0-9a-f]{3,8}$/.test(v.value)).slice(0, 40)
            .map((v) => ({ name: v.name, value: v.value, label: short(v.label, 24) }));
        renderInspector();
        break;
    case 'edit-none': case 'edit-selected': {
        const items = m.type === 'edit-none' ? [] : (Array.isArray(m.items) ? m.items : []).filter((i) => i && keyOk(E(), i.key)).slice(0, 50);
        const keys = items.map((i) => i.key);
        tune.items = items; tune.keys = keys; tune.scope = keyOk(E(), m.scope) ? m.scope : '';
        const kind = tune.kindPick;
        tune.kindPick = '';
        const ofKind = (tune.layers || []).filter((l) => l.named && l.kind === kind).map((l) => l.key);
        tune.allKind = kind && ofKind.length && ofKind.length === keys.length && ofKind.every((k) => keys.includes(k)) ? kind : '';
        renderInspector();
        scrollRow(keys[0]);
        lightRows();
        break;
    }
    case 'edit-set': {
        const changes = (Array.isArray(m.changes) ? m.changes : []).filter((c) => c && keyOk(E(), c.key) && c.props && typeof c.props === 'object').slice(0, 200);
        if (!changes.length) break;
        tuneCommit((d) => {
            for (const c of changes) {
                const it = itemOf(d.edits, c.key, true);
                if (c.props.hide === true) it.hide = true;
                if (typeof c.props.text === 'string') { const t = short(c.props.text, 60); if (t) it.text = t; else delete it.text; }
            }
        });
        break;
    }
    case 'edit-move': {
        const keys = keysOf(m.keys, 200);
        if (!keys.length || !moveOk(m)) break;
        const nudge = Math.abs(m.dx) + Math.abs(m.dy) <= 10;
        tuneCommit((d) => applyMove(d.edits, keys, m.dx, m.dy, m.w, m.h), nudge ? 'nudge:' + keys.join(',') : '');
        break;
    }
    case 'edit-resize': {
        const keys = keysOf(m.keys, 1);
        if (!keys.length || !resizeOk(m)) break;
        tuneCommit((d) => applyResize(d.edits, keys[0], m.fx, m.fy, !!m.uni, m.dx, m.dy, m.w, m.h));
        break;
    }
    case 'edit-layers':
        tune.layers = (Array.isArray(m.items) ? m.items : []).filter((i) => i && keyOk(E(), i.key)).slice(0, 200).map((i) => ({
            key: i.key, label: short(i.label, 40) || i.key, depth: Math.min(8, Math.max(0, Math.round(Number(i.depth)) || 0)), named: !!i.named,
            param: short(i.param, 40), kind: typeof i.kind === 'string' && E().KIND.test(i.kind) ? i.kind : '',
        }));
        tune.decl = E().cleanDecl(m.decl && typeof m.decl === 'object' ? m.decl : {});
        tune.labels = {};
        if (m.labels && typeof m.labels === 'object') for (const k of Object.keys(m.labels).slice(0, 200)) if (keyOk(E(), k)) tune.labels[k] = short(m.labels[k], 40);
        renderEdit();
        break;
    case 'edit-rename': applyRename(short(m.from, 60), short(m.to, 60)); break;
    case 'edit-undo': tuneUndo(); break;
    case 'edit-redo': tuneRedo(); break;
    default: break;
    }
}

// The name a part goes by in words for the AI: its name, else its words, else its label.
const partName = (it) => cleanName(it.name || it.text || String(it.label || '').replace(/^\u201c|\u201d$/g, '')).slice(0, 60);
export function fixPart(name) {
    const part = cleanName(name).slice(0, 60) || 'title';
    invoke('setWsMode', 'plugin');
    invoke('handOver', { kind: 'part', text: 'Make the "' + part + '" text a real, visible element over the picture instead of painting it, with the same look, so it can be moved and resized in fine-tune. Keep its name.' });
}

export function applyRename(from, to) {
    let why = '';
    const ok = tuneCommit((d) => { why = renameIn(d, from, to); });
    if (!ok && !why && tune.locked) return;
    if (why) {
        post({ type: 'edit-retext', from: cleanName(to), to: cleanName(from) });
        toast(why, true);
        // The name field shows the name again.
        const field = document.activeElement;
        if (field && tune.host && tune.host.contains(field)) field.blur();
        tune.drawnKeys = '';
        renderInspector();
    }
}

export function tuneResetAll() {
    const rows = changesOf(uiDraft, tune.layers || [], tune.decl, tune.labels);
    if (!rows.length) return;
    if (tuneCommit((d) => { for (const r of rows) r.reset(d); })) toast(changesWord(rows.length) + ' reset. Undo brings them back.');
}

// ---------------------------------------------------------------------------------------------------
// The side panel

function renderHead() {
    const head = tune.host && tune.host.querySelector('.tune-head');
    if (head) patch(head, headParts());
}
function stateLine() {
    if (tune.locked) return lockWords();
    if (tune.gone) return goneWords(tune.gone);
    if (tune.state === 'saving' || (uiDraft && tuneDirty() && !tune.failing)) return 'saving…';
    if (tune.state === 'failed') return 'not saved';
    return tune.state === 'saved' ? 'saved' : '';
}
function headParts() {
    const rows = uiDraft ? changesOf(uiDraft, tune.layers || [], tune.decl, tune.labels) : [];
    return [
        h('button', { type: 'button', class: 'btn small', 'data-key': 'undo', title: 'undo (ctrl z)', disabled: tune.locked || !tune.hist.length, onclick: tuneUndo }, 'undo'),
        h('button', { type: 'button', class: 'btn small', 'data-key': 'redo', title: 'redo (shift ctrl z)', disabled: tune.locked || !tune.fut.length, onclick: tuneRedo }, 'redo'),
        h('span', { class: 'tune-state', 'data-key': 'state', text: stateLine() }),
        h('button', { type: 'button', class: 'btn small', 'data-key': 'reset', title: 'put back everything changed by hand (undo brings it back)', disabled: tune.locked || !rows.length, onclick: tuneResetAll }, 'reset all'),
    ];
}

export function renderEdit() {
    if (!tune.on || !tune.host || !uiDraft) return;
    let head = tune.host.querySelector('.tune-head');
    if (!head || !tune.host.querySelector('.tune-layers')) {
        tune.host.replaceChildren(h('div', { class: 'tune' }, h('div', { class: 'tune-head' }), h('div', { class: 'tune-layers' }), h('div', { class: 'tune-inspector' })));
        head = tune.host.querySelector('.tune-head');
    }
    patch(head, headParts());
    renderLayers();
    renderInspector();
}

function changedWords(key) {
    const it = itemOf(uiDraft.edits, key);
    return it ? fieldWords(it) : [];
}
function renderLayers() {
    const box = tune.host && tune.host.querySelector('.tune-layers');
    if (!box) return;
    if (!tune.layers) { patch(box, [h('p', { class: 'tune-finding', text: 'finding the parts…' })]); return; }
    const rows = tune.layers.map((l) => {
        const words = changedWords(l.key);
        const it = itemOf(uiDraft.edits, l.key);
        const hidden = !!(it && it.hide);
        return h('div', { class: 'tune-row' + (l.named ? ' named' : '') + (tune.keys.includes(l.key) ? ' sel' : ''), 'data-key': 'row:' + l.key, style: { 'padding-left': (8 + l.depth * 12) + 'px' },
            onclick: (ev) => selectRow(l.key, ev.shiftKey || ev.metaKey || ev.ctrlKey) },
        h('span', { class: 'tune-label', text: l.label }),
        words.length ? h('span', { class: 'tune-dot', title: 'changed: ' + words.join(', ') }) : null,
        h('button', { type: 'button', class: 'btn icon tune-eye', 'aria-label': hidden ? 'show it' : 'hide it', title: hidden ? 'show it' : 'hide it', disabled: tune.locked,
            onclick: (ev) => { ev.stopPropagation(); tuneCommit((d) => { const x = itemOf(d.edits, l.key, true); if (hidden) delete x.hide; else x.hide = true; }); } }, hidden ? '◌' : '●'));
    });
    const shown = new Set(tune.layers.map((l) => l.key));
    const loose = changesOf(uiDraft, tune.layers, tune.decl, tune.labels).filter((r) => !shown.has(r.id));
    for (const r of loose) {
        rows.push(h('div', { class: 'tune-loose', 'data-key': 'loose:' + r.id }, h('span', { text: r.label + ': ' + r.words.join(', ') }),
            h('button', { type: 'button', class: 'btn text', disabled: tune.locked, onclick: () => tuneCommit((d) => r.reset(d)) }, 'reset')));
    }
    patch(box, rows);
}
function selectRow(key, add) {
    const keys = add ? (tune.keys.includes(key) ? tune.keys.filter((k) => k !== key) : [...tune.keys, key]) : [key];
    post({ type: 'edit-select', keys });
}
function lightRow(key) {
    if (!tune.host) return;
    for (const r of tune.host.querySelectorAll('.tune-row.lit')) r.classList.remove('lit');
    const row = key && [...tune.host.querySelectorAll('.tune-row')].find((r) => r.getAttribute('data-key') === 'row:' + key);
    if (row) row.classList.add('lit');
}
function lightRows() {
    if (!tune.host) return;
    for (const r of tune.host.querySelectorAll('.tune-row')) r.classList.toggle('sel', tune.keys.includes(r.getAttribute('data-key').slice(4)));
}
function scrollRow(key) {
    const row = key && tune.host && [...tune.host.querySelectorAll('.tune-row')].find((r) => r.getAttribute('data-key') === 'row:' + key);
    if (row && row.scrollIntoView) row.scrollIntoView({ block: 'nearest' });
}

// The inspector: drawn at most once every 32 ms.
export function renderInspector() {
    const due = tune.drawnAt + 32 - Date.now();
    if (due > 0) { if (!tune.drawT) tune.drawT = setTimeout(() => { tune.drawT = 0; renderInspector(); }, due); return; }
    const box = tune.host && tune.host.querySelector('.tune-inspector');
    if (!box) return;
    const keys = tune.keys.join('\n') + '|' + tune.locked;
    const other = keys !== tune.drawnKeys;
    tune.drawnAt = Date.now();
    const fresh = renderTuneInspector();
    // The same things selected and the same fields: they take the new values in place.
    if (!other && takeValues(box, fresh)) return;
    // A field being typed in keeps its place.
    if (!other && box.contains(document.activeElement) && document.activeElement.tagName !== 'BUTTON') return;
    tune.drawnKeys = keys;
    box.replaceChildren(...fresh);
    // Another selection reads from the top.
    if (other) box.scrollTop = 0;
}

// The drawn inspector takes the values of a new drawing of the same fields (false when they differ).
// The field being typed in keeps what is typed. (The fields' handlers read the selection when they run.)
function takeValues(box, fresh) {
    const all = (list) => list.flatMap((n) => [n, ...n.querySelectorAll('*')]);
    const was = all([...box.children]), now = all(fresh);
    if (!was.length || was.length !== now.length) return false;
    const leaf = (e) => (e.firstElementChild ? '' : e.textContent);
    for (let i = 0; i < was.length; i++) {
        const x = was[i], y = now[i];
        if (x.tagName !== y.tagName || x.id !== y.id || x.type !== y.type || leaf(x) !== leaf(y)) return false;
    }
    for (let i = 0; i < was.length; i++) {
        const x = was[i], y = now[i];
        if (x.className !== y.className) x.className = y.className;
        if (x.tagName === 'BUTTON') x.disabled = y.disabled;
        if (x.tagName !== 'INPUT' && x.tagName !== 'SELECT') continue;
        x.disabled = y.disabled;
        x.inert = y.inert;
        if (y.hasAttribute('aria-disabled')) x.setAttribute('aria-disabled', 'true'); else x.removeAttribute('aria-disabled');
        if (x === document.activeElement) continue;
        if (x.tagName === 'SELECT') x.selectedIndex = y.selectedIndex;
        else if (x.type === 'checkbox') x.checked = y.checked;
        else { x.placeholder = y.placeholder; if (x.value !== y.value) x.value = y.value; }
    }
    return true;
}

const WEIGHTS = [[100, 'thin'], [200, 'extra light'], [300, 'light'], [400, 'regular'], [500, 'medium'], [600, 'semibold'], [700, 'bold'], [800, 'extra bold'], [900, 'black']];
const same = (vals) => { const first = JSON.stringify(vals[0]); for (let i = 1; i < vals.length; i++) if (vals[i] !== vals[0] && JSON.stringify(vals[i]) !== first) return false; return true; };

// A choice's options, made once and copied for each drawing.
const optionSets = new Map();
function optionsOf(options) {
    const key = JSON.stringify(options);
    let set = optionSets.get(key);
    if (!set) {
        set = document.createDocumentFragment();
        for (const [v, t] of options) set.appendChild(h('option', { value: v, text: t }));
        if (optionSets.size > 64) optionSets.clear();
        optionSets.set(key, set);
    }
    return set.cloneNode(true);
}

// A field's bare elements, made once per kind and copied (the inspector draws a few dozen at a time).
const skeletons = {};
function skeleton(kind) {
    if (!skeletons[kind]) {
        const input = kind === 'select' ? h('select') : h('input', { type: kind === 'check' ? 'checkbox' : kind });
        skeletons[kind] = h('label', { class: 'tune-field' }, h('span'), input);
    }
    return skeletons[kind].cloneNode(true);
}
// One field: its value for all selected (or "mixed"), written to each key as one grouped step.
function field(label, kind, read, write, opts = {}) {
    const vals = tune.items.map(read);
    const mixed = !same(vals);
    const value = mixed ? '' : vals[0];
    const id = 'tf-' + label.replace(/\W+/g, '-');
    const dis = tune.locked;
    const group = 'field:' + label + ':' + drawn.keys;
    const commit = (v) => tuneCommit((d) => { for (const it of tune.items) write(d, it, v); }, group);
    const box = skeleton(kind);
    const input = box.lastChild;
    box.firstChild.textContent = label;
    box.htmlFor = id;
    input.id = id;
    if (mixed) box.classList.add('mixed');
    if (kind === 'select') {
        input.disabled = dis;
        if (mixed) input.appendChild(h('option', { value: '', text: 'mixed' }));
        input.appendChild(optionsOf(opts.options));
        const at = mixed ? -1 : opts.options.findIndex(([v]) => String(v) === String(value));
        if (at >= 0) input.selectedIndex = at;
        input.addEventListener('change', (ev) => commit(ev.target.value));
    } else if (kind === 'color') {
        input.value = /^#[0-9a-f]{6}$/.test(value) ? value : '#000000';
        // A swatch that cannot be changed still shows its colour.
        if (dis) { input.setAttribute('aria-disabled', 'true'); input.inert = true; }
        input.addEventListener('input', (ev) => { if (!tune.locked) commit(ev.target.value); });
    } else if (kind === 'check') {
        input.checked = !!value;
        input.disabled = dis;
        input.addEventListener('change', (ev) => commit(ev.target.checked));
    } else {
        input.value = mixed ? '' : String(value ?? '');
        if (mixed) input.placeholder = 'mixed';
        input.disabled = dis;
        for (const k of ['min', 'max', 'step', 'maxlength']) if (opts[k] !== undefined && opts[k] !== null) input.setAttribute(k, String(opts[k]));
        input.addEventListener('change', (ev) => commit(kind === 'number' ? Number(ev.target.value) : ev.target.value));
        if (opts.live) input.addEventListener('input', (ev) => commit(ev.target.value));
    }
    // A colour or a tick cannot say "mixed" by itself.
    if (mixed && (kind === 'color' || kind === 'check')) box.appendChild(h('span', { class: 'tune-mixed', text: 'mixed' }));
    return box;
}
const itemAt = (d, it) => itemOf(d.edits, it.key, true);
// Align and spread: the moves as one step.
function arrange(moves) {
    const todo = moves.filter(([, dx, dy]) => Math.round(dx) || Math.round(dy));
    if (!todo.length) return;
    tuneCommit((d) => {
        for (const [key, dx, dy] of todo) {
            const it = tune.items.find((i) => i.key === key);
            if (it && it.vw > 0 && it.vh > 0) applyMove(d.edits, [key], Math.round(dx), Math.round(dy), it.vw, it.vh);
        }
    });
}
// What one drawing reads again and again: the selection's keys and each part's saved item.
const drawn = { keys: '', items: new Map() };
const savedItem = (it) => {
    let x = drawn.items.get(it.key);
    if (!x) { x = itemOf(uiDraft.edits, it.key) || {}; drawn.items.set(it.key, x); }
    return x;
};
const setOr = (o, k, v, def) => { if (v === def || v === '' || v === null || v === undefined || (typeof v === 'number' && !Number.isFinite(v))) delete o[k]; else o[k] = v; };

export function renderTuneInspector() {
    if (!uiDraft) return [];
    drawn.keys = tune.keys.join(',');
    drawn.items.clear();
    const out = [];
    const section = (title, ...rows) => h('div', { class: 'tune-sec' }, h('h4', { text: title }), ...rows.flat().filter(Boolean));
    if (!tune.items.length) {
        if (tune.scope) out.push(h('p', { text: 'Inside ' + tune.scope.slice(2) + '. Press step out to go back.' }), h('button', { type: 'button', class: 'btn small', onclick: () => post({ type: 'edit-out' }) }, 'step out'));
        else out.push(h('p', { class: 'tune-hint', text: 'Pick a component in the list or on the plugin to change it. Shift+click to select additional components. Double-click specific pieces inside to edit them.' }));
        if (tune.vars.length) {
            out.push(section('colours', tune.vars.map((v) => {
                const cur = uiDraft.edits.vars[v.name] || v.value;
                return h('label', { class: 'tune-field' }, h('span', { text: v.label || v.name.replace(/^--/, '').replace(/-/g, ' ') }),
                    h('input', { type: 'color', value: /^#[0-9a-f]{6}$/.test(cur) ? cur : '#000000', inert: tune.locked ? true : null,
                        oninput: (ev) => tuneCommit((d) => { d.edits.vars[v.name] = ev.target.value; }, 'var:' + v.name) }));
            })));
        }
        return out;
    }
    const one = tune.items.length === 1 ? tune.items[0] : null;
    const kindOf = tune.items[0].kind;
    const allNamedOneKind = kindOf && tune.items.every((i) => i.name && i.kind === kindOf);
    const kindLabel = (tune.decl.kinds[kindOf] && tune.decl.kinds[kindOf].label) || (kindOf ? kindOf + 's' : 'parts');
    const ofKind = (tune.layers || []).filter((l) => l.named && l.kind === kindOf);
    const name = tune.allKind ? 'all ' + tune.keys.length + ' ' + kindLabel : one ? one.label : tune.items.length + ' ' + (allNamedOneKind ? kindLabel : 'parts');
    const changed = tune.items.some((i) => itemOf(uiDraft.edits, i.key));
    out.push(h('div', { class: 'tune-selhead' }, h('span', { class: 'tune-editing', text: 'editing' }), h('strong', { text: name }),
        allNamedOneKind && ofKind.length > 1 && !tune.allKind ? h('button', { type: 'button', class: 'btn small', title: 'select every ' + kindOf + ' on the screen: a change then goes to all of them',
            onclick: () => { tune.kindPick = kindOf; post({ type: 'edit-select', keys: (tune.layers || []).filter((l) => l.named && l.kind === kindOf).map((l) => l.key) }); } }, 'all ' + ofKind.length + ' ' + kindLabel) : null,
        h('button', { type: 'button', class: 'btn small', title: 'put back what was changed on this by hand', disabled: tune.locked || !changed,
            onclick: () => tuneCommit((d) => { for (const i of tune.items) { const [b, n] = i.key.startsWith('p:') ? ['parts', i.key.slice(2)] : ['items', i.key.slice(2)]; delete d.edits[b][n]; } }) }, tune.items.length > 1 ? 'reset parts' : 'reset part'),
        tune.scope ? h('button', { type: 'button', class: 'btn small', onclick: () => post({ type: 'edit-out' }) }, 'step out') : null));
    // The part's own values.
    const propsOf = (it) => (Array.isArray(it.props) ? it.props : []);
    const valueOf = (it, name) => { const q = propsOf(it).find((x) => x.name === name); return q ? q.value : ''; };
    const allNamed = tune.items.every((i) => i.name);
    const props = allNamed ? propsOf(tune.items[0]).filter((pr) => tune.items.every((i) => propsOf(i).some((q) => q.name === pr.name && q.type === pr.type))) : [];
    if (props.length) {
        out.push(section('values', props.slice(0, 24).map((pr) => {
            const now = (it) => valueOf(it, pr.name);
            const write = (d, it, v) => {
                const val = E().propVal(pr.type === 'number' ? Number(v) : v);
                if (tune.allKind) { d.edits.kinds[tune.allKind] = d.edits.kinds[tune.allKind] || {}; if (val) d.edits.kinds[tune.allKind][pr.name] = val; }
                else { const x = itemAt(d, it); x.props = x.props || {}; if (val) x.props[pr.name] = val; }
            };
            if (pr.type === 'color') return field(pr.label || pr.name, 'color', now, write);
            if (pr.type === 'font') return field(pr.label || pr.name, 'select', now, write, { options: [['', 'as designed'], ...Object.keys(E().FONTS).map((k) => ['font:' + k, E().FONTS[k].label.toLowerCase()])] });
            if (pr.type === 'choice') return field(pr.label || pr.name, 'select', now, write, { options: (pr.options || []).map((o) => [o, o]) });
            return field(pr.label || pr.name, 'number', (it) => parseFloat(now(it)), (d, it, v) => write(d, it, String(v) + (pr.unit || '')), { min: pr.min, max: pr.max, step: pr.step });
        })));
    }
    // Layout.
    const painted = tune.items.find((i) => i.painted);
    if (painted) {
        out.push(section('layout', h('p', { text: 'The plugin paints this text itself, so it cannot be framed or moved here.' }),
            h('button', { type: 'button', class: 'btn small', 'data-key': 'fixpart', onclick: () => fixPart(partName(tune.items.find((i) => i.painted) || painted)) }, 'fix this part')));
    }
    else {
        const pct = (k, def) => (it) => Math.round(((savedItem(it)[k] ?? def)) * 100);
        const several = tune.items.length >= 2 ? [
            h('div', { class: 'tune-line', 'data-key': 'align' }, h('span', { class: 'tune-linehead', text: 'align' }),
                ...ALIGN_HOW.map((how) => h('button', { type: 'button', class: 'btn small', disabled: tune.locked, onclick: () => arrange(alignMoves(tune.items, how)) }, how))),
            tune.items.length >= 3 ? h('div', { class: 'tune-line', 'data-key': 'spread' }, h('span', { class: 'tune-linehead', text: 'spread' }),
                h('button', { type: 'button', class: 'btn small', disabled: tune.locked, onclick: () => arrange(spreadMoves(tune.items, true)) }, 'across'),
                h('button', { type: 'button', class: 'btn small', disabled: tune.locked, onclick: () => arrange(spreadMoves(tune.items, false)) }, 'down')) : null,
        ] : [];
        out.push(section('layout', several,
            field('x', 'number', (it) => it.box.x, (d, it, v) => applyMove(d.edits, [it.key], v - it.box.x, 0, it.vw, it.vh)),
            field('y', 'number', (it) => it.box.y, (d, it, v) => applyMove(d.edits, [it.key], 0, v - it.box.y, it.vw, it.vh)),
            field('width', 'number', pct('sx', 1), (d, it, v) => setOr(itemAt(d, it), 'sx', Math.min(4, Math.max(0.2, v / 100)), 1), { min: 20, max: 400 }),
            field('height', 'number', pct('sy', 1), (d, it, v) => setOr(itemAt(d, it), 'sy', Math.min(4, Math.max(0.2, v / 100)), 1), { min: 20, max: 400 }),
            field('scale', 'number', pct('s', 1), (d, it, v) => setOr(itemAt(d, it), 's', Math.min(4, Math.max(0.2, v / 100)), 1), { min: 20, max: 400 }),
            field('rotate', 'number', (it) => savedItem(it).r || 0, (d, it, v) => setOr(itemAt(d, it), 'r', Math.min(180, Math.max(-180, v)), 0), { min: -180, max: 180 }),
            field('opacity', 'number', pct('o', 1), (d, it, v) => setOr(itemAt(d, it), 'o', Math.min(1, Math.max(0, v / 100)), 1), { min: 0, max: 100 }),
            field('layer', 'number', (it) => savedItem(it).z || 0, (d, it, v) => setOr(itemAt(d, it), 'z', Math.round(v), 0), { min: -99, max: 99 })));
    }
    // Text.
    if (tune.items.some((i) => i.text || i.leaf)) {
        const rows = [];
        if (one && one.textKind === 'param') {
            rows.push(h('label', { class: 'tune-field' }, h('span', { text: 'name' }), h('input', { type: 'text', value: one.text, maxlength: 40, disabled: tune.locked,
                onchange: (ev) => applyRename((tune.items[0] || one).text, ev.target.value) })));
        } else if (one && one.textKind === 'text') {
            rows.push(field('text', 'text', (it) => savedItem(it).text || it.text, (d, it, v) => setOr(itemAt(d, it), 'text', plainText(String(v), 60), ''), { live: true, maxlength: 60 }));
        }
        rows.push(field('font', 'select', (it) => savedItem(it).font || '', (d, it, v) => setOr(itemAt(d, it), 'font', v, ''), { options: [['', 'as designed'], ...Object.keys(E().FONTS).map((k) => [k, E().FONTS[k].label.toLowerCase()])] }));
        rows.push(field('size', 'number', (it) => savedItem(it).fs || it.computed.fs, (d, it, v) => setOr(itemAt(d, it), 'fs', Math.min(160, Math.max(6, v)), undefined), { min: 6, max: 160 }));
        rows.push(field('weight', 'select', (it) => String(savedItem(it).fw || ''), (d, it, v) => setOr(itemAt(d, it), 'fw', Number(v) || '', ''), { options: [['', 'as designed'], ...WEIGHTS.map(([n, w]) => [String(n), w])] }));
        rows.push(field('italic', 'check', (it) => !!savedItem(it).fi, (d, it, v) => setOr(itemAt(d, it), 'fi', v ? true : '', '')));
        rows.push(field('spacing', 'number', (it) => Math.round((savedItem(it).ls || 0) * 100), (d, it, v) => setOr(itemAt(d, it), 'ls', Math.min(1, Math.max(-0.1, v / 100)), 0), { min: -10, max: 100 }));
        rows.push(field('case', 'select', (it) => savedItem(it).tt || '', (d, it, v) => setOr(itemAt(d, it), 'tt', v, ''), { options: [['', 'as designed'], ...E().CASES.map((c) => [c, c])] }));
        rows.push(field('align', 'select', (it) => savedItem(it).ta || '', (d, it, v) => setOr(itemAt(d, it), 'ta', v, ''), { options: [['', 'as designed'], ...E().ALIGNS.map((c) => [c, c])] }));
        out.push(section('text', rows));
    }
    // Colours.
    if (tune.items.some((i) => !i.name || !(Array.isArray(i.props) && i.props.length))) {
        const col = (label, k) => field(label, 'color', (it) => savedItem(it)[k] || it.computed[k] || '', (d, it, v) => setOr(itemAt(d, it), k, v, ''));
        out.push(section('colours', col('text', 'color'), col('background', 'bg'), col('fill', 'fill'), col('line', 'stroke')));
    }
    // Motion.
    out.push(section('motion',
        field('animation', 'select', (it) => savedItem(it).anim || '', (d, it, v) => { const x = itemAt(d, it); setOr(x, 'anim', v, ''); if (!v) delete x.speed; }, { options: [['', 'none'], ...E().ANIMS.map((a) => [a, a])] }),
        field('speed', 'number', (it) => savedItem(it).speed || 2.5, (d, it, v) => setOr(itemAt(d, it), 'speed', Math.min(12, Math.max(0.4, v)), 2.5), { min: 0.4, max: 12, step: 0.1 })));
    return out;
}

export const tuneChanges = () => (uiDraft ? changesOf(uiDraft, tune.layers || [], tune.decl, tune.labels) : []);
export { resetName };

// Saved at once when the page goes away.
window.addEventListener('pagehide', () => { if (tuneDirty()) saveTune({ quiet: true }); });
document.addEventListener('visibilitychange', () => { if (document.hidden && tuneDirty()) saveTune({ quiet: true }); });
