// The chat feed: each line of a session's log drawn as text, orvek AI's endings with their actions, the
// plug-in's conversation kept on the account merged with this computer's lines (never twice), the
// credits line with the balance behind it, and the keyed redraw that makes a line on screen only once.
import { h, patch, plainText, boldSpans, fmtDate, fmtSize, motionMs, toast } from '../../kit/dom.js';
import { state, model, bridge, signedIn, isOffline, pubId } from '../../core/store.js';
import { go, askSignIn } from '../../core/nav.js';
import { invoke, provided } from '../../core/registry.js';
import { openService } from '../../services/addresses.js';
import { orvekWords, outcomeCode, agentWords, isHoldCode, agentName, serviceText, costLine, cappedLine, countOf, groupNumber, withStop, PAUSED_LINE, OFFLINE_KEPT, DELETED_ELSEWHERE } from './words.js';

export const FEED_WORDS = {
    signedOut: 'You are signed out. This shows only what is on this computer.',
    loading: 'loading the conversation…',
    failed: "Could not load this plugin's conversation.",
    older: 'show older messages',
    tryAgain: 'try again',
    otherWindow: 'orvek AI is working on this in another window',
    waitingSend: 'waiting to send',
    sending: 'sending…',
    pickedUp: 'Picked up from your other computer.',
    buildSaid: 'what the build said',
    loadingCredits: 'loading credits…',
    addCredits: 'add credits',
    newConversation: 'new conversation',
};

const TEXT_MAX = 30000;
const YOU_MAX = 12000;
const HERE_MS = 600000;
const CONFIRM_MS = 15000;
const BALANCE_GAP_MS = 30000;
const FOLDS_MAX = 400;
const PROGRAMS = new Set(['claude', 'codex']);
const PROGRAM_WHO = { claude: 'own-ai:Claude Code', codex: 'own-ai:Codex' };
const LATER_THAN_WAITING = new Set(['text', 'done', 'failed', 'loaded', 'tool', 'agentend', 'agentbad']);
const VERSION = /^\d{1,4}\.\d{1,4}\.\d{1,4}$/;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v, n) => (typeof v === 'string' ? plainText(v, n) : '');
const fold = (t) => String(t ?? '').replace(/\s+/g, ' ').trim();
const hidden = (l) => !isObj(l) || l.type === 'cost' || l.type === 'who' || l.type === 'cleared';

// The session and context of the newest paint: actions and chatLine read them.
const cur = { session: null, ctx: {} };
const folds = new Set();
const redraw = () => { if (provided('chatRedraw')) invoke('chatRedraw'); };

// ---------------------------------------------------------------------------------------------------
// Pieces of a line

const spinner = () => h('span', { class: 'spinner', 'aria-hidden': 'true' });
const bold = (text, n = TEXT_MAX) => boldSpans(str(text, n));

function actionRow(actions) {
    if (!actions || !actions.length) return null;
    return h('div', { class: 'chatacts' }, actions.map((name) => h('button', { type: 'button', class: 'btn small', 'data-act': name, onclick: () => runAction(name, cur.session) }, name)));
}

function foldOf(key, lines) {
    const list = (Array.isArray(lines) ? lines : []).map((x) => str(typeof x === 'string' ? x : x && x.message, 160)).filter(Boolean).slice(0, 3);
    if (!list.length) return null;
    const d = h('details', { class: 'chatfold', open: key && folds.has(key) ? true : null, ontoggle: () => {
        if (!key) return;
        if (d.open) { if (folds.size >= FOLDS_MAX) folds.clear(); folds.add(key); } else folds.delete(key);
    } }, h('summary', { text: FEED_WORDS.buildSaid }), h('ul', {}, list.map((x) => h('li', { text: x }))));
    return d;
}

function chips(names) {
    const list = (Array.isArray(names) ? names : []).slice(0, 16).map((f) => {
        if (typeof f === 'string') return str(f, 80);
        if (!isObj(f)) return '';
        const n = str(f.name, 80);
        return n && countOf(f.bytes ?? f.size) ? n + ' · ' + fmtSize(f.bytes ?? f.size) : n;
    }).filter(Boolean);
    return list.length ? h('div', { class: 'chips' }, list.map((n) => h('span', { class: 'chip', text: n }))) : null;
}

// The wrong kind of plug-in for this window, with the name in place of "This".
function wrongKindOf(kind, name) {
    if (state.appMode || !kind) return '';
    const instrument = kind === 'instrument' || kind === 'sampler';
    const n = name || 'This plugin';
    if (instrument && !state.instrument) return n + ' is an instrument. Open it in orvek instrument.';
    if (!instrument && state.instrument && kind === 'effect') return n + ' is an effect. Open it in orvek.';
    return '';
}

