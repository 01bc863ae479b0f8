// The AI flow: what the person's own AI app does with their drafts, as the account core reports it.
// Events become per-draft states, notices (throttled per draft and overall), live rows and activity
// lists; the window reports the draft it follows; a draft opens as its session or the waiting view.
import { h, toast, plainText, boldSpans, closeX, dialogOpen, dialogClose, store } from '../../kit/dom.js';
import { state, model, bridge, signedIn, pubId, isInstrumentType, perAccount } from '../../core/store.js';
import { V, requestRender, setWait } from '../../core/nav.js';
import { act } from '../../core/acts.js';
import { invoke } from '../../core/registry.js';
import { openService } from '../../services/addresses.js';

export const DRAFT = /^[a-z0-9]{6,20}$/;
export const isDraftId = (v) => typeof v === 'string' && DRAFT.test(v);
const KEEP = 300;
const LIVE_MS = 30 * 60 * 1000;
const NOW_MS = 20000;
const KEPT_LIVE_MS = 300000;
const PER_DRAFT_MS = 20000;
const OVERALL_MS = 3000;
const ENDINGS = new Set(['built', 'failed', 'unsaved']);
const STATE_OF = { building: 'building', built: 'ready', failed: 'failed', unsaved: 'unsaved' };

export const FLOW = {
    events: [], held: new Set(), byDraft: new Map(), lists: new Map(), listAsked: new Set(),
    following: '', hold: false, sent: null, newer: null, ready: false, on: false,
    noticeAt: new Map(), lastNotice: 0, started: false,
    hooks: { repaint: () => requestRender(), panel: () => {}, wait: () => {}, openSession: (id) => invoke('resumeSession', id), preloaded: () => {} },
};

export const flowOk = () => !!bridge && (Number(state.bridge) || 0) >= 15 && signedIn();
const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
const secondsToMs = (at) => (Number.isFinite(Number(at)) && Number(at) > 0 ? Number(at) * 1000 : 0);

// ---------------------------------------------------------------------------------------------------
// Taking events

function eventId(e) {
    const id = e.id;
    if (typeof id === 'number' && Number.isFinite(id)) return String(id);
    if (typeof id === 'string' && id && id.length <= 40) return id;
    return '';
}

// One event: taken only when it is an object of a valid draft with an id not held yet.
export function takeEvent(e) {
    if (!e || typeof e !== 'object' || Array.isArray(e) || !isDraftId(e.draft)) return false;
    const id = eventId(e);
    if (!id || FLOW.held.has(id)) return false;
    FLOW.held.add(id);
    FLOW.events.push(e);
    if (FLOW.events.length > KEEP) for (const old of FLOW.events.splice(0, FLOW.events.length - KEEP)) FLOW.held.delete(eventId(old));
    const d = FLOW.byDraft.get(e.draft) || { draft: e.draft, plugin: '', name: '', type: '', who: '', state: 'working', at: 0, inapp: false, lastKind: '' };
    if (pubId(e.plugin)) d.plugin = e.plugin;
    const name = e.kind === 'reworked' && typeof e.to === 'string' && e.to ? e.to : e.name;
    if (typeof name === 'string' && name) d.name = str(name, 200);
    if (typeof e.type === 'string' && e.type) d.type = str(e.type, 20);
    if (typeof e.who === 'string') d.who = str(e.who, 200);
    d.inapp = !!e.inapp;
    const at = secondsToMs(e.at) || Date.now();
    if (at >= d.at) {
        d.at = at;
        d.lastKind = String(e.kind || '');
        d.state = STATE_OF[e.kind] || (e.kind === 'note' ? d.state || 'working' : 'working');
    }
    FLOW.byDraft.set(e.draft, d);
    const list = FLOW.lists.get(e.draft);
    if (list && !list.some((x) => eventId(x) === id)) list.push(e);
    return true;
}

export function takeAll(events) {
    const fresh = [];
    if (!Array.isArray(events)) return fresh;
    for (const e of events) if (takeEvent(e)) fresh.push(e);
    return fresh;
}

