// The build workspace's frame: the page's copy of the sessions, opening, switching, leaving and deleting
// them, the panel's head with its mode tabs, the conflict question, renaming, the events that change
// sessions and the waiting view. The chat and fine-tune parts below the head come from their features.
import { $, h, patch, toast, confirmBox, dialogOpen, dialogClose, plainText, store, ago } from '../../kit/dom.js';
import { state, model, bridge, perAccount, signedIn, pubId, isHash, theirsOf, ownPublished, copyWords, syncNow, nextModel, modelReady, releaseOf, editStart, editMark } from '../../core/store.js';
import { V, go, setView, setWait, showTab, shownPlugin, askSignIn, setLeaveGuard } from '../../core/nav.js';
import { act, groupBusy } from '../../core/acts.js';
import { invoke, provided } from '../../core/registry.js';
import { leaveRackEdit } from '../../services/rack.js';

export const WORDS = {
    newTitle: 'new plugin',
    interrupted: 'interrupted: the plugin was closed while the AI was working',
    stopped: 'Stopped: the window closed.',
    cantEdit: 'could not open that plugin for editing',
    gone: 'That plugin is gone',
    updated: 'This plugin was updated from your account',
    nameNeeds: 'A plugin name needs a letter or a number',
    renameFailed: 'Could not rename it. Try again.',
    deleteFailed: 'could not delete it',
    kept: 'It is finished, so it stays on your account: only the copy on this computer was removed. A finished plugin is deleted on its page on the website.',
    resolveFailed: 'could not do that',
    otherVersion: 'The other version is in your plugins',
    empty: 'your plugin appears here',
    emptyBody: 'Describe it on the right. When it is built you can play it straight away.',
    tuneOff: 'Fine-tune is available once the plugin and its screen are built',
    closeTip: 'Close this panel (esc). Your work is kept, and a build that is running carries on',
    noChat: 'The chat with an AI opens here.',
    noTune: 'Nothing to fine-tune yet.',
};

// ---------------------------------------------------------------------------------------------------
// The records

export const SS = new Map();
const syncSt = new Map();
const keptChat = new Map();
const conflictAsked = new Set();
export const ws = { mode: 'plugin', fresh: false };
let activeId = null;
let opening = false;
let tuneWarned = '';
let mounted = '';

const SESSION_ID = /^[a-z0-9]{1,64}$/;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v, max = 200) => (typeof v === 'string' ? plainText(v, max) : '');
export const active = () => (activeId ? SS.get(activeId) || null : null);
export const activeSession = () => activeId;
const rows = () => (V.sessionsInfo && Array.isArray(V.sessionsInfo.sessions) ? V.sessionsInfo.sessions : []);
const rowOf = (id) => rows().find((r) => r && r.id === id) || null;

export function titleOf(t) {
    const s = text(t, 80);
    return !s || s.toLowerCase() === WORDS.newTitle ? WORDS.newTitle : s;
}

// The line a log ends with, past the "who" marks.
function lastLine(log) {
    for (let i = log.length - 1; i >= 0; i--) if (log[i] && log[i].type !== 'who') return log[i];
    return null;
}
function sinceLastYou(log) {
    for (let i = log.length - 1; i >= 0; i--) if (log[i] && log[i].type === 'you') return log.slice(i + 1);
    return log;
}
function whoOfLast(log) {
    for (let i = log.length - 1; i >= 0; i--) if (log[i] && log[i].type === 'who') return log[i].who;
    return '';
}

