// The build chat's panel and turns: who builds, the box and up next, sending to orvek AI or a program
// on this computer, a message the server holds, stopping, the "build" and "agent" streams and the log
// kept with the session. The feed draws the lines when it is there; else they are plain text lines.
import { h, patch, toast, plainText, store, picker, pickItems, pickSet } from '../../kit/dom.js';
import { state, model, bridge, signedIn, isOffline, pubId, syncNow } from '../../core/store.js';
import { V, askSignIn, showTab } from '../../core/nav.js';
import { invoke, provided } from '../../core/registry.js';
import { openService } from '../../services/addresses.js';

export const WORDS = {
    noSession: 'This panel has no plugin open. Open the plugin and press edit to change it.',
    filesOnly: 'Say what the AI should do with the files.',
    gone: 'This plugin was deleted elsewhere (on the website or another computer).' + ' Your words stay here.',
    checking: 'Being checked. You can change it again when that is done.',
    five: 'Five messages are already waiting. Let the AI catch up first.',
    running: 'A message is still running. Wait for it, or stop it.',
    couldNotStart: 'could not start',
    couldNotStop: 'could not stop it',
    notSaved: 'edits not saved yet: ',
    offline: "You're offline. This needs a connection.",
    elsewhere: 'orvek AI is working on this plugin in another window. What you type is kept.',
    priorWork: 'What do you want to change?',
    fresh: 'describe the plugin: "a warm tape-style saturator with a drive knob and a tone control"',
    other: 'What should change?',
    queueTip: 'It is sent when the current turn ends',
    signIn: 'sign in to make plugins',
    signInWhy: 'Building needs an account. Playing and fine-tuning do not.',
    removed: 'removed from your account',
    removedWhy: 'This copy stays on this computer with its chat. It is no longer saved to your account.',
    usage: 'Usage numbers are on. They count what happens in the app, never what you type. Turn them off in account, privacy.',
    reaper: 'To type here in Reaper, open the + menu at the top right of this plugin window and tick “Send all keyboard input to plug-in”.',
    stopped: 'Stopped: the window closed.',
};
export const NAMES = { orvek: 'orvek AI', claude: 'Claude Code', codex: 'Codex', own: 'your AI app' };
const PROGRAMS = ['claude', 'codex'];
const EFFORTS = ['quick', 'balanced', 'thorough'];
export const TOOL_WORDS = {
    new: 'starting the plugin', read_file: 'reading', write_file: 'writing', edit_file: 'editing', build: 'building and checking',
    validate: 'checking', render: 'listening to it', look: 'looking at the screen', guide: 'reading the guide',
    list_drafts: 'looking at your plugins', open_draft: 'opening the plugin', preview_link: 'making a preview link', edit_plugin: 'opening the plugin',
};
const BUILD_TYPES = new Set(['text', 'tool', 'done', 'failed', 'loaded', 'cost', 'divider', 'sent']);
const CREDIT_CODES = new Set(['no_credits', 'welcome_cap', 'run_credits']);
const MAX_QUEUE = 5;
const KEEP_MS = 400;
const HOLD_MS = 600000;
const TICK_MS = 2000;
const TOOLS_GAP_MS = 5000;
const SID = /^[a-z0-9]{1,64}$/;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
// The feed's word rules, there from the page's start.
const agentWords = (code, key, text = '') => invoke('agentWords', code, key, text) || '';
const isHoldCode = (code) => !!invoke('isHoldCode', code);
const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
const rec = (id, make = false) => invoke('chatRecord', id, make) || null;
const cur = () => invoke('chatRecord') || null;
const isCur = (r) => !!r && !!P.host && P.session === r.id;

// ---------------------------------------------------------------------------------------------------
// The panel's own state

const P = {
    host: null, session: '', box: null, parts: null, tools: null, toolsAt: 0, looking: false, models: new Map(),
    stopError: '', tick: 0, keepTimer: 0, saveTimers: new Map(), presenceSeen: new Map(), reaperDismissed: false,
};

export function aiName() {
    const r = cur();
    return NAMES[r ? whoOf(r) : 'orvek'] || NAMES.orvek;
}

// ---------------------------------------------------------------------------------------------------
// Who builds

const bridgeOk = () => (Number(state.bridge) || 0) >= 14;
const sandboxed = () => !!(P.tools && P.tools.sandboxed);
const toolOf = (key) => (P.tools && Array.isArray(P.tools.tools) ? P.tools.tools.find((t) => isObj(t) && t.id === key) : null) || null;
const offered = (key) => bridgeOk() && !!P.tools && !sandboxed() && !!toolOf(key) && !!toolOf(key).found;
const isHere = (key) => key === 'orvek' || (PROGRAMS.includes(key) && (offered(key) || sandboxed() || !P.tools));
const settings = () => (isObj(state.settings) ? state.settings : {});
const remembered = () => { const k = settings().ai; return PROGRAMS.includes(k) && isHere(k) ? k : 'orvek'; };

const SERVER_WHO = { 'own-ai:Claude Code': 'claude', 'own-ai:Codex': 'codex', 'orvek-ai': 'orvek' };
function loggedWho(r) {
    const entries = r.plugin && provided('convEntries') ? invoke('convEntries', r.plugin) || [] : [];
    let server = null;
    for (let i = entries.length - 1; i >= 0; i--) {
        const e = entries[i];
        if (e && (SERVER_WHO[e.who] || e.kind === 'turn')) { server = { who: SERVER_WHO[e.who] || 'orvek', at: Number(e.at) || 0 }; break; }
    }
    const line = lastOf(r.log, 'who');
    const local = line && (PROGRAMS.includes(line.who) || line.who === 'orvek') ? line.who : '';
    if (server && local && server.who !== local) {
        const you = lastOf(r.log, 'you');
        return you && Number(you.at) >= server.at * 1000 ? local : server.who;
    }
    return (server && server.who) || local || (r.started ? 'orvek' : '');
}

export function whoOf(r) {
    const key = (r.sat && r.who) || r.pick || loggedWho(r) || remembered();
    return isHere(key) && (key === 'orvek' || PROGRAMS.includes(key)) ? key : 'orvek';
}