// The window opens: the core's last events, drawn as rows and lists, never as notices.
export async function initFlow() {
    if (FLOW.started || !flowOk()) return;
    FLOW.started = true;
    let a = null;
    try { a = await bridge.call('aiActivity'); } catch { a = null; }
    if (a && typeof a === 'object') {
        FLOW.on = a.on !== false;
        takeAll(a.events);
        FLOW.ready = true;
    }
    FLOW.hooks.repaint();
    keepTicking();
}
export const startAiFlow = initFlow;

export function onAiActivity(msg) {
    if (!flowOk() || !msg || typeof msg !== 'object') return;
    FLOW.ready = true;
    FLOW.on = true;
    const fresh = takeAll(msg.events);
    if (!fresh.length) return;
    if (!msg.initial) for (const e of fresh) maybeNotice(e);
    const shown = FLOW.following;
    for (const e of fresh) {
        if (e.kind !== 'built') continue;
        if (FLOW.hold && shown && (e.plugin === shown || e.draft === shown)) FLOW.newer = { draft: e.draft, sha: str(e.sha, 64), who: str(e.who, 40), at: secondsToMs(e.at) || Date.now() };
        if (V.tab === 'aiwait' && V.waitDraft === e.draft && !V.aiOpening) openAiDraft(e.draft);
    }
    FLOW.hooks.repaint();
    if (fresh.some((e) => (shown && (e.plugin === shown || e.draft === shown)) || e.draft === V.waitDraft)) FLOW.hooks.panel();
    keepTicking();
}

// ---------------------------------------------------------------------------------------------------
// Notices

export const nameWord = (name) => { const n = str(name, 400).trim(); return n && [...n].length <= 60 ? n : 'a plugin'; };
export const whoWord = (who) => { const w = str(who, 400).trim(); return w && [...w].length <= 40 ? w : 'your AI'; };

// The wrong kind for this window: the standalone program opens both.
export function wrongKind(type) {
    if (state.appMode || !type) return '';
    const instrument = isInstrumentType(type);
    if (instrument && !state.instrument) return 'This is an instrument. Open it in orvek instrument.';
    if (!instrument && state.instrument) return 'This is an effect. Open it in orvek.';
    return '';
}

export function noticeText(e) {
    const d = FLOW.byDraft.get(e.draft) || {};
    const name = nameWord(e.kind === 'reworked' ? e.to || e.name : e.name || d.name);
    const who = whoWord(e.who || d.who);
    if (e.kind === 'started') return who + (e.again ? ' is working on ' : ' started ') + name;
    if (e.kind === 'built') return name + ' is ready';
    if (e.kind === 'reworked') return who + ' is turning ' + (e.from ? nameWord(e.from) : 'a draft') + ' into ' + name;
    return '';
}

const shownHere = (e) => (V.tab === 'aiwait' && V.waitDraft === e.draft) || (!!FLOW.following && (e.plugin === FLOW.following || e.draft === FLOW.following));

function maybeNotice(e) {
    if (e.inapp || shownHere(e)) return;
    const text = noticeText(e);
    if (!text) return;
    const now = Date.now();
    if (e.kind !== 'built' && (now - (FLOW.noticeAt.get(e.draft) ?? -Infinity) < PER_DRAFT_MS || now - FLOW.lastNotice < OVERALL_MS)) return;
    FLOW.noticeAt.set(e.draft, now);
    FLOW.lastNotice = now;
    const d = FLOW.byDraft.get(e.draft) || {};
    const wrong = wrongKind(e.type || d.type);
    if (wrong) toast(text + '. ' + wrong);
    else toast(text, false, { label: 'open', run: () => openAiDraft(e.draft) });
}

// ---------------------------------------------------------------------------------------------------
// Live states and their words

const sessionRows = () => (model.local && Array.isArray(model.local.sessions) ? model.local.sessions : []).filter((s) => s && typeof s === 'object');
const workingCopies = () => (Array.isArray(model.workingCopies) ? model.workingCopies : []).filter((c) => c && typeof c === 'object');
const activeCopy = (c) => !c.state || c.state === 'active';