export function adoptSession(a, extra = {}) {
    const id = String(a.id);
    const old = SS.get(id) || null;
    const r = {
        id, title: titleOf(a.title), kind: a.kind === 'edit' ? 'edit' : 'new',
        log: Array.isArray(a.log) ? a.log.filter(isObj).map((l) => ({ ...l })) : [],
        running: !!a.running, started: !!a.hasSession, choose: !!a.hasSession && !a.running, draft: '', ready: false,
        hasPlugin: !!a.hasPlugin, baseManifest: isObj(a.baseManifest) && a.baseManifest.version ? a.baseManifest : null,
        sitePluginId: Number.isInteger(a.sitePluginId) ? a.sitePluginId : 0, plugin: pubId(a.plugin),
        baseSha: isHash(a.baseSha) ? a.baseSha : '', basePrint: isObj(a.basePrint) ? a.basePrint : null,
        copyOf: isObj(a.copyOf) && typeof a.copyOf.name === 'string' ? a.copyOf : null,
        queue: [], queueHold: false, sendError: '', sendCode: '', handoff: null, heldByServer: false, heldAt: 0,
        acctBusySeen: false, convAway: false, pick: null, sat: false, who: '', panelClosed: false, hasWork: false,
        ...extra,
    };
    if (old && (old.running || old.log.length >= r.log.length)) {
        r.log = old.log;
        r.running = old.running;
        r.draft = old.draft;
        r.started = old.started || r.started;
        if (!old.running) r.choose = old.choose;
    }
    // Each ending is written once: a reopened log that already ends the person's last turn keeps it.
    const since = sinceLastYou(r.log);
    if (a.interrupted && !r.running && !since.some((l) => l.type === 'divider' && l.interrupted)) r.log.push({ type: 'divider', interrupted: true, text: WORDS.interrupted });
    const end = lastLine(r.log.filter((l) => !(l.type === 'divider' && l.interrupted)));
    const agent = ['claude', 'codex'].includes(whoOfLast(r.log));
    if (end && end.type === 'you' && agent && !r.running && !old && !a.agentRunning) r.log.push({ type: 'agentend', who: whoOfLast(r.log), code: 'window', detail: WORDS.stopped });
    if (old) {
        for (const k of ['queue', 'queueHold', 'sendError', 'sendCode', 'handoff', 'heldByServer', 'heldAt', 'acctBusySeen', 'convAway']) r[k] = old[k];
        if (!r.draft) r.draft = old.draft;
    } else if (keptChat.has(id)) {
        const k = keptChat.get(id);
        r.queue = k.queue || [];
        r.queueHold = !!k.queueHold;
        if (!r.draft) r.draft = k.draft || '';
        keptChat.delete(id);
    }
    for (const l of r.log) delete l.pending;
    if (!r.draft) r.draft = String(store.get('unsent:' + id) || '').slice(0, 4000);
    SS.set(id, r);
    activeId = id;
    if (!old && !r.queue.length) {
        const up = store.get('upnext:' + id);
        if (isObj(up) && Array.isArray(up.q)) {
            r.queue = up.q.filter((t) => typeof t === 'string').slice(0, 5);
            if (up.held) { r.heldByServer = true; r.acctBusySeen = true; r.queueHold = true; } else if (r.queue.length) setTimeout(() => invoke('drainQueued', r.id), 600);
        }
    }
    setView({ sessionPlugin: r.plugin || null });
    return r;
}

const hasWork = (r) => !!r && (r.log.length > 0 || r.running || r.queue.length > 0);

export function isDraft(r) {
    if (!r) return false;
    if (r.kind !== 'edit') return !r.sitePluginId;
    return hasWork(r) || !!(rowOf(r.id) || {}).changes;
}

// The chat's view of a session record: the open one, or the one of an id (made when asked, for a turn
// that went on while the window was closed).
export function chatRecord(id, make = false) {
    if (id === undefined) return active();
    if (typeof id !== 'string' || !SESSION_ID.test(id)) return null;
    // A record made for an event is running only once one of its events says so.
    if (!SS.has(id) && make) {
        SS.set(id, { id, title: titleOf(''), kind: 'new', log: [], running: false, started: true, choose: false, draft: '', ready: false, hasPlugin: false,
            baseManifest: null, sitePluginId: 0, plugin: '', baseSha: '', basePrint: null, copyOf: null, queue: [], queueHold: false, sendError: '', sendCode: '',
            handoff: null, heldByServer: false, heldAt: 0, acctBusySeen: false, convAway: false, pick: null, sat: false, who: '', panelClosed: false, hasWork: false });
    }
    return SS.get(id) || null;
}
export const sessionSyncState = (id) => (syncSt.get(id) || {}).state || '';
export const sessionFresh = (id) => !!activeId && activeId === id && ws.fresh;

export function sessionBusy() { return opening || !!active()?.running; }
export const heldSession = () => !!V.returnSession;

export function sessionsFromModel(m) {
    const local = isObj(m) && isObj(m.local) ? m.local : {};
    setView({ sessionsInfo: {
        sessions: Array.isArray(local.sessions) ? local.sessions.filter((s) => isObj(s) && typeof s.id === 'string') : [],
        running: Number(local.running) || 0, max: Number(local.max) || 2,
    } });
}