export function pickWho(key) {
    const r = cur();
    if (!r || r.running || r.sending || !(key === 'orvek' || PROGRAMS.includes(key))) return;
    if (r.sat && r.who !== key && r.started) { r.started = false; bridge?.call('buildFresh', r.id).catch(() => {}); }
    r.sat = false;
    r.who = '';
    r.pick = key;
    if (key === 'orvek' || bridgeOk()) setSetting('ai', key);
    if (PROGRAMS.includes(key)) loadModels(key);
    redraw();
    invoke('loadAiBalance', true);
}
// Without a key: the picker of who builds opens.
export function chooseAgain(key) {
    if (key) { pickWho(key); return; }
    const pick = P.parts && P.parts.who;
    if (pick && !pick.disabled) { loadTools(false); pick.click(); }
}

function setSetting(key, value) {
    if (isObj(state.settings)) state.settings[key] = value;
    bridge?.call('setSetting', key, value).catch(() => {});
}

async function loadTools(force = true) {
    if (!bridgeOk() || !bridge || P.looking) return;
    const now = Date.now();
    if (!force && now - P.toolsAt < TOOLS_GAP_MS) return;
    P.looking = true;
    P.toolsAt = now;
    let a = null;
    try { a = force ? await bridge.call('agentTools', true) : await bridge.call('agentTools', false, 'quick'); } catch { a = null; }
    P.looking = false;
    if (!isObj(a) || !Array.isArray(a.tools)) { if (!P.tools) P.tools = { tools: [], sandboxed: false }; redraw(); return; }
    const next = {
        tools: a.tools.filter((t) => isObj(t) && PROGRAMS.includes(t.id)).map((t) => ({ id: t.id, found: !!t.found, tooOld: !!t.tooOld, version: str(t.version, 20), signedIn: !!t.signedIn, hint: str(t.hint, 200) })),
        sandboxed: !!a.sandboxed, standalone: !!a.standalone,
    };
    const changed = JSON.stringify(next) !== JSON.stringify(P.tools);
    P.tools = next;
    if (changed) redraw();
}

async function loadModels(key) {
    if (P.models.has(key) || !bridge) return;
    P.models.set(key, null);
    let a = null;
    try { a = await bridge.call('agentModels', key); } catch { a = null; }
    const list = isObj(a) && Array.isArray(a.models) ? a.models.filter((m) => isObj(m) && typeof m.id === 'string' && m.id).slice(0, 40).map((m) => ({ id: str(m.id, 80), name: str(m.name || m.id, 40), isDefault: !!m.isDefault })) : [];
    P.models.set(key, list);
    redraw();
}
function modelOf(key) {
    const list = P.models.get(key) || [];
    const kept = store.get('agentModel:' + key);
    if (list.some((m) => m.id === kept)) return kept;
    return (list.find((m) => m.isDefault) || list[0] || {}).id || '';
}

// A program's problem: [line, more, button] or null.
export function problemOf(key) {
    if (!PROGRAMS.includes(key)) return null;
    const name = NAMES[key];
    if (!bridgeOk()) return ['Update the orvek app to chat with ' + name + ' here.', '', 'use orvek AI'];
    if (sandboxed()) return ['This DAW does not let plugins start programs, so ' + name + ' cannot run here.', 'Use orvek AI here, or open this plugin in the orvek app.', 'use orvek AI'];
    if (!P.tools) return ['looking for ' + name + ' on this computer…', '', ''];
    const t = toolOf(key);
    if (!t || !t.found) return [name + ' is not on this computer.', t ? t.hint : '', 'check again'];
    if (t.tooOld) return [name + ' ' + t.version + ' is too old.', t.hint, 'check again'];
    if (!t.signedIn) return [name + ' is not signed in.', t.hint, 'check again'];
    return null;
}

// ---------------------------------------------------------------------------------------------------
// Who else works on it

const copies = () => (Array.isArray(model.workingCopies) ? model.workingCopies : []).filter(isObj);
function presenceNow(p) {
    if (!isObj(p) || !p.now) return false;
    const key = JSON.stringify([p.by, p.app, p.at, p.now, p.for]);
    if (!P.presenceSeen.has(key)) {
        P.presenceSeen.set(key, Date.now());
        if (P.presenceSeen.size > 400) P.presenceSeen.delete(P.presenceSeen.keys().next().value);
    }
    return Date.now() < P.presenceSeen.get(key) + (Number(p.for) || 0) * 1000;
}
// The server's running turn of the plug-in's conversation, and its last ending.
function serverTurns(r) {
    const entries = r.plugin && provided('convEntries') ? invoke('convEntries', r.plugin) || [] : [];
    let running = null, ended = null;
    for (let i = entries.length - 1; i >= 0; i--) {
        const t = entries[i] && entries[i].turn;
        if (!isObj(t)) continue;
        if (t.running && !running) running = t;
        if (!t.running && !ended) ended = t;
        if (running || ended) break;
    }
    return { running, ended };
}
// orvek AI works on this plug-in from another window (or another computer).
function otherWorking(r) {
    if (r.running || r.sending) return null;
    const t = serverTurns(r).running;
    if (t) return { id: typeof t.id === 'string' || typeof t.id === 'number' ? String(t.id) : '' };
    const c = copies().find((x) => (!x.state || x.state === 'active') && isObj(x.presence) && x.presence.by === 'orvek-ai' && !x.presence.mine
        && ((r.plugin && x.plugin === r.plugin) || (!r.plugin && !x.plugin)));
    return c && presenceNow(c.presence) ? { id: '' } : null;
}
// An AI app outside this system made a step on it in the last 20 s.
function appWorking(r) {
    if (!r.plugin) return null;
    const w = invoke('aiWorkingOn', r.plugin);
    return isObj(w) ? w : null;
}
const agentRuns = (r) => !!state.agentRunning && state.agentRunning === r.id;
const busy = (r) => r.running || r.sending || r.heldByServer || !!otherWorking(r) || !!appWorking(r) || agentRuns(r);

// ---------------------------------------------------------------------------------------------------
// Lines and the log