export function liveOf(plugin, draft) {
    let best = null;
    for (const d of FLOW.byDraft.values()) {
        if (!((draft && d.draft === draft) || (plugin && d.plugin === plugin))) continue;
        if (Date.now() - d.at >= LIVE_MS) continue;
        if (!best || d.at > best.at) best = d;
    }
    return best;
}

export const buildingNow = (d) => !!d && !ENDINGS.has(d.lastKind) && Date.now() - d.at < NOW_MS;

export function workingOn(plugin, draft) {
    const copy = workingCopies().find((c) => c.plugin === plugin && plugin && activeCopy(c));
    for (const d of FLOW.byDraft.values()) {
        const mine = (draft && d.draft === draft) || (plugin && d.plugin === plugin) || (copy && d.draft === copy.id);
        if (mine && buildingNow(d)) return { draft: d.draft, who: d.who, last: d.at };
    }
    return null;
}

export function draftOfPlugin(plugin) {
    const copy = workingCopies().find((c) => c.plugin === plugin && plugin && activeCopy(c));
    if (copy && isDraftId(copy.id)) return copy.id;
    for (const d of FLOW.byDraft.values()) if (plugin && d.plugin === plugin) return d.draft;
    return '';
}

export function retired(d) {
    const copy = workingCopies().find((c) => c.id === d.draft);
    if (copy) return !activeCopy(copy);
    const listed = (Array.isArray(model.plugins) ? model.plugins : []).find((p) => p && p.publicId === d.plugin && d.plugin);
    if (d.plugin && !listed && model.mode === 'sync' && Date.now() - d.at > 60000) return true;
    if (listed && listed.stage === 'published' && !workingCopies().some((c) => c.plugin === d.plugin && activeCopy(c))) return true;
    return false;
}

export function liveRemote(localIds = []) {
    const here = new Set([...localIds, ...sessionRows().map((s) => s.plugin).filter(Boolean)]);
    return [...FLOW.byDraft.values()]
        .filter((d) => Date.now() - d.at < LIVE_MS && !here.has(d.plugin) && !retired(d))
        .sort((a, b) => b.at - a.at).slice(0, 6);
}

const hasBuild = (d) => FLOW.events.some((e) => e.draft === d.draft && e.kind === 'built');
const minutes = (ms) => { const m = Math.floor(ms / 60000); return m < 1 ? 'just now' : m + ' min ago'; };
export const LIVE_CHIP = { building: 'building now', ready: 'ready', failed: 'build failed', unsaved: 'built, not saved', working: 'building now', quiet: 'quiet' };

// [words, tint] for a draft state; `always`: the row exists only because of the stream.
export function liveChip(d, always = false) {
    if (!d) return null;
    if (!d.at) return [LIVE_CHIP[d.state] || LIVE_CHIP.working, d.state === 'failed' ? 'bad' : d.state === 'unsaved' ? 'warning' : d.state === 'ready' ? '' : 'running'];
    if (buildingNow(d)) return [LIVE_CHIP.building, 'running'];
    if (Date.now() - d.at > KEPT_LIVE_MS && !always) return null;
    if (d.lastKind === 'failed') return [LIVE_CHIP.failed, 'bad'];
    if (d.lastKind === 'unsaved') return [LIVE_CHIP.unsaved, 'warning'];
    if (hasBuild(d)) return ['last build ' + minutes(Date.now() - d.at), ''];
    return [LIVE_CHIP.quiet, ''];
}

export const madeWithLine = (who) => 'made with ' + whoWord(who);

export function unbuilt(draft) {
    const d = FLOW.byDraft.get(draft);
    if (d && d.plugin) return false;
    if (FLOW.events.some((e) => e.draft === draft && (e.kind === 'built' || pubId(e.plugin)))) return false;
    return !workingCopies().some((c) => c.id === draft);
}

// Where a draft stands, for the waiting view.
export function waitInfo(draft) {
    const d = FLOW.byDraft.get(draft) || { draft, name: '', who: '', state: 'working', lastKind: '', at: 0, plugin: '' };
    return { ...d, name: nameWord(d.name), built: hasBuild(d), working: buildingNow(d), unsaved: d.lastKind === 'unsaved' };
}