// A build that loaded, as this computer draws it; the server's build notes are drawn the same way.
function loadedBody(name, version, status, kind, error) {
    const n = str(name, 80);
    if (error) return [h('p', { class: 'bad', text: str(error, 300) })];
    const wrong = wrongKindOf(kind, n);
    if (wrong) return [h('p', { text: wrong })];
    const st = isObj(status) ? status : {};
    const v = typeof version === 'string' && VERSION.test(version) ? ' v' + version : '';
    const lines = [];
    if (st.summary) lines.push(h('p', { class: 'quiet' }, bold(st.summary, 400)));
    const changes = (Array.isArray(st.changes) ? st.changes : []).filter((c) => typeof c === 'string').slice(0, 12);
    if (changes.length) lines.push(h('ul', { class: 'chatchanges' }, changes.map((c) => h('li', {}, bold(c, 160)))));
    if (st.look) lines.push(h('p', { class: 'quiet', text: 'look: ' + str(st.look, 160) }));
    return [h('p', {}, h('b', { text: n || 'the plugin' }), v, st.stage === 'engine' ? ' engine is ready: try it on the left' : ' is ready: try it on the left'), ...lines];
}

// ---------------------------------------------------------------------------------------------------
// Lines of this computer

function lastShown(all) {
    for (let i = all.length - 1; i >= 0; i--) if (!hidden(all[i]) && !(all[i].type === 'tool' && all[i].code === 'waiting_line')) return i;
    return -1;
}

function laterHas(all, index, types) {
    for (let i = index + 1; i < all.length; i++) if (isObj(all[i]) && types.has(all[i].type)) return true;
    return false;
}

// Where another message of this account runs, from the presence of the plug-in's working copy.
function whereRunning(plugin) {
    const copy = (Array.isArray(model.workingCopies) ? model.workingCopies : []).find((c) => c && c.plugin === plugin && isObj(c.presence));
    const where = copy && isObj(copy.presence.where) ? copy.presence.where : null;
    if (!where) return 'elsewhere';
    if (where.kind === 'website') return 'on the website';
    const label = str(where.label, 60).trim();
    if (where.kind === 'computer' && label) return 'on ' + label;
    if (where.kind === 'computer' || where.kind === 'app') return 'on your other computer';
    return 'elsewhere';
}

// An ending of orvek AI: {words, cost, actions}.
export function orvekEnding(l, last, session = cur.session, ctx = cur.ctx) {
    const code = typeof l.code === 'string' ? l.code : '';
    const failed = l.type === 'failed';
    const text = typeof l.text === 'string' ? l.text : '';
    let words = '';
    let actions = [];
    if ((code === 'elsewhere' || code === 'lost') && isOffline()) words = OFFLINE_KEPT;
    else if ((code === 'rate' || code === 'burst') && serviceText(text)) words = withStop(serviceText(text));
    else if (failed && code === 'no_credits' && serviceText(text) && !/could not take that message/i.test(text)) { words = serviceText(text); actions = ['add credits']; }
    else {
        const byCode = orvekWords(code, '');
        const byOutcome = outcomeCode(l.outcome) ? orvekWords(outcomeCode(l.outcome), '') : null;
        const pick = byCode.text ? byCode : byOutcome && byOutcome.text ? byOutcome : { text: failed ? serviceText(text) : '', actions: [] };
        words = pick.text;
        actions = pick.actions;
    }
    if (code === 'no_draft' && ctx && ctx.gone) { words = DELETED_ELSEWHERE; actions = ['close it']; }
    if (last && isHoldCode(code) && session && session.heldByServer) words = 'A message is running ' + whereRunning(session.plugin) + '. Yours goes right after it.';
    let cost = '';
    if (!failed) {
        if (l.outcome === 'capped') { words = cappedLine(l.credits); actions = ['add credits']; }
        else cost = costLine(l.credits, l.available);
    } else if (countOf(l.credits)) cost = costLine(l.credits, l.available);
    return { words, cost, actions: last ? actions : [] };
}

const turnEnded = (all, index, ctx) => {
    for (let i = index + 1; i < all.length; i++) {
        const t = isObj(all[i]) ? all[i].type : '';
        if (t === 'loaded' || t === 'failed') return false;
        if (t === 'you') return true;
    }
    return !ctx.running;
};
const builtBefore = (all, index) => all.slice(0, index).some((l) => isObj(l) && l.type === 'loaded' && !l.error);