function stamp(line) {
    let rnd = '';
    for (let i = 0; i < 10; i++) rnd += Math.floor(Math.random() * 36).toString(36);
    return { ...line, cid: 'c' + Date.now().toString(36) + rnd, at: Date.now() };
}
const lastOf = (log, type) => { for (let i = log.length - 1; i >= 0; i--) if (log[i] && log[i].type === type) return log[i]; return null; };
const lastShown = (log) => { for (let i = log.length - 1; i >= 0; i--) if (log[i] && log[i].type !== 'who' && log[i].type !== 'cost') return log[i]; return null; };

// The newest 1000 lines; while the text is over 500 KB, the oldest tenth goes again.
export function logText(log) {
    let lines = log.slice(-1000).map((l) => { const c = { ...l }; delete c.pending; return c; });
    let text = JSON.stringify(lines);
    while (text.length > 500 * 1024 && lines.length > 1) { lines = lines.slice(Math.ceil(lines.length / 10)); text = JSON.stringify(lines); }
    return text;
}
export function saveLog(id) {
    const r = rec(id);
    if (!r || !bridge) return Promise.resolve(false);
    clearTimeout(P.saveTimers.get(id));
    P.saveTimers.delete(id);
    const title = r.title && r.title.toLowerCase() !== 'new plugin' ? r.title : '';
    return bridge.call('buildSaveLog', r.id, logText(r.log), title).catch(() => false);
}
export function saveLogSoon(id) {
    clearTimeout(P.saveTimers.get(id));
    P.saveTimers.set(id, setTimeout(() => saveLog(id), KEEP_MS));
}

// ---------------------------------------------------------------------------------------------------
// The box and up next

function keepQueue(r) {
    const q = r.queue.slice(0, MAX_QUEUE).map((t) => String(t).slice(0, 4000));
    if (!q.length) { store.set('upnext:' + r.id, null); return; }
    store.set('upnext:' + r.id, r.heldByServer ? { q, held: true, words: str(r.holdWords || '', 300), code: r.sendCode || '' } : { q });
}
function keepDraft(r, now = false) {
    clearTimeout(P.keepTimer);
    const write = () => store.set('unsent:' + r.id, r.draft ? r.draft.slice(0, 4000) : null);
    if (now || !r.draft) write(); else P.keepTimer = setTimeout(write, KEEP_MS);
}
function setBox(r, text) {
    r.draft = text;
    if (isCur(r) && P.box) P.box.value = text;
    keepDraft(r, true);
}
const boxText = (r) => (isCur(r) && P.box ? P.box.value : r.draft || '');

export function queueBack(r) {
    if (!r) return;
    const all = [boxText(r), ...r.queue].map((t) => String(t || '').trim()).filter(Boolean);
    r.queue = [];
    r.queueHold = false;
    setBox(r, all.join('\n\n'));
    keepQueue(r);
}

export function putInBox(text) {
    const r = cur();
    if (!r || typeof text !== 'string') return;
    const t = plainText(text, 4000);
    const had = boxText(r).trim();
    setBox(r, had ? had + '\n\n' + t : t);
    redraw();
    P.box?.focus();
}
// Words placed in the box, not sent: {text, kind} or a text.
export function handOver(what) {
    const text = typeof what === 'string' ? what : isObj(what) && typeof what.text === 'string' ? what.text : '';
    if (!text) return;
    invoke('setWsMode', 'plugin');
    putInBox(text);
}

export function drainQueue(r) {
    if (!r || r.running || r.sending || r.heldByServer || otherWorking(r) || appWorking(r) || agentRuns(r) || !r.queue.length) return;
    const text = r.queue.shift();
    keepQueue(r);
    deliver(r, text);
}
export function drainQueued(id) { drainQueue((typeof id === 'string' && rec(id)) || cur()); }

// ---------------------------------------------------------------------------------------------------
// Sending

export function sendBuild() {
    const r = cur();
    if (!r) { toast(WORDS.noSession, true); return; }
    const text = boxText(r).trim();
    if (!text) {
        if ((invoke('attachedOf', r.id) || []).length) { r.sendError = WORDS.filesOnly; r.sendCode = ''; redraw(); }
        return;
    }
    if (invoke('sessionSyncState', r.id) === 'gone') { r.sendError = WORDS.gone; r.sendCode = ''; redraw(); return; }
    if (!signedIn()) { askSignIn(); return; }
    if (isOffline()) return;
    if (invoke('finishChecking', r.id)) { r.sendError = WORDS.checking; r.sendCode = ''; redraw(); return; }
    if (PROGRAMS.includes(whoOf(r)) && problemOf(whoOf(r))) return;  // the message waits in the box
    if (busy(r)) {
        if (r.queue.length >= MAX_QUEUE) { r.sendError = WORDS.five; r.sendCode = 'five'; redraw(); return; }
        setBox(r, '');
        r.queue.push(text.slice(0, 4000));
        keepQueue(r);
        redraw();
        return;
    }
    setBox(r, '');
    deliver(r, text);
}

function fixWho(r, key) {
    r.sat = true;
    r.who = key;
    const last = lastOf(r.log, 'who');
    if ((last ? last.who : '') !== key && (last || key !== 'orvek' || r.log.length)) { const line = { type: 'who', who: key }; r.log.push(line); return line; }
    return null;
}