export async function refreshSessions() {
    const m = await bridge.call('model', true).catch(() => null);
    if (isObj(m)) invoke('applyModel', m);
    return m;
}

// One opening at a time: a second press while one runs does nothing.
export async function openingWs(fn) {
    if (opening) return undefined;
    opening = true;
    try { return await fn(); } finally { opening = false; }
}

const leaving = (switching) => guardLeave(() => {}, switching);
// A new plug-in that nothing has built plays nothing: the left side shows its empty state.
export function setFresh(on) { ws.fresh = !!on; setView({ starting: !!on }); }

// ---------------------------------------------------------------------------------------------------
// Opening

export function newWorkspace() {
    if (!signedIn()) { askSignIn(); return undefined; }
    return openingWs(async () => {
        if (!(await leaving(true))) return;
        const a = await bridge.call('sessionNew').catch(() => null);
        if (!isObj(a) || typeof a.id !== 'string') { toast(WORDS.cantEdit, true); return; }
        adoptSession({ ...a, title: WORDS.newTitle, kind: 'new', log: [], hasSession: false });
        ws.mode = 'plugin';
        setFresh(true);
        invoke('closeFinish');
        document.body.classList.add('ws-new');
        setTimeout(() => document.body.classList.remove('ws-new'), 1300);
        go({ tab: 'build', session: a.id, sheet: null, returnSession: null, panelClosed: false });
    });
}

const shaOf = (p) => (typeof p === 'string' ? p : p && typeof p.sha === 'string' ? p.sha : '');

export async function openWorkspace(plugin) {
    const sha = shaOf(plugin);
    const cur = active();
    if (V.tab === 'build' && cur && cur.baseSha === sha && sha) { showTab(); return; }
    if (!signedIn()) { askSignIn(); return; }
    if (opening) return;
    const theirs = theirsOf(sha);
    if (theirs && !rows().some((r) => r.copyOf && r.copyOf.plugin === theirs.plugin)) {
        const name = plainText(theirs.name || (plugin && plugin.name) || 'this plugin', 60);
        const yes = await confirmBox({ title: 'edit ' + name + '?', body: 'This makes your own copy. The original stays as it is.', ok: 'make my copy' });
        if (!yes) return;
    }
    await openingWs(async () => {
        if (!(await leaving(true))) return;
        editMark('asking the native: sessionOpenFor');
        const a = await bridge.call('sessionOpenFor', sha).catch(() => null);
        editMark('native answered sessionOpenFor');
        if (!isObj(a) || typeof a.id !== 'string') { toast(WORDS.cantEdit, true); return; }
        const r = adoptSession(a, { kind: a.kind === 'new' ? 'new' : 'edit', hasPlugin: true, panelClosed: false });
        if (r.kind === 'edit' && !r.copyOf && !r.plugin) {
            const e = (state.library || []).find((x) => x && x.sha === sha);
            r.plugin = pubId(e && e.plugin);
        }
        ws.mode = 'plugin';
        setFresh(false);
        const finishedJustNow = r.plugin && !releaseOf(r.plugin) && (state.library || []).some((x) => x && x.plugin === r.plugin);
        if (finishedJustNow) { syncNow(); await nextModel(4000); }
        go({ tab: 'build', session: r.id, sheet: null, returnSession: null, panelClosed: false });
        editMark('page redrawn (build tab)');
    });
}

export async function resumeSession(id, o = {}) {
    if (typeof id !== 'string' || !id) return undefined;
    await leaveChain;
    const cur = active();
    if (V.tab === 'build' && cur && cur.id === id) {
        invoke('closeDrawer');
        if (o.closed !== undefined && !!o.closed !== !!V.panelClosed) go({ panelClosed: !!o.closed });
        return undefined;
    }
    return openingWs(async () => {
        if (!(await leaving(true))) return;
        if (!o.keepRack) await leaveRackEdit();
        const a = await bridge.call('sessionOpen', id).catch(() => null);
        if (!isObj(a) || typeof a.id !== 'string') { toast(WORDS.gone, true); refreshSessions(); return; }
        const r = adoptSession(a, { ready: false, panelClosed: !!o.closed });
        setFresh(!r.hasPlugin);
        ws.mode = 'plugin';
        if (isObj(a.sync)) syncSt.set(r.id, a.sync);
        go({ tab: 'build', session: r.id, sheet: null, returnSession: null, panelClosed: !!o.closed });
        conflictSheet(r.id);
    });
}