// One line's nodes, or null for a line that is not drawn.
function lineBody(l, index, all, ctx, key) {
    const last = index === lastShown(all);
    switch (l.type) {
        case 'you': return [
            h('p', { class: 'chattext', text: str(l.text, YOU_MAX) }),
            l.pending ? h('p', { class: 'quiet chatstate' }, spinner(), ' ' + FEED_WORDS.sending) : null,
            ctx.unconfirmed ? h('p', { class: 'quiet chatstate', text: FEED_WORDS.waitingSend }) : null,
            chips(Array.isArray(l.fileInfo) && l.fileInfo.length ? l.fileInfo : l.files)];
        case 'text': return str(l.text, TEXT_MAX).trim() ? [h('p', { class: 'chattext' }, bold(l.text))] : null;
        case 'tool': {
            if (l.code === 'waiting_line' && laterHas(all, index, LATER_THAN_WAITING)) return null;
            const t = str(l.text, 300).replace(/:\s*$/, '');
            return t ? [h('p', { class: 'quiet', text: t })] : null;
        }
        case 'divider': {
            const t = str(l.text, 300);
            return [h('p', { text: /^continued on this computer/i.test(t) ? FEED_WORDS.pickedUp : t })];
        }
        case 'loaded': return loadedBody(l.text, l.version, l.status, l.kind, l.error);
        case 'agentend': {
            const code = typeof l.code === 'string' ? l.code : 'ended';
            const who = agentName(l.who);
            const words = code === 'stopped' || code === 'window' ? agentWords(code, who, '') : agentWords(code, who, l.detail);
            const detail = ['limit', 'ended', 'forbidden'].includes(code) ? str(l.detail, 300) : '';
            return [h('p', { class: code === 'stopped' || code === 'window' ? 'quiet' : 'bad', text: words }),
                detail && detail !== words ? h('p', { class: 'quiet', text: detail }) : null,
                last && code === 'limit' ? actionRow(['continue with…']) : null];
        }
        case 'agentbad': {
            const name = str(ctx.name, 40) || agentName(l.who);
            const words = turnEnded(all, index, ctx)
                ? (builtBefore(all, index) ? 'Build failed. The last good build keeps playing. Send a message to try again.' : 'Build failed. Send a message to try again.')
                : 'Build failed. ' + name + ' is fixing it.';
            return [h('p', { class: 'bad', text: words }), foldOf(key, l.failed)];
        }
        case 'done':
        case 'failed': {
            if (l.via !== 'orvek') {
                const t = str(l.text, TEXT_MAX);
                if (!t.trim()) return null;
                if (l.type === 'done') return [h('p', { class: 'chattext' }, bold(t))];
                return [h('p', { class: 'bad', text: t.trim().toLowerCase() === 'stopped' ? 'Stopped.' : str(t, 300) })];
            }
            const e = orvekEnding(l, last, cur.session, ctx);
            if (!e.words && !e.cost && !e.actions.length) return null;
            return [e.words ? h('p', { class: l.type === 'failed' ? 'bad' : '', text: e.words }) : null,
                e.cost ? h('p', { class: 'quiet chatcost', text: e.cost }) : null, actionRow(e.actions)];
        }
        default: return null;
    }
}

function row(key, cls, body) {
    if (!body) return null;
    const kids = body.filter(Boolean);
    if (!kids.length) return null;
    return h('div', { class: 'chatline ' + cls, 'data-key': key }, kids);
}

const typeClass = (l) => String(l.type || 'text').replace(/[^a-z]/g, '') + (l.via === 'orvek' ? ' orvek' : '');
function drawLine(l, index, all, ctx, key) {
    if (hidden(l)) return null;
    return row(key, typeClass(l), lineBody(l, index, all, ctx, key));
}

// One line's element, drawn as the open chat draws it.
export function chatLine(line, index, all) {
    const list = Array.isArray(all) ? all : [line];
    return drawLine(line, index, list, cur.ctx || {}, null);
}

// ---------------------------------------------------------------------------------------------------
// The conversation's entries

const appName = (who) => (typeof who === 'string' && who.startsWith('app:') ? str(who.slice(4), 40) : '');
const RESULT_STEP = /^(build passed|build failed)$|\bis ready$/i;
const seconds = (v) => (Number(v) > 1e11 ? Number(v) : Number(v) * 1000);
const hhmm = (ms) => { const d = new Date(ms); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };

function saidAt(e) {
    if (!e.said_at || !e.at) return null;
    return Math.abs(seconds(e.said_at) - seconds(e.at)) > 120000 ? h('p', { class: 'quiet chatstate', text: 'said ' + hhmm(seconds(e.said_at)) }) : null;
}

function noteBody(note) {
    if (!isObj(note)) return null;
    if (note.outcome === 'failed') return [h('p', { class: 'bad', text: 'build failed' }), foldOf(null, note.changes)];
    return loadedBody(note.name, note.version, { stage: note.stage, summary: note.summary, changes: note.changes, look: note.look }, '', '');
}

function turnBody(e) {
    const t = isObj(e.turn) ? e.turn : {};
    const parts = Array.isArray(t.ai) ? t.ai.filter(isObj) : [];
    const hasNote = parts.some((p) => isObj(p.note));
    const out = [h('div', { class: 'chatline you' }, h('p', { class: 'chattext', text: str(t.you ?? e.text, YOU_MAX) }), chips(e.files))];
    for (const p of parts) {
        if (isObj(p.note)) out.push(...(noteBody(p.note) || []));
        else if (typeof p.step === 'string' || p.kind === 'step') {
            const s = str(typeof p.step === 'string' ? p.step : p.text, 160);
            if (s && !(hasNote && RESULT_STEP.test(s.trim()))) out.push(h('p', { class: 'quiet', text: s }));
        } else if (typeof p.text === 'string') out.push(h('p', { class: 'chattext' }, bold(p.text)));
    }
    if (t.running) out.push(h('p', { class: 'quiet chatstate' }, spinner(), ' ' + FEED_WORDS.otherWindow));
    else {
        const end = isObj(t.end) ? t.end : {};
        const byOutcome = outcomeCode(end.outcome);
        if (end.outcome === 'capped') out.push(h('p', { text: cappedLine(end.credits) }));
        else if (byOutcome) out.push(h('p', { class: 'quiet', text: orvekWords(byOutcome, '').text }));
        else out.push(h('p', { class: 'quiet chatcost', text: costLine(end.credits, end.available) }));
    }
    return out;
}