export async function deliver(r, text) {
    if (!r || r.sending) return;
    const key = whoOf(r);
    if (PROGRAMS.includes(key)) { deliverAgent(r, text, key); return; }
    const wasSat = r.sat;
    const whoLine = r.sat ? null : fixWho(r, 'orvek');
    if (!wasSat && !settings().ai) setSetting('ai', 'orvek');
    const files = (invoke('attachedOf', r.id) || []).slice(0, 8);
    await sendTurn(r, text, stamp({ type: 'you', text, files, pending: true }), async (tuned) => {
        const look = !r.started && invoke('sessionFresh', r.id) ? (store.get('screenLook') === 'surprise' ? 'surprise' : 'fit') : '';
        let a = null;
        try { a = await bridge.call('buildStart', r.id, 'orvek', text, !!r.started, look, isObj(tuned) ? tuned.note || null : null, files); } catch { a = null; }
        return isObj(a) ? a : { ok: false, error: WORDS.couldNotStart };
    }, (a, code) => {
        if (isHoldCode(code)) { holdForServer(r, a.error, a.next); return; }
        queueBack(r);
        r.sendError = str(a.error, 300) || WORDS.couldNotStart;
        r.sendCode = ['no_credits', 'welcome_cap', 'signin'].includes(code) ? code : '';
        r.sendActions = null;
        const told = provided('orvekWords') ? invoke('orvekWords', code, r.sendError) : null;
        if (isObj(told) && typeof told.text === 'string' && told.text) { r.sendError = str(told.text, 300); r.sendActions = Array.isArray(told.actions) ? { for: r.sendError, list: told.actions.slice(0, 1) } : null; }
        if (!wasSat) { r.sat = false; r.who = ''; if (whoLine) r.log = r.log.filter((l) => l !== whoLine); }
    });
}

async function deliverAgent(r, text, key) {
    const wasSat = r.sat;
    const whoLine = r.sat ? null : fixWho(r, key);
    const files = (invoke('attachedOf', r.id) || []).slice(0, 8);
    const info = (invoke('attachedInfo', r.id) || []).slice(0, 8);
    await sendTurn(r, text, stamp({ type: 'you', text, files, fileInfo: info, pending: true }), async (tuned) => {
        const fresh = invoke('sessionFresh', r.id) || !r.plugin;
        const name = fresh ? '' : r.title && r.title.toLowerCase() !== 'new plugin' ? r.title : '';
        const effort = EFFORTS.includes(settings().aiEffort) ? settings().aiEffort : 'balanced';
        let a = null;
        try { a = await bridge.call('agentSend', r.id, key, modelOf(key), effort, text, r.plugin || '', name, isObj(tuned) ? tuned.note || null : null, files); } catch { a = null; }
        return isObj(a) ? a : { ok: false, code: 'start' };
    }, (a, code) => {
        queueBack(r);
        r.sendError = code ? agentWords(code, key, a.error) : str(a.error, 300) || agentWords('start', key);
        r.sendCode = code === 'signin' ? 'signin' : '';
        if (['missing', 'old', 'notsigned'].includes(code)) loadTools(true);
        if (!wasSat) { r.sat = false; r.who = ''; if (whoLine) r.log = r.log.filter((l) => l !== whoLine); }
    });
}

// One message on its way: its line while it is sent, fine-tune's edits saved first, then started, or
// taken back into up next with the refusal (refused(answer, code)).
async function sendTurn(r, text, you, send, refused) {
    r.log.push(you);
    r.sending = true;
    r.sendError = '';
    r.sendCode = '';
    r.sendActions = null;
    redraw();
    const tuned = provided('tuneBeforeAi') ? await invoke('tuneBeforeAi', r) : { ok: true, note: null };
    const a = isObj(tuned) && tuned.ok === false ? { ok: false, error: WORDS.notSaved + str(tuned.reason || tuned.error, 200), code: '' } : await send(tuned);
    invoke('tuneAiStarted', a.ok !== false, isObj(tuned) ? tuned.note : null);
    r.sending = false;
    if (a.ok === false) {
        r.log = r.log.filter((l) => l !== you);
        r.queue.unshift(text);
        refused(a, typeof a.code === 'string' ? a.code : '');
    } else {
        delete you.pending;
        r.started = true;
        r.running = true;
        invoke('clearAttached', r.id);
        saveLog(r.id);
        invoke('refreshSessions');
    }
    redraw();
}

// ---------------------------------------------------------------------------------------------------
// A message the server holds

export function holdForServer(r, words, next) {
    r.heldByServer = true;
    r.queueHold = true;
    r.heldAt = Date.now();
    r.acctBusySeen = false;
    r.holdWords = str(words, 240) || WORDS.running;
    r.sendError = r.holdWords;
    r.sendCode = next === 'credits' ? 'run_credits' : '';
    keepQueue(r);
    if (r.plugin) invoke('convRead', r.plugin, 'since', '');
    startTick();
}
function release(r, send) {
    r.heldByServer = false;
    r.queueHold = false;
    r.acctBusySeen = false;
    r.heldAt = 0;
    r.sendError = '';
    r.sendCode = '';
    if (send) { keepQueue(r); drainQueue(r); } else queueBack(r);
}
const ENDED_BADLY = new Set(['refused', 'failed', 'cancelled', 'canceled']);
function followHold(r) {
    if (!r.heldByServer) return;
    if (!r.heldAt) r.heldAt = Date.now();
    if (Date.now() - r.heldAt >= HOLD_MS) { release(r, false); r.sendError = WORDS.running; r.sendCode = ''; return; }
    if (r.running || otherWorking({ ...r, running: false, sending: false })) { r.acctBusySeen = true; return; }
    if (!r.acctBusySeen) return;
    const ended = serverTurns(r).ended;
    const outcome = ended && isObj(ended.end) ? String(ended.end.outcome || '') : '';
    release(r, !ENDED_BADLY.has(outcome));
}

function startTick() {
    if (P.tick) return;
    P.tick = setTimeout(function beat() {
        P.tick = setTimeout(beat, TICK_MS);
        if (V.tab !== 'build' || document.hidden || !P.host) return;
        const r = cur();
        if (!r) return;
        followHold(r);
        if (r.plugin) invoke('convFollow', r.plugin, '');
        if (!r.heldByServer && r.queue.length && !busy(r)) drainQueue(r);
        if (PROGRAMS.includes(whoOf(r)) && problemOf(whoOf(r))) loadTools(false);
        const seen = JSON.stringify([r.id, !!otherWorking(r), !!appWorking(r), r.heldByServer, r.queue.length]);
        if (seen !== P.seen) { P.seen = seen; redraw(); }
    }, 500);
}

// ---------------------------------------------------------------------------------------------------
// Stopping