// ---------------------------------------------------------------------------------------------------
// Opening a draft

export function openAiDraft(draft) {
    if (!isDraftId(draft)) return;
    const d = FLOW.byDraft.get(draft) || { draft, plugin: '', type: '' };
    const wrong = wrongKind(d.type);
    if (wrong) { toast(wrong); return; }
    if (unbuilt(draft)) { FLOW.hooks.wait(draft); return; }
    const plugin = d.plugin || (workingCopies().find((c) => c.id === draft) || {}).plugin || '';
    const row = plugin && sessionRows().find((s) => s.plugin === plugin && typeof s.id === 'string');
    if (row) { FLOW.hooks.openSession(row.id); return; }
    FLOW.hooks.wait(draft);
    setWait({ aiOpening: draft });
    act('aiopen:' + draft, 'aiopen:' + draft, async () => {
        let a = null;
        try { a = await bridge.call('aiOpen', draft, plugin); } catch (e) { a = { ok: false, error: e && e.message }; }
        if (V.aiOpening === draft) setWait({ aiOpening: null });
        const still = V.tab === 'aiwait' && V.waitDraft === draft;
        const id = a && typeof a === 'object' ? (typeof a.id === 'string' && a.id ? a.id : a.conflict && typeof a.session === 'string' ? a.session : '') : '';
        if (id) {
            if (still) { try { await bridge.call('model', true); } catch { /* the rows come with the next model */ } }
            if (V.tab === 'aiwait' && V.waitDraft === draft) FLOW.hooks.openSession(id);
            return { ok: true };
        }
        FLOW.hooks.panel();
        return { ok: false, error: (a && typeof a.error === 'string' && plainText(a.error, 200)) || 'could not open it' };
    }, 'opening…');
}

export function onAiPreloaded(msg) {
    if (!msg || typeof msg !== 'object' || !isDraftId(msg.draft) || msg.error) return;
    if (V.tab !== 'aiwait' || V.waitDraft !== msg.draft) return;
    const sha = typeof msg.sha === 'string' ? msg.sha : '';
    if (!sha || !state.plugin || state.plugin.sha !== sha) return;
    FLOW.hooks.preloaded(msg.draft, sha);
}

// ---------------------------------------------------------------------------------------------------
// Following