function entryBody(e) {
    switch (e.kind) {
        case 'turn': return turnBody(e);
        case 'message': {
            const refs = (Array.isArray(e.refs) ? e.refs : []).slice(0, 8).map((r) => str(typeof r === 'string' ? r : r && r.name, 80)).filter(Boolean);
            return [h('p', { class: 'chattext', text: str(e.text, YOU_MAX) }), saidAt(e), chips(e.files), refs.map((r) => h('p', { class: 'quiet', text: 'attached: ' + r }))];
        }
        case 'reply': return [h('p', { class: 'chattext' }, bold(e.text))];
        case 'step': {
            const app = appName(e.who);
            return [h('p', { class: 'quiet', text: (app ? app + ': ' : '') + str(e.text, 300) })];
        }
        case 'build': {
            if (isObj(e.note)) return noteBody(e.note);
            const lines = str(e.text, 4000).split('\n').map((x) => x.trim()).filter(Boolean);
            if (/^build failed/i.test(lines[0] || '')) return [h('p', { class: 'bad', text: lines[0] }), foldOf('e:' + e.seq, lines.slice(1))];
            return lines.length ? [h('p', {}, h('b', { text: lines[0] }))] : null;
        }
        case 'folded': {
            const f = isObj(e.folded) ? e.folded : {};
            const n = countOf(f.count) || 0;
            return [h('p', { class: 'quiet', text: groupNumber(n) + ' earlier ' + (f.what === 'steps' ? 'steps' : 'messages') + ', ' + fmtDate(seconds(f.from)) + ' to ' + fmtDate(seconds(f.to)) })];
        }
        default: return null;
    }
}

export function entryRow(e) {
    const cls = e.kind === 'message' && e.who === 'person' ? 'you' : e.kind;
    return row('e:' + e.seq, 'server ' + cls, entryBody(e));
}

// ---------------------------------------------------------------------------------------------------
// The merge of the server's entries with this computer's lines

// Who wrote each line: the newest "who" line before it ("orvek" before any).
function ownersOf(log) {
    const out = new Array(log.length);
    let who = 'orvek';
    for (let i = 0; i < log.length; i++) {
        const l = log[i];
        if (isObj(l) && l.type === 'who' && typeof l.who === 'string') who = l.who;
        out[i] = isObj(l) && (l.via === 'orvek') ? 'orvek' : who;
    }
    return out;
}

// The server's copy of an own program's line, as kind|who|words.
function heldKey(l, who) {
    const by = PROGRAM_WHO[who];
    if (l.type === 'you') return 'message|person|' + fold(l.text);
    if (l.type === 'text') return 'reply|' + by + '|' + fold(l.text);
    if (l.type === 'tool') return 'step|' + by + '|' + fold(l.text);
    if (l.type === 'loaded' && l.text) return 'build|' + by + '|' + fold(l.text + ' is ready');
    return '';
}

// The rows of a session: {key, sig, line | entry} in order, and the mode of its conversation.
export function feedPlan(session, ctx, conv, entries, now = Date.now()) {
    const log = Array.isArray(session.log) ? session.log : [];
    const rows = [];
    const local = (i, extra = '') => rows.push({ key: session.id + ':' + i, index: i, line: log[i], extra });
    const mode = conv.mode;
    if (mode === 'none') {
        for (let i = 0; i < log.length; i++) if (!hidden(log[i])) local(i);
        return rows;
    }
    const owners = ownersOf(log);
    const thisRuns = !!ctx.running && !PROGRAMS.has(ctx.who || session.who);
    const held = new Set();
    const finished = new Set();
    for (const e of entries) {
        if (e.kind === 'turn' && isObj(e.turn) && !e.turn.running) finished.add(fold(e.turn.you ?? e.text));
        else if (e.kind !== 'turn') held.add(e.kind + '|' + e.who + '|' + fold(e.text));
    }
    // orvek AI's messages shown from here: back from the newest, until one the server holds finished.
    let firstHere = log.length;
    const hereWords = new Set();
    let newest = true;
    for (let i = log.length - 1; i >= 0; i--) {
        const l = log[i];
        if (!isObj(l) || l.type !== 'you' || PROGRAMS.has(owners[i])) continue;
        const words = fold(l.text);
        const runs = newest && (l.pending || thisRuns);
        newest = false;
        if (finished.has(words)) break;
        if (!runs && !(now - (Number(l.at) || 0) <= HERE_MS)) break;
        firstHere = i;
        hereWords.add(words);
    }
    const tailAt = session.tail ? log.findIndex((l) => isObj(l) && l.cid === session.tail) : -1;
    if (mode === 'on') {
        for (const e of entries) {
            if (e.kind === 'turn' && isObj(e.turn)) {
                if (hereWords.has(fold(e.turn.you ?? e.text))) continue;
                if (e.turn.running && thisRuns) continue;
            }
            rows.push({ key: 'e:' + e.seq, entry: e });
        }
    }
    for (let i = 0; i < log.length; i++) {
        const l = log[i];
        if (hidden(l)) continue;
        if (l.pending) { local(i); continue; }
        const who = owners[i];
        if (PROGRAMS.has(who)) {
            if (i <= tailAt) continue;
            const k = heldKey(l, who);
            if (k && held.has(k)) continue;
            local(i, l.type === 'you' && now - (Number(l.at) || now) > CONFIRM_MS ? 'u' : '');
        } else if (i >= firstHere) local(i);
    }
    return rows;
}