async function stop() {
    const r = cur();
    if (!r || r.sending) return;
    P.stopError = '';
    queueBack(r);
    if (r.heldByServer) { release(r, false); redraw(); return; }
    const other = otherWorking(r);
    if (other) {
        let a = null;
        if (other.id) { try { a = await bridge.call('siteApi', 'POST', '/api/ai/jobs/' + encodeURIComponent(other.id) + '/cancel', '{}'); } catch (e) { a = { ok: false, error: e && e.message }; } }
        if (!isObj(a) || a.ok === false || Number(a.status) >= 400) P.stopError = (isObj(a) && (str(a.error, 200) || (isObj(a.data) && str(a.data.error, 200)))) || WORDS.couldNotStop;
        redraw();
        return;
    }
    if (PROGRAMS.includes(whoOf(r)) || agentRuns(r)) bridge.call('agentStop', r.id).catch(() => {});
    else bridge.call('buildCancel', r.id).catch(() => {});
    redraw();
    for (let i = 0; i < 40 && (r.running || agentRuns(r)); i++) await new Promise((go) => setTimeout(go, 150));
    redraw();
}

// ---------------------------------------------------------------------------------------------------
// The "build" stream: orvek AI's turns

const highestSeq = (r) => { if (r.maxSeq === undefined) r.maxSeq = r.log.reduce((m, l) => (Number.isInteger(l && l.seq) && l.seq > m ? l.seq : m), 0); return r.maxSeq; };

function buildLine(e) {
    const l = { type: e.type };
    for (const k of ['via', 'code', 'outcome', 'next', 'stage', 'kind', 'error', 'version', 'agent']) if (typeof e[k] === 'string') l[k] = str(e[k], k === 'error' ? 300 : 40);
    if (typeof e.text === 'string') l.text = plainText(e.text, 32000);
    for (const k of ['credits', 'available', 'version']) if (typeof e[k] === 'number' && Number.isFinite(e[k])) l[k] = e[k];
    if (e.type === 'loaded') {
        l.text = str(e.text, 60);
        l.hasUi = !!e.hasUi;
        l.rebased = !!e.rebased;
        if (isObj(e.status)) l.status = statusOf(e.status);
    }
    if (Number.isInteger(e.seq)) l.seq = e.seq;
    return stamp(l);
}
function statusOf(s) {
    return {
        stage: s.stage === 'screen' ? 'screen' : 'engine', summary: str(s.summary, 400),
        changes: (Array.isArray(s.changes) ? s.changes : []).filter((c) => typeof c === 'string').slice(0, 12).map((c) => str(c, 160)),
        look: str(s.look, 160),
    };
}

export function onBuildEvents(msg) {
    if (!isObj(msg) || typeof msg.id !== 'string' || !SID.test(msg.id) || !Array.isArray(msg.events)) return;
    const r = rec(msg.id, true);
    if (!r) return;
    let ended = false, loadedName = '';
    const wasHeld = r.heldByServer;
    for (const e of msg.events) {
        if (!isObj(e) || !BUILD_TYPES.has(e.type)) continue;
        const end = e.type === 'done' || e.type === 'failed';
        if (Number.isInteger(e.seq)) {
            if (e.seq <= highestSeq(r)) { if (end) { r.running = false; ended = true; } continue; }
            r.maxSeq = e.seq;
        }
        if (e.type === 'sent') { const you = lastOf(r.log, 'you'); if (you && Array.isArray(e.refs)) you.refs = e.refs.filter(isObj).slice(0, 8); continue; }
        if (!end && e.type !== 'loaded') r.running = true;
        const line = buildLine(e);
        const last = lastShown(r.log);
        if (e.type === 'tool' && last && last.type === 'tool' && last.text === line.text) continue;
        const sameDone = e.type === 'done' && (lastOf(r.log, 'text') || {}).text === line.text && !!line.text;
        if (end) { r.running = false; ended = true; if (line.via === 'orvek' || !line.via) invoke('loadAiBalance', true); }
        if (e.type === 'failed' && line.via !== 'agent') {
            if (isHoldCode(line.code) && !r.heldByServer) {
                // The message goes back to wait for the other turn: its line and this failure leave.
                const you = lastOf(r.log, 'you');
                if (you) { r.log = r.log.filter((l) => l !== you); r.queue.unshift(you.text || ''); }
                holdForServer(r, line.text, line.next);
                continue;
            }
        }
        if (!sameDone) r.log.push(line);
        if (e.type === 'failed') {
            if (r.heldByServer) release(r, false);
            else queueBack(r);
            if (line.via === 'orvek' && !line.outcome && !isHoldCode(line.code) && !boxText(r).trim()) {
                const you = lastOf(r.log, 'you');
                if (you && you.text) setBox(r, you.text);
            }
        }
        if (e.type === 'done' && wasHeld && r.heldByServer) release(r, true);
        if (e.type === 'loaded' && line.text) loadedName = line.text;
    }
    if (r.heldByServer && r.running) r.acctBusySeen = true;
    if (loadedName) builtHere(r, loadedName, lastOf(r.log, 'loaded'));
    invoke('syncTuneLock');
    saveLogSoon(r.id);
    if (isCur(r)) redraw();
    if (ended || loadedName) invoke('refreshSessions');
    setTimeout(() => drainQueue(r), 80);
}

function builtHere(r, name, line) {
    r.hasPlugin = true;
    if ((!r.title || r.title.toLowerCase() === 'new plugin') && r.kind !== 'edit') r.title = name.slice(0, 60);
    if (isCur(r)) {
        if (line && line.rebased) invoke('noteRebased');
        if (!line || !line.rebased) invoke('setWsMode', 'plugin');
        invoke('setFresh', false);
        if (V.tab === 'build') showTab();
    } else {
        r.ready = true;
        toast('“' + (r.title || name) + '” finished building');
    }
}

// ---------------------------------------------------------------------------------------------------
// The "agent" stream: a program's run