export function setFollow(plugin, hold) {
    const id = pubId(plugin);
    const held = !!hold;
    if (FLOW.following === id && FLOW.hold === held && FLOW.sent) return;
    if (FLOW.hold && !held) FLOW.newer = null;
    FLOW.following = id;
    FLOW.hold = held;
    FLOW.sent = true;
    if (bridge && (Number(state.bridge) || 0) >= 15) bridge.call('aiFollow', '', id, held).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------
// The activity list of a draft

export async function loadList(draft) {
    if (!isDraftId(draft) || FLOW.listAsked.has(draft) || !flowOk()) return FLOW.lists.get(draft) || null;
    FLOW.listAsked.add(draft);
    if (!FLOW.lists.has(draft)) FLOW.lists.set(draft, FLOW.events.filter((e) => e.draft === draft));
    let a = null;
    try { a = await bridge.call('siteApi', 'GET', '/api/ai/activity?draft=' + draft, ''); } catch { a = null; }
    const got = a && a.ok && a.data && Array.isArray(a.data.events) ? a.data.events : null;
    if (!got) { FLOW.listAsked.delete(draft); return FLOW.lists.get(draft); }
    takeAll(got.filter((e) => e && e.draft === draft));
    const byId = new Map();
    for (const e of [...FLOW.lists.get(draft), ...got]) if (e && e.draft === draft && eventId(e)) byId.set(eventId(e), byId.get(eventId(e)) || e);
    FLOW.lists.set(draft, [...byId.values()].sort((x, y) => (Number(x.id) || 0) - (Number(y.id) || 0)));
    FLOW.hooks.panel();
    return FLOW.lists.get(draft);
}

const VERSION = /^\d{1,4}\.\d{1,4}\.\d{1,4}$/;
// One line of an activity list: {text, bold, lines, divider}.
export function activityLine(e, { bare = false, quiet = false } = {}) {
    const who = whoWord(e.who);
    const name = nameWord(e.kind === 'reworked' ? e.to || e.name : e.name);
    switch (e.kind) {
        case 'note': return { text: who + ': ' + str(e.text, 160) };
        case 'started': return { text: who + (e.again ? ' picked up ' : ' started ') + name, divider: !bare };
        case 'reworked': return { text: 'reworked from ' + (e.from ? nameWord(e.from) : 'the old idea') + ' into ' + name };
        case 'building': return { text: 'building and checking…' };
        case 'built': {
            const note = e.note && typeof e.note === 'object' ? e.note : null;
            if (quiet || !note) return { text: 'build passed' };
            const version = typeof note.version === 'string' && VERSION.test(note.version) ? ' v' + note.version : '';
            const lines = [];
            if (note.summary) lines.push(str(note.summary, 400));
            if (Array.isArray(note.changes)) for (const c of note.changes.slice(0, 12)) if (typeof c === 'string') lines.push(str(c, 160));
            if (note.look) lines.push('look: ' + str(note.look, 160));
            return { bold: name + version, text: ' is ready: try it on the left', lines, card: true };
        }
        case 'unsaved': return { text: 'build passed, not saved: ' + str(e.why, 200) };
        case 'failed': {
            if (e.unavailable) return { text: 'The build service is busy. ' + who + ' tries again.' };
            const reasons = (Array.isArray(e.failed) ? e.failed : []).slice(0, 3).map((r) => str(typeof r === 'string' ? r : r && r.message, 160)).filter(Boolean);
            return { text: 'Build failed. ' + who + ' is fixing it.', lines: reasons };
        }
        default: return null;
    }
}

// The line as nodes: everything an AI wrote is text.
export function activityNode(e, opts) {
    const l = activityLine(e, opts);
    if (!l) return null;
    return h('div', { class: 'actline' + (l.divider ? ' divider' : '') + (l.card ? ' card' : ''), 'data-key': 'ev:' + (eventId(e) || e.kind) },
        h('p', {}, l.bold ? h('b', { text: l.bold }) : null, l.text),
        l.lines && l.lines.length ? h('ul', { class: 'actlines' }, l.lines.map((x) => h('li', {}, boldSpans(x)))) : null);
}

// ---------------------------------------------------------------------------------------------------
// Building with one's own AI app

let connector = { asked: false, connected: false, apps: [] };
export async function connectStatus() {
    if (!flowOk()) return connector;
    let a = null;
    try { a = await bridge.call('siteApi', 'GET', '/api/connector/status', ''); } catch { a = null; }
    if (a && a.ok && a.data && typeof a.data === 'object') {
        const apps = (Array.isArray(a.data.apps) ? a.data.apps : []).filter((x) => typeof x === 'string' && x).map((x) => str(x, 40)).slice(0, 8);
        connector = { asked: true, connected: !!a.data.connected, apps };
    }
    return connector;
}
const joinApps = (apps) => (apps.length < 2 ? apps.join('') : apps.slice(0, -1).join(', ') + ' and ' + apps[apps.length - 1]);
export const connectWords = (c) => (c.connected ? 'connected to ' + (joinApps(c.apps) || 'your AI app') : 'not connected yet');

export function ownAiSheet() {
    const m = dialogOpen();
    if (!m) return;
    const close = () => { document.removeEventListener('keydown', keys, true); dialogClose(); };
    const keys = (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); close(); } };
    document.addEventListener('keydown', keys, true);
    const status = h('span', { class: 'quiet', id: 'ownAiStatus', text: connector.asked ? connectWords(connector) : '' });
    const connect = h('button', { type: 'button', class: connector.connected ? 'btn text' : 'btn ink', id: 'ownAiConnect', onclick: () => openService('/connect-ai') }, 'connect');
    m.append(h('div', { class: 'modalbox ownai', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'build with your own AI app' },
        h('div', { class: 'sheetbar' }, h('h2', { class: 'h2', text: 'build with your own AI app' }), closeX('close', close)),
        h('ol', { class: 'steps' },
            h('li', {}, 'Connect orvek to Claude or Codex. ', connect, ' ', status),
            h('li', { text: 'Ask it for a plugin, in its app, like any chat.' }),
            h('li', { text: 'It shows up in my plugins here.' })),
        h('p', { class: 'quiet', text: 'What you type stays with your AI app. orvek only gets the plugin files.' }),
        h('div', { class: 'modalacts' }, h('button', { type: 'button', class: 'btn', onclick: close }, 'close'))));
    connectStatus().then((c) => {
        if (!status.isConnected) return;
        status.textContent = connectWords(c);
        connect.className = c.connected ? 'btn text' : 'btn ink';
    });
}
export const ownLink = () => h('button', { type: 'button', class: 'btn text quiet', id: 'ownAiLink', onclick: ownAiSheet }, 'use your own AI app instead');