// The conversation as the feed sees it: {mode, entries, more}.
function convOf(session) {
    const plugin = pubId(session.plugin);
    if (!plugin) return { mode: 'none', entries: [] };
    if (!signedIn()) return { mode: 'out', entries: [] };
    const c = invoke('convState', plugin);
    if (!c || typeof c.then === 'function') { if (c && c.then) c.then(redraw, () => {}); return { mode: 'load', entries: [] }; }
    c.onRead = redraw;
    if (c.on === null) return { mode: 'load', entries: [] };
    if (c.on === false) return c.retry >= HERE_MS ? { mode: 'none', entries: [] } : { mode: 'err', entries: [] };
    const entries = invoke('convEntries', plugin);
    return { mode: 'on', entries: Array.isArray(entries) ? entries : [], more: !!c.more };
}

// Whether orvek AI works on the plug-in from another window.
export function convRunning(session) {
    if (!session || !pubId(session.plugin) || session.running || !signedIn()) return false;
    if (PROGRAMS.has(session.who)) return false;
    const c = invoke('convState', session.plugin);
    if (!c || typeof c.then === 'function' || c.on !== true) return false;
    const entries = invoke('convEntries', session.plugin);
    return Array.isArray(entries) && entries.some((e) => e.kind === 'turn' && isObj(e.turn) && e.turn.running);
}

// A deleted conversation: this computer's lines up to the clear time go, the last "who" line stays and a
// "cleared" line takes their place. Answers whether the log changed.
export function clearLog(session, at) {
    const log = Array.isArray(session.log) ? session.log : [];
    const gone = [], kept = [], before = [];
    let lastWho = null, seq = 0;
    for (const l of log) {
        if (!isObj(l)) continue;
        const old = (Number(l.at) || 0) <= at;
        if (!old) { kept.push(l); continue; }
        if (l.type === 'who') { lastWho = l; continue; }
        if (l.type === 'cleared') { before.push(l); continue; }
        gone.push(l);
        if (Number.isInteger(l.seq)) seq = Math.max(seq, l.seq);
    }
    session.convCleared = at;
    if (!gone.length) return false;
    session.log = [...before, ...(lastWho ? [lastWho] : []), { type: 'cleared', at, seq }, ...kept];
    return true;
}

function clearIfDeleted(session) {
    const plugin = pubId(session.plugin);
    if (!plugin) return;
    const at = Number(invoke('convClearedAt', plugin));
    if (!Number.isFinite(at) || at <= (Number(session.convCleared) || 0)) return;
    if (clearLog(session, at)) saveLog(session);
}

// A delete of the conversation anywhere redraws the open chat, which then clears its lines.
invoke('onConvCleared', () => redraw());

function saveLog(session) {
    if (provided('saveLog')) invoke('saveLog', session.id);
    else if (provided('saveLogSoon')) invoke('saveLogSoon', session.id);
}

// ---------------------------------------------------------------------------------------------------
// A draft the person's own AI app made or changed

const IN_APP = new Set(['orvek ai', 'claude code', 'app', '']);
const cleanApp = (v) => (typeof v === 'string' ? v.replace(/[\u0000-\u001f\u007f<>]/g, '').trim().slice(0, 40) : '');
export const APP_WORDS = {
    empty: 'Nothing to show yet. What your AI does next shows here.',
    working: (who) => who + ' is working on it now.',
    copied: (app) => 'Copied. Paste it into ' + app,
};