export function onAgentEvents(msg) {
    if (!isObj(msg) || typeof msg.session !== 'string' || !SID.test(msg.session)) return;
    const r = rec(msg.session);
    if (!r) return;
    const key = PROGRAMS.includes(r.who) ? r.who : PROGRAMS.includes(whoOf(r)) ? whoOf(r) : 'claude';
    const name = NAMES[key];
    let played = null;
    for (const e of Array.isArray(msg.events) ? msg.events : []) {
        if (!isObj(e)) continue;
        const last = lastShown(r.log);
        if (e.type === 'text' && typeof e.text === 'string' && e.text) { r.running = true; r.log.push(stamp({ type: 'text', agent: key, text: plainText(e.text, 4000) })); }
        else if (e.type === 'tool' && Object.prototype.hasOwnProperty.call(TOOL_WORDS, e.tool)) {
            r.running = true;
            const path = str(e.path, 80);
            const text = TOOL_WORDS[e.tool] + (path ? ' ' + path : '') + '…';
            if (!(last && last.type === 'tool' && last.agent === key && last.text === text)) r.log.push(stamp({ type: 'tool', agent: key, text }));
        } else if (e.type === 'built') {
            if (e.ok) {
                const line = { type: 'loaded', agent: key, text: str(e.name, 60) || 'the plugin' };
                const stage = e.stage === 'screen' || e.stage === 'engine' ? e.stage : '';
                if (stage) { line.status = statusOf({ ...(isObj(e.status) ? e.status : {}), stage }); line.hasUi = stage === 'screen'; }
                if (Number.isInteger(e.version)) line.version = e.version;
                r.log.push(stamp(line));
                played = line;
            } else if (e.unavailable) r.log.push(stamp({ type: 'text', agent: key, text: 'The build service is busy. ' + name + ' tries again.' }));
            else r.log.push(stamp({ type: 'agentbad', who: key, failed: (Array.isArray(e.failed) ? e.failed : []).slice(0, 12).map((f) => str(typeof f === 'string' ? f : isObj(f) ? f.message : '', 160)).filter(Boolean) }));
        } else if (e.type === 'done') r.running = false;
        else if (e.type === 'failed') {
            r.running = false;
            r.log.push(stamp({ type: 'agentend', who: key, code: str(e.code, 20) || 'ended', detail: str(e.detail || e.error, 300) }));
        }
    }
    if (msg.finished) r.running = false;
    if (played) playBuild(r, played);
    saveLogSoon(r.id);
    if (isCur(r)) redraw();
    if (msg.finished) { invoke('refreshSessions'); setTimeout(() => drainQueue(r), 80); }
}

async function playBuild(r, line) {
    r.hasPlugin = true;
    if (r.plugin) { syncNow(true); return; }
    const rowPlugin = () => {
        const rows = V.sessionsInfo && Array.isArray(V.sessionsInfo.sessions) ? V.sessionsInfo.sessions : [];
        return pubId((rows.find((x) => x && x.id === r.id) || {}).plugin);
    };
    for (let i = 0; i < 30 && !rowPlugin(); i++) {
        await invoke('refreshSessions');
        if (rowPlugin()) break;
        await new Promise((go) => setTimeout(go, 700));
    }
    if (rowPlugin()) r.plugin = rowPlugin();
    if (line && line.text && (!r.title || r.title.toLowerCase() === 'new plugin')) r.title = line.text;
    if (isCur(r)) { invoke('setFresh', false); redraw(); }
}

// ---------------------------------------------------------------------------------------------------
// Drawing

function stageLine(r) {
    const since = [];
    for (let i = r.log.length - 1; i >= 0; i--) { if (r.log[i].type === 'you') break; since.unshift(r.log[i]); }
    const steps = since.filter((l) => l.type === 'tool' && (l.stage === 'engine' || l.stage === 'screen'));
    const newest = steps.length ? steps[steps.length - 1].stage : '';
    const enginePassed = since.some((l) => l.type === 'tool' && l.stage === 'engine' && /build passed/.test(l.text || ''));
    if (newest === 'screen') return enginePassed ? 'Engine done. Building the screen.' : 'Building the screen.';
    if (newest === 'engine') return enginePassed ? 'Engine done.' : 'Building the engine.';
    return 'working…';
}
// A new plug-in's tracker while a turn runs and the engine or the screen is still missing.
function tracker(r) {
    if (!(r.running || agentRuns(r)) || !invoke('sessionFresh', r.id)) return null;
    const turn = r.log.slice(r.log.lastIndexOf(lastOf(r.log, 'you')) + 1);
    const loaded = turn.filter((l) => l.type === 'loaded');
    const engine = loaded.length > 0 || turn.some((l) => l.type === 'tool' && l.stage === 'engine' && /build passed/.test(l.text || ''));
    const screen = loaded.some((l) => l.hasUi);
    if (engine && screen) return null;
    const newest = (turn.filter((l) => l.type === 'tool' && l.stage).at(-1) || {}).stage || 'engine';
    const part = (name, done) => h('span', { class: 'chatpart' + (done ? ' done' : newest === name ? ' on' : ''), text: name + (done ? ' done' : newest === name ? ' building…' : '') });
    return h('div', { class: 'chattracker', 'data-key': 'tracker' }, part('engine', engine), part('screen', screen));
}

function workingLine(r) {
    if (!(r.running || agentRuns(r)) || r.sending) return null;
    const cost = lastOf(r.log.slice(r.log.lastIndexOf(lastOf(r.log, 'you'))), 'cost');
    const credits = whoOf(r) === 'orvek' && cost && Number.isFinite(cost.credits) ? ' · ' + cost.credits + ' so far' : '';
    return h('div', { class: 'chatworking', 'data-key': 'working', role: 'status' }, h('span', { class: 'dot run', 'aria-hidden': 'true' }), h('span', { text: stageLine(r) + credits }));
}

function paintFeed(r, el) {
    const who = whoOf(r);
    invoke('paintFeed', el, r, { name: NAMES[who], who, running: !!(r.running || agentRuns(r)), working: workingLine(r), gone: invoke('sessionSyncState', r.id) === 'gone',
        fresh: !!invoke('sessionFresh', r.id), hasScreen: !!(state.plugin && state.plugin.hasUi) });
}