// ---------------------------------------------------------------------------------------------------
// Presence: "now" holds for `for` seconds from when this window first got the answer.

const presenceSeen = new Map();
export function presenceGot(p) {
    if (!p || typeof p !== 'object') return Date.now();
    const key = JSON.stringify([p.by, p.app, p.at, p.now, p.for]);
    if (!presenceSeen.has(key)) {
        presenceSeen.set(key, Date.now());
        if (presenceSeen.size > 400) presenceSeen.delete(presenceSeen.keys().next().value);
    }
    return presenceSeen.get(key);
}
export function presenceOf(plugin) {
    const copy = workingCopies().find((c) => c.plugin === plugin && plugin && activeCopy(c));
    const p = copy && copy.presence && typeof copy.presence === 'object' ? copy.presence : null;
    return p ? { presence: p, at: presenceGot(p) } : null;
}

// ---------------------------------------------------------------------------------------------------
// The live rows of my plugins, and the redraw while a live draft is on screen

export function liveRows() {
    if (!flowOk()) return null;
    const rows = liveRemote();
    if (!rows.length) return null;
    return h('div', { class: 'ledger liverows', id: 'liveRows', 'data-key': 'liverows', 'data-patch': '' }, rows.map((d) => {
        const chip = liveChip(d, true);
        const wrong = wrongKind(d.type);
        return h('div', { class: 'row liverow', 'data-key': 'live:' + d.draft },
            h('span', { class: 'rowname', text: nameWord(d.name) }),
            h('span', { class: 'quiet', text: madeWithLine(d.who) }),
            chip ? h('span', { class: 'chip ' + chip[1] }, chip[1] === 'running' ? h('span', { class: 'dot run', 'aria-hidden': 'true' }) : null, chip[0]) : null,
            wrong ? h('span', { class: 'quiet', text: wrong }) : h('button', { type: 'button', class: 'btn text', onclick: () => openAiDraft(d.draft) }, 'open'));
    }));
}

let tick = 0;
function keepTicking() {
    const live = () => [...FLOW.byDraft.values()].some((d) => Date.now() - d.at < KEPT_LIVE_MS + NOW_MS);
    if (tick || !live()) return;
    tick = setInterval(() => {
        if (!live()) { clearInterval(tick); tick = 0; return; }
        FLOW.hooks.repaint();
        FLOW.hooks.panel();
    }, 15000);
}

// The account switch empties the flow.
export function resetFlow() {
    Object.assign(FLOW, { events: [], following: '', hold: false, sent: null, newer: null, ready: false, lastNotice: 0, started: false });
    FLOW.held.clear(); FLOW.byDraft.clear(); FLOW.lists.clear(); FLOW.listAsked.clear(); FLOW.noticeAt.clear();
    connector = { asked: false, connected: false, apps: [] };
}
perAccount('aiflow', () => { resetFlow(); if (store.account()) setTimeout(() => initFlow(), 0); });

export function onDraftPublished() {}