// ---------------------------------------------------------------------------------------------------
// Leaving

function untouchedNew(r) {
    return !!r && r.kind === 'new' && !r.hasPlugin && !hasWork(r) && !r.draft && !invoke('finishChecking', r.id);
}

export async function leaveWorkspace(switching = false) {
    const r = active();
    if (!r) return true;
    if (r.hasPlugin && !invoke('finishChecking', r.id) && invoke('tuneUnsaved')) {
        const saved = await Promise.resolve(invoke('flushTune', true)).catch((e) => ({ ok: false, error: e && e.message }));
        if (saved && saved.ok === false && tuneWarned !== r.id) {
            tuneWarned = r.id;
            toast('edits not saved yet: ' + text(saved.error || 'unknown', 200) + ' leave again to go without them.', true);
            return false;
        }
    }
    tuneWarned = '';
    if (r.kind === 'new' && !r.hasPlugin && !hasWork(r)) {
        await bridge.call('sessionDelete', r.id, 'local').catch(() => null);
        SS.delete(r.id);
    }
    unmount();
    activeId = null;
    setFresh(false);
    invoke('closeFinish');
    invoke('setFollow', '', false);
    $('#wsFinish')?.remove();
    setView({ session: null });
    setView({ sessionPlugin: null });
    await bridge.call('sessionLeave', !!switching).catch(() => null);
    refreshSessions();
    return true;
}

// Leaves the session if one is open (or held under a sheet), then runs next; resolves whether it went.
// Leaves run one after the other, so a press during a leave finds the page where that leave put it.
let leaveChain = Promise.resolve();
export function guardLeave(next, switching = false) {
    const run = leaveChain.then(() => leaveThen(next, switching));
    leaveChain = run.catch(() => {});
    return run;
}
async function leaveThen(next, switching) {
    const shown = (V.tab === 'build' || V.tab === 'aiwait') && activeId;
    const held = V.returnSession;
    if (shown || held) {
        if (held) setView({ returnSession: null });
        const went = await leaveWorkspace(switching);
        if (!went) { if (held) setView({ returnSession: held }); return false; }
    }
    if (V.tab === 'aiwait' && !switching) invoke('closeAiWait', false);
    next();
    return true;
}
setLeaveGuard((next) => { guardLeave(next); });

export function leaveSession() { return leaveWorkspace(false); }

export function toSheet(fn) {
    const r = active();
    if (V.tab === 'build' && r) {
        if (untouchedNew(r)) { guardLeave(fn); return; }
        setView({ returnSession: { id: r.id, title: r.title } });
        invoke('closeFinish');
        if (ws.mode === 'tune') setWsMode('plugin');
    }
    fn();
}

// ---------------------------------------------------------------------------------------------------
// Deleting

export function deleteQuestion({ title, hereOnly, isEdit, forGood, onAccount }) {
    const t = plainText(title || WORDS.newTitle, 60);
    if (hereOnly) return { title: 'remove ' + t + ' from this computer?', body: 'You are signed out. Only the copy here is removed. Your account keeps it.', ok: 'remove here' };
    if (isEdit) return { title: 'discard the changes to ' + t + '?', body: 'What people have stays as it is. The changes here are deleted' + (onAccount ? ' on every computer' : '') + '. Songs you saved with them keep playing them.', ok: 'discard changes' };
    if (forGood) return { title: 'delete ' + t + ' for good?', body: 'It was never finished. It is deleted from your account and every computer, with its chat. This cannot be undone.', ok: 'delete for good' };
    if (onAccount) return { title: 'delete ' + t + ' everywhere?', body: 'It is deleted here and from your account on every computer, with its chat. This cannot be undone.', ok: 'delete everywhere' };
    return { title: 'delete ' + t + '?', body: 'Its chat and files are deleted. This cannot be undone.', ok: 'delete' };
}

export function deleteCase(id) {
    const rec = SS.get(id) || null;
    const row = rowOf(id) || {};
    const sync = (syncSt.get(id) || {}).state || '';
    const plugin = (rec && rec.plugin) || pubId(row.plugin);
    const onAccount = !!row.onAccount && sync !== 'gone' && sync !== 'published';
    const hereOnly = onAccount && !signedIn();
    const isEdit = (rec ? rec.kind : row.kind) === 'edit' || (!!plugin && ownPublished().some((p) => p.publicId === plugin));
    const forGood = onAccount && !hereOnly && !isEdit && !row.everPublished;
    return { hereOnly, isEdit, forGood, onAccount, plugin };
}