// The app's name when the session is such a draft with nothing chatted here in this visit, else ''.
export function appDraftOf(session, activity = invoke('aiDraftActivity', session && session.plugin, session && session.draft)) {
    if (!session || session.sat || !pubId(session.plugin)) return '';
    const act = isObj(activity) && typeof activity.then !== 'function' ? activity : null;
    const list = act && Array.isArray(act.list) ? act.list : [];
    const lastStep = list.length ? list[list.length - 1] : null;
    if (act && act.working && lastStep && !lastStep.inapp) { const w = cleanApp(act.working.who); if (w) return w; }
    const log = Array.isArray(session.log) ? session.log : [];
    const p = (Array.isArray(model.plugins) ? model.plugins : []).find((x) => x && x.publicId === session.plugin);
    const byPlugin = isObj(model.madeWith) ? model.madeWith[session.plugin] : '';
    const made = cleanApp(p && typeof p.madeWith === 'string' ? p.madeWith : byPlugin);
    const codexHere = made === 'Codex' && log.some((l) => isObj(l) && l.type === 'who' && l.who === 'codex');
    if (made && !IN_APP.has(made.toLowerCase()) && !codexHere) return made;
    const old = log.find((l) => isObj(l) && l.type === 'who' && l.who === 'own');
    if (old) return cleanApp(old.name) || 'your AI';
    return '';
}