function hintOf(r) {
    if (isOffline()) return WORDS.offline;
    const app = appWorking(r);
    if (app) return (str(app.who, 40) || NAMES.own) + ' is working on it now.';
    if (otherWorking(r)) return WORDS.elsewhere;
    const key = whoOf(r);
    if (r.running || r.sending || agentRuns(r)) return NAMES[key] + ' is working. Write the next message: it is sent when this turn ends';
    if (r.hasPlugin || r.log.length) return WORDS.priorWork;
    if (invoke('sessionFresh', r.id)) return WORDS.fresh;
    return WORDS.other;
}

function whoRow(r) {
    if (!signedIn()) return null;
    const key = whoOf(r);
    const items = [{ value: 'orvek', label: NAMES.orvek }, ...PROGRAMS.filter(offered).map((k) => ({ value: k, label: NAMES[k] }))];
    if (!items.some((i) => i.value === key)) items.push({ value: key, label: NAMES[key] });
    let pick = P.parts.who;
    const locked = !!(r.running || r.sending);
    if (!pick) {
        pick = picker({ id: 'chatWho', label: 'who builds', items, value: key, onchange: (v) => pickWho(v) });
        pick.addEventListener('pointerdown', () => loadTools(false));
        P.parts.who = pick;
    } else { pickItems(pick, items); pickSet(pick, key); }
    pick.disabled = locked;
    const prior = r.hasPlugin || r.log.length > 0;
    const problem = problemOf(key);
    let modelPick = null;
    if (PROGRAMS.includes(key) && !problem) {
        const list = P.models.get(key);
        if (list === undefined) loadModels(key);
        const chosen = modelOf(key);
        modelPick = list && list.length
            ? picker({ id: 'chatModel', label: 'model', items: list.map((m) => ({ value: m.id, label: m.name })), value: chosen, onchange: (v) => store.set('agentModel:' + key, v) })
            : h('span', { class: 'quiet', id: 'chatModel', text: list ? 'its default model' : 'models…' });
    }
    const own = !prior && provided('ownAiLink') ? invoke('ownAiLink') : null;
    const connect = !own && !PROGRAMS.some(offered) ? h('button', { type: 'button', class: 'btn text quiet', id: 'chatConnect', onclick: () => openService('/connect-ai') }, 'build with your own AI') : null;
    return h('div', { class: 'chatwho', 'data-key': 'who' }, prior ? h('span', { class: 'quiet', text: 'continue with' }) : null, pick, modelPick, own, connect);
}

// The feed's action of a refusal: a name, or {name, label}.
function sayAction(r, a) {
    const name = typeof a === 'string' ? a : isObj(a) ? String(a.name || a.action || '') : '';
    const label = isObj(a) ? str(a.label || a.text || name, 40) : str(name, 40);
    if (!name || !label) return null;
    return h('button', { type: 'button', class: 'btn text', 'data-action': name, onclick: () => invoke('runAction', name, r) }, label);
}
function sendLine(r) {
    if (!r.sendError || r.sendCode === 'signin') return null;
    const action = r.sendActions && r.sendActions.for === r.sendError && r.sendActions.list.length ? sayAction(r, r.sendActions.list[0])
        : CREDIT_CODES.has(r.sendCode) ? h('button', { type: 'button', class: 'btn text', id: 'chatAddCredits', onclick: () => openService('/account/credits#add') }, 'add credits') : null;
    return h('div', { class: 'chatsay', id: 'chatSay', role: 'status' }, h('span', { text: r.sendError }), action);
}

function problemBlock(key) {
    const p = problemOf(key);
    if (!p) return null;
    const [line, more, button] = p;
    const act = button === 'use orvek AI' ? () => pickWho('orvek') : async (ev) => { const b = ev.currentTarget; b.textContent = 'checking…'; b.disabled = true; await loadTools(true); redraw(); };
    return h('div', { class: 'note warning chatproblem', id: 'chatProblem', role: 'status' },
        h('p', { text: line }), more ? h('p', { class: 'quiet', text: more }) : null,
        button ? h('button', { type: 'button', class: 'btn small', onclick: act }, button) : null);
}

function upNext(r) {
    if (!r.queue.length) return null;
    const app = appWorking(r);
    return h('div', { class: 'chatnext', id: 'chatNext' },
        h('div', { class: 'quiet', text: 'up next' }),
        app ? h('p', { class: 'quiet', text: (str(app.who, 40) || NAMES.own) + ' is working on it now. Yours is sent when it is done.' }) : null,
        h('ol', {}, r.queue.map((t, i) => h('li', { 'data-key': 'q' + i + ':' + t.length },
            h('span', { class: 'chatqtext', text: t }),
            h('button', { type: 'button', class: 'btn text small', title: 'remove this message', 'data-fresh': '', onclick: () => { r.queue.splice(i, 1); keepQueue(r); redraw(); } }, 'remove')))));
}

function bar(r) {
    const effort = EFFORTS.includes(settings().aiEffort) ? settings().aiEffort : 'balanced';
    const seg = h('div', { class: 'seg chateffort', role: 'group', 'aria-label': 'effort' }, EFFORTS.map((e) => h('button', {
        type: 'button', class: 'segbtn' + (e === effort ? ' on' : ''), 'aria-pressed': String(e === effort), 'data-effort': e,
        onclick: () => { setSetting('aiEffort', e); redraw(); },
    }, e)));
    const running = r.running || agentRuns(r) || !!otherWorking(r) || r.heldByServer;
    const empty = !boxText(r).trim();
    const problem = PROGRAMS.includes(whoOf(r)) && !!problemOf(whoOf(r));
    let button;
    if (running && empty) button = h('button', { type: 'button', class: 'btn', id: 'chatStop', disabled: !!r.sending, onclick: stop }, 'stop');
    else {
        const queue = busy(r);
        const off = problem || !signedIn();
        button = h('button', { type: 'button', class: 'btn ink', id: 'chatSend', 'data-net': '1', 'data-off': off ? '1' : null, 'data-title': queue ? WORDS.queueTip : null,
            title: queue ? WORDS.queueTip : null, disabled: isOffline() || off, onclick: sendBuild }, queue ? 'queue' : 'send');
    }
    return [h('span', { class: 'quiet', text: 'effort' }), seg, h('span', { class: 'chatgap' }), button];
}