export function deleteSession(id, title) {
    if (typeof id !== 'string' || !id || groupBusy('draft:' + id)) return undefined;
    const c = deleteCase(id);
    const q = deleteQuestion({ ...c, title: title || (SS.get(id) || rowOf(id) || {}).title });
    return confirmBox({ ...q, danger: true }).then((yes) => {
        if (!yes) return undefined;
        const published = c.isEdit && c.plugin ? releaseOf(c.plugin) : null;
        const publishedSha = published && (state.library || []).some((x) => x && x.sha === published.hash) ? published.hash : '';
        return act('draft:' + id, 'draft:' + id, async () => {
            const a = await bridge.call('sessionDelete', id, c.hereOnly ? 'local' : 'everywhere').catch((e) => ({ ok: false, error: e && e.message }));
            if (!isObj(a) || a.ok === false) return { ok: false, error: (isObj(a) && text(a.error, 200)) || WORDS.deleteFailed };
            if (a.kept && !c.isEdit) toast(WORDS.kept);
            else if (typeof a.accountError === 'string' && a.accountError) toast(plainText(a.accountError, 200), true);
            await afterDelete(id, c, publishedSha);
            return { ok: true };
        }, 'deleting…');
    });
}

async function afterDelete(id, c, publishedSha) {
    const wasActive = activeId === id;
    SS.delete(id);
    store.set('unsent:' + id, null);
    for (const j of (Array.isArray(model.myJobs) ? model.myJobs : [])) if (j && j.session === id && typeof j.id === 'string') { bridge.call('jobDismiss', j.id).catch(() => {}); invoke('closeJobLine', j.id); }
    const playing = state.plugin && state.plugin.sha;
    if (wasActive) {
        invoke('setFollow', '', false);
        unmount();
        activeId = null;
        setFresh(false);
        setView({ session: null });
        if (V.tab === 'build' && c.isEdit && state.plugin) {
            await bridge.call('sessionLeave', false).catch(() => null);
            if (publishedSha && publishedSha !== playing) await bridge.call('loadLibrary', publishedSha).catch(() => null);
            go({ tab: 'plugin' });
        } else if (V.tab === 'build' || V.tab === 'aiwait') go({ tab: 'home', section: 'plugins' });
    } else if (publishedSha && playing && playing !== publishedSha) {
        const lib = (state.library || []).find((x) => x && x.sha === playing);
        if (!lib || lib.plugin === c.plugin) await bridge.call('loadLibrary', publishedSha).catch(() => null);
    }
    refreshSessions();
}

// ---------------------------------------------------------------------------------------------------
// The conflict question

export function changedWords(device) {
    const d = text(device, 80);
    if (d.endsWith(' (connector)')) return 'changed by ' + d.slice(0, -' (connector)'.length);
    return 'changed on ' + (d || 'another computer');
}
const atMs = (at) => { const n = Number(at) || 0; return n > 0 && n < 1e12 ? n * 1000 : n; };