// The line the person pastes into the app to go on with the plug-in.
export function continuePrompt(name, id) {
    const n = [...String(name ?? '').replace(/["'`<>\u201c\u201d\u2018\u2019]/g, '').replace(/\s+/g, ' ').trim()].slice(0, 40).join('').trim() || 'untitled';
    const i = String(id ?? '').toLowerCase().replace(/[^a-z0-9]/g, '').slice(0, 20);
    return 'continue my orvek plugin "' + n + '" (id ' + i + ').';
}

export async function copyContinue(session, app) {
    if (!session) return;
    try { await bridge.call('copyText', continuePrompt(session.title, session.plugin)); } catch { return; }
    toast(APP_WORDS.copied(cleanApp(app) || 'your AI'));
}

// The rows of the draft's history: what the app did, the newest step and the newest build in full.
function appRows(session, app, activity) {
    const list = isObj(activity) && Array.isArray(activity.list) ? activity.list.filter(isObj) : [];
    const word = isObj(activity) && typeof activity.line === 'function' ? activity.line : null;
    const rows = [];
    const opens = list[0] && list[0].kind === 'started' && cleanApp(list[0].who) === app;
    if (!opens) rows.push({ key: 'app:made', sig: app, make: () => h('div', { class: 'chatline divider', 'data-key': 'app:made' }, h('p', { text: 'made with ' + app })) });
    let lastBuilding = -1, lastBuilt = -1;
    list.forEach((e, i) => { if (e.kind === 'building') lastBuilding = i; if (e.kind === 'built') lastBuilt = i; });
    list.forEach((e, i) => {
        if (!word || (e.kind === 'building' && i !== lastBuilding)) return;
        const l = word(e, { bare: i === 0, quiet: e.kind === 'built' && i !== lastBuilt });
        if (!l) return;
        const key = 'app:' + (e.id ?? i);
        rows.push({ key, sig: key + (i === lastBuilt) + (i === lastBuilding), make: () => h('div', { class: 'chatline activity' + (l.divider ? ' divider' : ''), 'data-key': key },
            h('p', {}, l.bold ? h('b', { text: str(l.bold, 120) }) : null, str(l.text, 400)),
            l.lines && l.lines.length ? h('ul', { class: 'chatchanges' }, l.lines.map((x) => h('li', {}, bold(x, 400)))) : null) });
    });
    if (!list.length) rows.push({ key: 'app:empty', sig: 'e', make: () => h('div', { class: 'chatline empty', 'data-key': 'app:empty' }, h('p', { class: 'quiet', text: APP_WORDS.empty })) });
    const working = isObj(activity) && activity.working ? cleanApp(activity.working.who) || app : '';
    if (working) rows.push({ key: 'app:working', sig: working, still: true, make: () => h('div', { class: 'chatline working', 'data-key': 'app:working' }, h('p', { class: 'quiet' }, spinner(), ' ' + APP_WORDS.working(working))) });
    return rows;
}

// ---------------------------------------------------------------------------------------------------
// The keyed redraw

// The scrolling box the feed sits in.
function scrollerOf(host) {
    if (host.__scroller && host.__scroller.isConnected) return host.__scroller;
    let el = host;
    while (el && el !== document.body) {
        const oy = getComputedStyle(el).overflowY;
        if (oy === 'auto' || oy === 'scroll') break;
        el = el.parentElement;
    }
    host.__scroller = el && el !== document.body ? el : host;
    return host.__scroller;
}

const arrive = (el) => {
    const ms = motionMs('--m-med');
    if (ms && el.animate) el.animate([{ opacity: 0, transform: 'translateY(4px)' }, { opacity: 1, transform: 'none' }], { duration: ms, easing: 'ease-out' });
};

// Puts the rows into host in order: a row whose drawing did not change keeps its node; a changed one is
// patched in place; new rows arrive with motion once the feed showed something.
export function paintRows(host, items) {
    const cache = host.__rows || (host.__rows = new Map());
    const shown = cache.size > 0;
    const next = new Map();
    const els = [];
    for (const it of items) {
        const had = cache.get(it.key);
        let entry = had;
        if (!had || had.sig !== it.sig) {
            const el = it.make();
            if (!el) continue;
            if (had && had.el === el) entry = { sig: it.sig, el };
            else if (had) {
                had.el.className = el.className;
                patch(had.el, [...el.childNodes]);
                entry = { sig: it.sig, el: had.el };
            } else {
                entry = { sig: it.sig, el };
                if (shown && !it.still) entry.fresh = true;
            }
        }
        next.set(it.key, entry);
        els.push(entry);
    }
    let cursor = host.firstChild;
    for (const e of els) {
        if (cursor === e.el) { cursor = cursor.nextSibling; continue; }
        host.insertBefore(e.el, cursor);
    }
    while (cursor) { const n = cursor.nextSibling; cursor.remove(); cursor = n; }
    for (const e of els) if (e.fresh) { e.fresh = false; arrive(e.el); }
    host.__rows = next;
}

const sigOf = (l) => { try { return JSON.stringify(l); } catch { return String(Math.random()); } };

function headRow(conv) {
    if (conv.mode === 'out') return { key: 'conv:out', sig: 'out', make: () => h('div', { class: 'chatline convline', 'data-key': 'conv:out' }, h('p', { class: 'quiet', text: FEED_WORDS.signedOut })) };
    if (conv.mode === 'load') return { key: 'conv:load', sig: 'load', make: () => h('div', { class: 'chatline convline', 'data-key': 'conv:load' }, h('p', { class: 'quiet' }, spinner(), ' ' + FEED_WORDS.loading)) };
    if (conv.mode === 'err') return { key: 'conv:err', sig: 'err', make: () => h('div', { class: 'chatline convline', 'data-key': 'conv:err' }, h('p', { class: 'quiet', text: FEED_WORDS.failed }), actionRow([FEED_WORDS.tryAgain])) };
    if (conv.mode === 'on' && conv.more) return { key: 'conv:more', sig: 'more', make: () => h('div', { class: 'chatline convline', 'data-key': 'conv:more' }, actionRow([FEED_WORDS.older])) };
    return null;
}

function emptyRow(ctx) {
    if (ctx.fresh) return null;
    const name = str(ctx.name, 40) || 'orvek AI';
    const t = ctx.hasScreen ? 'Ask ' + name + ' to change how it sounds or works. For looks and layout, use fine-tune.' : 'Ask ' + name + ' to change how it sounds, works or looks.';
    return { key: 'empty', sig: t, make: () => h('div', { class: 'chatline empty', 'data-key': 'empty' }, h('p', { class: 'quiet', text: t })) };
}

// Draws the session's feed into host: ctx {name, running, working (the working line's node), who,
// fresh, hasScreen, gone}.
export function paintFeed(host, session, ctx = {}) {
    if (!host || !session) return;
    cur.session = session;
    cur.ctx = ctx;
    clearIfDeleted(session);
    const activity = pubId(session.plugin) ? invoke('aiDraftActivity', session.plugin, session.draft) : null;
    const app = appDraftOf(session, activity);
    if (app) { paintInto(host, appRows(session, app, activity), ctx.working); return; }
    const conv = convOf(session);
    if (conv.mode === 'load' && pubId(session.plugin)) invoke('convFollow', session.plugin, session.tail || '');
    const plan = feedPlan(session, ctx, conv, conv.entries);
    const log = session.log;
    const last = lastShown(log);
    const items = [];
    const head = headRow(conv);
    if (head) items.push(head);
    for (const r of plan) {
        if (r.entry) { const e = r.entry; items.push({ key: r.key, sig: 'e' + e.ver, make: () => entryRow(e) }); continue; }
        const l = r.line;
        const i = r.index;
        // What a line's drawing depends on beyond itself.
        let dep = r.extra;
        if (i === last) dep += 'L' + (session.heldByServer ? 'h' : '') + (ctx.gone ? 'g' : '') + (isOffline() ? 'o' : '');
        if (l.type === 'agentbad') dep += 'b' + turnEnded(log, i, ctx) + builtBefore(log, i) + str(ctx.name, 40);
        if (l.type === 'tool' && l.code === 'waiting_line') dep += 'w' + laterHas(log, i, LATER_THAN_WAITING);
        if ((l.type === 'done' || l.type === 'failed') && l.via === 'orvek') dep += isOffline() ? 'o' : '';
        const lctx = r.extra === 'u' ? { ...ctx, unconfirmed: true } : ctx;
        items.push({ key: r.key, sig: dep + '|' + sigOf(l), make: () => drawLine(l, i, log, lctx, r.key) });
    }
    if (!plan.length && !head) { const e = emptyRow(ctx); if (e) items.push(e); }
    paintInto(host, items, ctx.working);
}

// The rows with the working line last; a feed scrolled to its end stays there.
function paintInto(host, items, working) {
    if (working && working.nodeType === 1) items.push({ key: 'working', sig: String(Math.random()), still: true, make: () => working });
    const box = scrollerOf(host);
    const near = box.scrollHeight - box.scrollTop - box.clientHeight <= 60;
    paintRows(host, items);
    if (near) box.scrollTop = box.scrollHeight;
}

// ---------------------------------------------------------------------------------------------------
// Credits

const BAL = { data: null, answered: false, at: 0, loading: false };
const EFFORTS = new Set(['quick', 'balanced', 'thorough']);

// A range {low, high} of numbers (a number alone is both), else null.
function rangeOf(v) {
    if (countOf(v) !== null) return { low: v, high: v };
    if (!isObj(v) || countOf(v.low) === null || countOf(v.high) === null) return null;
    return { low: v.low, high: v.high };
}

export async function loadAiBalance(force = false) {
    if (!bridge || BAL.loading) return BAL.data;
    if (!force && BAL.at && Date.now() - BAL.at < BALANCE_GAP_MS) return BAL.data;
    BAL.loading = true;
    BAL.at = Date.now();
    let a = null;
    try { a = await bridge.call('siteApi', 'GET', '/api/ai/balance', ''); } catch { a = null; }
    BAL.loading = false;
    BAL.answered = true;
    BAL.data = a && a.ok && isObj(a.data) ? a.data : null;
    redraw();
    return BAL.data;
}
export function forgetBalance() { BAL.data = null; BAL.answered = false; BAL.at = 0; BAL.loading = false; }

// The credits lines: [line, estimate] as texts ('' for none), or null for no balance.
export function creditWords(b, { effort = 'balanced', fresh = false, pictures = 0, running = false } = {}) {
    if (!isObj(b)) return null;
    if (b.on === false) return [orvekWords(b.code, '').text || PAUSED_LINE, ''];
    const left = countOf(b.available) ?? countOf(b.credits);
    const line = left === null ? '' : groupNumber(left) + (left === 1 ? ' credit' : ' credits') + ' left.';
    let estimate = '';
    if (!running) {
        const by = isObj(b.estimateBy) ? b.estimateBy[EFFORTS.has(effort) ? effort : 'balanced'] : null;
        const range = isObj(by) ? rangeOf(fresh ? by.new : by.change) : null;
        if (range) {
            const pic = isObj(b.picture) ? rangeOf(fresh ? b.picture.new : b.picture.change) : null;
            const n = Math.max(0, Math.min(64, Math.floor(Number(pictures) || 0)));
            const low = range.low + (pic ? pic.low * n : 0), high = range.high + (pic ? pic.high * n : 0);
            estimate = (fresh ? 'A new plugin is about' : 'A change is about') + ' ' + groupNumber(low) + ' to ' + groupNumber(high) + '.';
        }
    }
    return [line, estimate];
}

// The credits bar under the chat: ctx {effort, fresh, pictures, running}.
export function paintCredits(host, session, ctx = {}) {
    if (!host) return;
    if (!signedIn()) { patch(host, []); return; }
    if (!BAL.answered) {
        if (!BAL.loading) loadAiBalance(false);
        patch(host, [h('p', { class: 'quiet credline', 'data-key': 'cred:wait' }, spinner(), ' ' + FEED_WORDS.loadingCredits)]);
        return;
    }
    const words = creditWords(BAL.data, ctx);
    if (!words) { patch(host, []); return; }
    patch(host, [
        words[0] ? h('p', { class: 'credline', 'data-key': 'cred:left', text: words[0] }) : null,
        words[1] ? h('p', { class: 'quiet credline', 'data-key': 'cred:est', text: words[1] }) : null,
        h('button', { type: 'button', class: 'btn text small', 'data-key': 'cred:add', 'data-act': 'add credits', onclick: () => runAction('add credits', session) }, FEED_WORDS.addCredits),
    ]);
}

// ---------------------------------------------------------------------------------------------------
// Actions

const stamp = () => 'c' + Date.now().toString(36) + Array.from({ length: 10 }, () => Math.floor(Math.random() * 36).toString(36)).join('');


export async function runAction(name, session = cur.session) {
    switch (name) {
        case 'add credits':
            openService('/account/credits#add');
            return;
        case 'sign in': askSignIn(); return;
        case 'use your own AI app': invoke('ownAiSheet'); return;
        case 'continue with…': invoke('chooseAgain'); return;
        case 'close it': go({ tab: 'home', section: 'plugins' }); return;
        case 'start fresh': {
            if (!session) return;
            try { await bridge.call('buildFresh', session.id); } catch { /* the next message starts anew anyway */ }
            session.started = false;
            session.log.push({ type: 'divider', text: FEED_WORDS.newConversation, cid: stamp(), at: Date.now() });
            saveLog(session);
            redraw();
            return;
        }
        case FEED_WORDS.tryAgain:
            if (session && pubId(session.plugin)) await invoke('convRead', session.plugin, 'newest', session.tail || '');
            redraw();
            return;
        case FEED_WORDS.older:
            if (session && pubId(session.plugin)) await invoke('convRead', session.plugin, 'older', session.tail || '');
            redraw();
            return;
        default:
    }
}