function lookSwitch(r) {
    if (!invoke('sessionFresh', r.id) || r.started || r.log.some((l) => l.type === 'you') || whoOf(r) !== 'orvek') return null;
    const look = store.get('screenLook') === 'surprise' ? 'surprise' : 'fit';
    const opt = (v, word, tip) => h('button', { type: 'button', class: 'segbtn' + (look === v ? ' on' : ''), 'aria-pressed': String(look === v), title: tip, 'data-look': v, onclick: () => { store.set('screenLook', v); redraw(); } }, word);
    return h('div', { class: 'chatlook', id: 'chatLook' }, h('span', { class: 'quiet', text: "the screen's look" }),
        h('div', { class: 'seg', role: 'group' }, opt('fit', 'fit the sound', 'the AI designs the screen to match the sound'), opt('surprise', 'surprise me', 'orvek picks a design style for the screen')));
}

export function redraw() {
    const r = cur();
    if (!P.host || !r || r.id !== P.session || !P.host.isConnected) return;
    if (r.sendCode === 'five' && r.queue.length < MAX_QUEUE) { r.sendError = ''; r.sendCode = ''; }
    const key = whoOf(r);
    const settingsAi = settings().ai;
    const gone = invoke('sessionSyncState', r.id) === 'gone';
    patch(P.parts.top, [
        whoRow(r),
        signedIn() && !settingsAi && settings().usage !== 'off' && settings().usage !== false ? h('p', { class: 'quiet chatusage', 'data-key': 'usage', text: WORDS.usage }) : null,
        tracker(r),
        gone ? h('div', { class: 'note', 'data-key': 'gone' }, h('b', { text: WORDS.removed }), h('p', { text: WORDS.removedWhy })) : null,
    ]);
    paintFeed(r, P.parts.feed);
    patch(P.parts.mid, [
        !signedIn() || r.sendCode === 'signin' ? h('div', { class: 'note chatsignin', 'data-key': 'signin' }, h('b', { text: WORDS.signIn }), h('p', { text: WORDS.signInWhy }),
            h('button', { type: 'button', class: 'btn ink', onclick: () => askSignIn() }, 'sign in')) : null,
        sendLine(r),
        P.stopError ? h('div', { class: 'acterr', id: 'chatStopErr', role: 'status', text: P.stopError }) : null,
        state.hostReaper && !P.reaperDismissed && !store.get('reaperKeys') ? h('div', { class: 'note', 'data-key': 'reaper' }, h('p', { text: WORDS.reaper }),
            h('button', { type: 'button', class: 'btn small', onclick: () => { store.set('reaperKeys', true); P.reaperDismissed = true; redraw(); } }, 'got it')) : null,
        lookSwitch(r),
        PROGRAMS.includes(key) ? problemBlock(key) : null,
        upNext(r),
    ]);
    const hint = hintOf(r);
    if (P.box.placeholder !== hint) P.box.placeholder = hint;
    P.box.disabled = !signedIn() || !!appWorking(r);
    if (document.activeElement !== P.box && P.box.value !== (r.draft || '')) P.box.value = r.draft || '';
    P.boxEmpty = !boxText(r).trim();
    patch(P.parts.bar, bar(r));
    if (provided('paintCredits')) invoke('paintCredits', P.parts.credits, r, { effort: settings().aiEffort || 'balanced', fresh: !!invoke('sessionFresh', r.id), pictures: invoke('picturesOf', r.id) || 0, running: !!r.running });
}
export const chatRedraw = redraw;

// ---------------------------------------------------------------------------------------------------
// Mounting

export function mountChat(host, session) {
    if (!host || !isObj(session)) return;
    unmountChat();
    P.host = host;
    P.session = session.id;
    const box = h('textarea', { class: 'chatbox', id: 'chatBox', rows: 3, 'aria-label': 'message', spellcheck: 'true' });
    box.value = session.draft || '';
    box.addEventListener('input', () => {
        const r = cur();
        if (!r || r.id !== P.session) return;
        r.draft = box.value;
        keepDraft(r);
        // The bar changes only when the box turns empty or not (stop or send).
        const empty = !box.value.trim();
        if (empty !== P.boxEmpty) { P.boxEmpty = empty; patch(P.parts.bar, bar(r)); }
    });
    box.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) { ev.preventDefault(); sendBuild(); redraw(); }
    });
    P.box = box;
    P.parts = {
        top: h('div', { class: 'chattop', id: 'chatTop' }), feed: h('div', { class: 'chatfeed', id: 'chatFeed' }), mid: h('div', { class: 'chatmid', id: 'chatMid' }),
        boxWrap: h('div', { class: 'chatboxwrap' }, box), attach: h('div', { class: 'chatattach', id: 'chatAttach' }),
        bar: h('div', { class: 'chatbar', id: 'chatBar' }), credits: h('div', { class: 'chatcredits', id: 'chatCredits' }), who: null,
    };
    const panel = h('div', { class: 'chat', id: 'chatPanel' }, P.parts.top, P.parts.feed, P.parts.mid, P.parts.boxWrap, P.parts.attach, P.parts.bar, P.parts.credits);
    host.append(panel);
    if (provided('mountAttached')) invoke('mountAttached', P.parts.attach, session);
    if (!P.tools && bridgeOk()) loadTools(true);
    redraw();
    if (invoke('sessionFresh', session.id) || P.hadFocus) box.focus();
    startTick();
}

export function unmountChat() {
    const r = P.session ? rec(P.session) : null;
    P.hadFocus = !!P.box && document.activeElement === P.box;
    if (r) keepDraft(r, true);
    if (P.parts && P.parts.who) P.parts.who.remove();
    clearTimeout(P.tick);
    P.tick = 0;
    P.host = null;
    P.session = '';
    P.box = null;
    P.parts = null;
    P.stopError = '';
}

// The typed words are written at once when the page is hidden or goes.
const keepNow = () => { const r = P.session ? rec(P.session) : null; if (r) keepDraft(r, true); };
document.addEventListener('visibilitychange', () => { if (document.hidden) keepNow(); });
window.addEventListener('pagehide', keepNow);