export function conflictSheet(id) {
    const st = syncSt.get(id);
    if (!st || st.state !== 'conflict') return undefined;
    const mark = id + '|' + String(st.device || '') + '|' + String(st.at || '');
    if (conflictAsked.has(mark)) return undefined;
    conflictAsked.add(mark);
    const m = dialogOpen();
    if (!m) return undefined;
    const r = SS.get(id) || rowOf(id);
    const name = r && r.title && r.title !== WORDS.newTitle ? r.title : 'this plugin';
    return new Promise((done) => {
        let taken = false;
        const close = (v) => { document.removeEventListener('keydown', keys, true); dialogClose(); done(v); };
        const keys = (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); close(null); } };
        document.addEventListener('keydown', keys, true);
        const choose = async (choice) => {
            if (taken) return;
            taken = true;
            close(choice);
            const a = await bridge.call('draftResolve', id, choice).catch((e) => ({ ok: false, error: e && e.message }));
            if (isObj(a) && a.ok === false || a === false) {
                conflictAsked.delete(mark);
                toast((isObj(a) && text(a.error, 200)) || WORDS.resolveFailed, true);
                return;
            }
            if (choice === 'theirs') {
                SS.delete(id);
                const again = await bridge.call('sessionOpen', id, false).catch(() => null);
                if (isObj(again) && typeof again.id === 'string') { adoptSession(again); if (isObj(again.sync)) syncSt.set(id, again.sync); }
                if (V.tab === 'build') showTab();
            } else if (choice === 'both') toast(WORDS.otherVersion);
            refreshSessions();
            invoke('pullOwnDrafts');
        };
        const option = (choice, word, note, main) => h('button', { type: 'button', class: 'btn choice' + (main ? ' ink' : ''), 'data-choice': choice, onclick: () => choose(choice) },
            h('b', { text: word }), h('span', { class: 'choicenote', text: note }));
        const box = h('div', { class: 'modalbox conflict', role: 'dialog', 'aria-modal': 'true', 'aria-label': name },
            h('h2', { class: 'h2', text: name }),
            h('p', { class: 'modaltext', text: changedWords(st.device) + ', ' + ago(atMs(st.at)) }),
            h('p', { class: 'modaltext', text: 'It was also changed here. Which one do you want to carry on with?' }),
            h('div', { class: 'choices' },
                option('theirs', 'use that one', 'What is here is kept as “' + name + ' (this computer)”', true),
                option('mine', 'keep mine', 'replaces the other one on your account'),
                option('both', 'keep both', 'Theirs opens as a separate plugin here')),
            h('div', { class: 'modalbtns' }, h('button', { type: 'button', class: 'btn', onclick: () => close(null) }, 'decide later')));
        m.appendChild(box);
        m.onclick = (ev) => { if (ev.target === m) close(null); };
        box.querySelector('[data-choice=theirs]').focus();
    });
}

// ---------------------------------------------------------------------------------------------------
// Events

export function onSync(msg) {
    if (!isObj(msg)) return;
    const sessions = isObj(msg.sessions) ? msg.sessions : {};
    const before = activeId ? (syncSt.get(activeId) || {}).state || '' : '';
    for (const id of [...syncSt.keys()]) if (!(id in sessions)) syncSt.delete(id);
    for (const [id, st] of Object.entries(sessions)) if (SESSION_ID.test(id) && isObj(st)) syncSt.set(id, { state: text(st.state, 20), device: text(st.device, 80), at: Number(st.at) || 0, message: text(st.message, 200) });
    if (Array.isArray(msg.remote)) { setView({ remoteDrafts: msg.remote.filter(isObj) }); invoke('pullOwnDrafts'); }
    const now = activeId ? (syncSt.get(activeId) || {}).state || '' : '';
    if (activeId && V.tab === 'build' && now !== before) {
        renderWorkspace();
        if (now === 'conflict') conflictSheet(activeId);
    }
    invoke('paintDrafts');
}
export const onSyncEvent = onSync;

export function onDraftPublished(msg) {
    if (!isObj(msg)) return;
    const id = typeof msg.id === 'string' ? msg.id : '';
    if (!msg.kept && id) {
        const wasActive = activeId === id;
        SS.delete(id);
        if (wasActive) {
            invoke('closeFinish');
            unmount();
            activeId = null;
            setFresh(false);
            invoke('setFollow', '', false);
            ws.mode = 'plugin';
            setView({ session: null });
            if (V.tab === 'build') { if (shownPlugin()) go({ tab: 'plugin' }); else go({ tab: 'home', section: 'plugins' }); }
        }
    }
    refreshSessions();
    const name = text(msg.name, 60) || 'your draft';
    toast(name + ' was finished');
}

export function onSessionChanged(id) {
    const r = SS.get(id);
    if (!r) return;
    keptChat.set(id, { queue: r.queue, queueHold: r.queueHold, draft: r.draft });
    SS.delete(id);
    if (activeId === id && V.tab === 'build') bridge.call('sessionOpen', id, false).then((a) => { if (isObj(a) && a.id === id) { adoptSession(a); renderWorkspace(); } }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------
// Renaming

export function cleanName(raw) {
    // eslint-disable-next-line no-control-regex
    return String(raw || '').replace(/[\u0000-\u001f\u007f<>\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 40).trim();
}
export const nameHasWord = (name) => /[\p{L}\p{N}]/u.test(name);

export async function renamePlugin(raw) {
    const r = active();
    if (!r) return;
    const name = cleanName(raw);
    if (!name || name === r.title) { renderWorkspace(); return; }
    if (!nameHasWord(name)) { toast(WORDS.nameNeeds, true); renderWorkspace(); return; }
    const lib = (state.library || []).find((x) => x && x.sha === (state.plugin && state.plugin.sha));
    const id = r.plugin || pubId(lib && lib.plugin);
    if (id) {
        const a = await bridge.call('siteApi', 'PATCH', '/api/plugins/' + id, JSON.stringify({ title: name })).catch(() => null);
        if (!isObj(a) || a.ok === false || (Number(a.status) >= 400)) { toast((isObj(a) && text(a.error, 200)) || WORDS.renameFailed, true); renderWorkspace(); return; }
        syncNow();
    }
    const manifest = isObj(state.plugin && state.plugin.manifest) ? state.plugin.manifest : r.baseManifest || {};
    const err = await bridge.call('savePluginEdit', JSON.stringify({ ...manifest, name }), false, true).catch((e) => String(e && e.message || 'could not save'));
    if (err && err !== 'nothing changed' && !id) { toast(text(String(err), 200), true); renderWorkspace(); return; }
    r.title = name;
    invoke('saveLog', r.id);
    if (id) toast('renamed to ' + name);
    renderWorkspace();
}

export function startRename(el) {
    const r = active();
    if (!r || !el) return;
    const shown = r.title === WORDS.newTitle ? '' : r.title;
    const field = h('input', { type: 'text', class: 'wsrename', maxlength: 40, spellcheck: 'false', value: shown.slice(0, 40), 'aria-label': 'plugin name' });
    let done = false;
    const commit = (keep) => { if (done) return; done = true; if (keep) renamePlugin(field.value); else renderWorkspace(); };
    field.onkeydown = (ev) => {
        if (ev.key === 'Enter') { ev.preventDefault(); commit(true); }
        else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); commit(false); }
    };
    field.onblur = () => commit(true);
    el.replaceWith(field);
    field.focus();
    field.select();
}

// ---------------------------------------------------------------------------------------------------
// The panel

const playing = () => !!state.plugin && !state.fresh;

export function setWsMode(mode) {
    const next = mode === 'tune' ? 'tune' : 'plugin';
    if (ws.mode === 'tune' && next !== 'tune' && playing()) invoke('flushTune', true);
    const changed = ws.mode !== next;
    ws.mode = next;
    setView({ mode: next });
    if (changed) { unmount(); renderWorkspace(); }
}

function unmount() {
    if (mounted === 'tune') invoke('unmountFineTune');
    else if (mounted === 'chat') invoke('unmountChat');
    mounted = '';
}

export function wsHead(r) {
    const items = [];
    if (!ws.fresh) {
        const named = r.title && r.title !== WORDS.newTitle;
        items.push(h('button', { type: 'button', class: 'btn text wsname', 'data-key': 'name', title: 'rename', onclick: (ev) => startRename(ev.currentTarget) }, named ? r.title : 'rename'));
        const published = !!r.plugin && ownPublished().some((p) => p.publicId === r.plugin);
        if ((r.kind === 'edit' || published) && hasWork(r) && !invoke('finishChecking', r.id) && invoke('hasUnsent', r.id) !== false) {
            items.push(h('button', { type: 'button', class: 'btn small', 'data-key': 'discard', title: 'go back to what people have', onclick: () => deleteSession(r.id, r.title) }, 'discard changes'));
        }
        if (r.kind === 'edit' || published) items.push(h('button', { type: 'button', class: 'btn small', 'data-key': 'close', title: WORDS.closeTip, onclick: () => invoke('toggleEdit') }, 'close'));
        items.push(invoke('publishButton', r));
    } else items.push(h('b', { class: 'wsname', 'data-key': 'name', text: WORDS.newTitle }));
    const copy = r.copyOf ? copyWords(r.copyOf) : '';
    const tuneOff = ws.fresh || !playing();
    const tab = (mode, word, disabled) => h('button', {
        type: 'button', role: 'tab', class: 'wstab' + (ws.mode === mode ? ' on' : ''), 'data-mode': mode, 'aria-selected': String(ws.mode === mode),
        disabled, title: disabled ? WORDS.tuneOff : null, onclick: () => setWsMode(mode),
    }, word);
    return h('div', { class: 'wshead', id: 'wsHead' },
        h('div', { class: 'wsrow', 'data-key': 'row' }, ...items),
        copy ? h('div', { class: 'quiet wscopy', 'data-key': 'copy', text: copy }) : null,
        h('div', { class: 'wstabs', role: 'tablist', 'data-key': 'tabs' }, tab('plugin', 'build', false), tab('tune', 'fine-tune', tuneOff)));
}

function plainLog(r) {
    if (!r.log.length) return h('p', { class: 'quiet wsempty', text: WORDS.noChat });
    return h('div', { class: 'wslog' }, ...r.log.filter((l) => l.type !== 'who' && l.type !== 'cost').map((l) => h('div', {
        class: 'wsline ' + String(l.type || 'text').replace(/[^a-z]/g, ''),
        text: l.type === 'agentend' ? (l.code === 'window' ? WORDS.stopped : text(l.detail, 300)) : text(l.text, 2000),
    })));
}

export function renderWorkspace() {
    const box = $('#view-build');
    if (!box) return;
    if (V.tab === 'aiwait') return;  // the AI flow's waiting view
    const r = active();
    if (!r) {
        unmount();
        box.replaceChildren();
        if (V.tab === 'build' && V.session && !opening) readSaved(V.session);
        return;
    }
    const hold = V.tab === 'build' && r.hasPlugin && (ws.mode === 'tune' || !!invoke('tuneUnsaved'));
    invoke('setFollow', r.plugin, hold);
    const body = h('div', { class: 'wsbody', id: 'wsBody' });
    const old = $('#wsBody', box);
    patch(box, [wsHead(r), old || body]);
    const host = $('#wsBody', box);
    const want = ws.mode === 'tune' ? 'tune' : 'chat';
    if (mounted !== want || host.__session !== r.id) {
        unmount();
        host.__session = r.id;
        host.replaceChildren();
        if (want === 'tune') {
            if (provided('mountFineTune') && playing()) { invoke('mountFineTune', host, r); mounted = 'tune'; } else host.append(h('p', { class: 'quiet wsempty', text: WORDS.noTune }));
        } else if (provided('mountChat')) { invoke('mountChat', host, r); mounted = 'chat'; } else host.append(plainLog(r));
    } else if (!mounted) host.replaceChildren(want === 'tune' ? h('p', { class: 'quiet wsempty', text: WORDS.noTune }) : plainLog(r));
    else if (mounted === 'chat') invoke('chatRedraw');
    renderWsEmpty();
}

// A build tab the shell restored: its record is read once without loading the package again.
let reading = '';
function readSaved(id) {
    if (reading === id) return;
    reading = id;
    bridge.call('sessionOpen', id, false).then((a) => {
        reading = '';
        if (!isObj(a) || a.id !== id || V.session !== id) return;
        const r = adoptSession(a);
        setFresh(!r.hasPlugin);
        if (isObj(a.sync)) syncSt.set(id, a.sync);
        showTab();
    }).catch(() => { reading = ''; });
}

export function renderWsEmpty() {
    const box = $('#view-wsempty');
    if (!box || V.tab !== 'build') return;
    patch(box, [h('div', { class: 'wsfresh', 'data-key': 'fresh' }, h('h2', { class: 'h2', text: WORDS.empty }), h('p', { class: 'quiet', text: WORDS.emptyBody }))]);
}

// ---------------------------------------------------------------------------------------------------
// Another account: nothing of the last one stays on the page. A sign-out alone keeps everything, so the
// same account back finds its draft.

let lastLabel = store.account();
export function forgetAccount() {
    unmount();
    SS.clear();
    keptChat.clear();
    activeId = null;
    invoke('closeFinish');
    invoke('setFollow', '', false);
    setView({ returnSession: null, session: null });
    setWait({ waitDraft: null, waitName: null, draftPlays: false, aiOpening: null });
    ws.mode = 'plugin';
    setFresh(false);
    for (const el of document.querySelectorAll('#view-build textarea, #view-build input')) el.value = '';
    invoke('setLibrarySearch', '');
    invoke('setMarketSearch', '');
    if (V.tab === 'build' || V.tab === 'aiwait') { if (shownPlugin()) go({ tab: 'plugin' }); else go({ tab: 'home', section: 'plugins' }); }
}
perAccount('workspace', (label) => {
    if (!label) return;
    const other = !!lastLabel && label !== lastLabel;
    lastLabel = label;
    if (other) forgetAccount();
});

