// "in progress" in my plugins: the drafts on this computer (one row per draft), the account's drafts
// that are not here yet with their pull, their sync words, and the one redraw timer of rows whose words
// run out by the clock. The marketplace rows come from services/sharing.js; the view draws them all.
import { plainText, ago, fmtDate, fmtSize, store } from '../../kit/dom.js';
import { state, model, bridge, signedIn, ownPublished, pubId, jobOf, windowTakesKind, perAccount, JOB_FAILED } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v, max = 200) => (typeof v === 'string' ? plainText(v, max) : '');
const msOf = (t) => { const n = Number(t) || 0; return n > 0 && n < 1e12 ? n * 1000 : n; };
const SESSION_ID = /^[a-z0-9]{1,64}$/;

// ---------------------------------------------------------------------------------------------------
// Sync words

// The sync state of a session as the words its row shows, with their tone ('' plain, warn, bad).
export function syncWords(st) {
    if (!isObj(st) || typeof st.state !== 'string') return { text: 'this computer only', tone: '' };
    const device = str(st.device, 80);
    const changed = () => (device.endsWith(' (connector)') ? 'changed by ' + device.slice(0, -' (connector)'.length) : 'changed on ' + (device || 'another computer'));
    switch (st.state) {
        case 'drafts': return { text: 'this computer only', tone: 'warn' };
        case 'synced': return { text: 'saved to your account', tone: '' };
        case 'syncing': case 'pending': return { text: 'saving…', tone: '' };
        case 'offline': return { text: "You're offline. This is saved when you are back.", tone: 'warn' };
        case 'signin': return { text: 'sign in to save it to your account', tone: 'warn' };
        case 'local': return { text: 'on this computer only', tone: '' };
        case 'gone': return { text: 'removed from your account', tone: 'warn' };
        case 'remote': return { text: changed(), tone: device.endsWith(' (connector)') ? 'warn' : '' };
        case 'conflict': return { text: changed() + ': open it to choose', tone: 'bad' };
        case 'error': return { text: str(st.message, 200) || 'could not sync', tone: 'warn' };
        default: return { text: 'this computer only', tone: '' };
    }
}

// The newest sync state of each session: the "sync" event's, else the session list's.
const syncSt = new Map();
export function onSync(msg) {
    if (!isObj(msg) || !isObj(msg.sessions)) return;
    syncSt.clear();
    for (const [id, st] of Object.entries(msg.sessions)) if (SESSION_ID.test(id) && isObj(st)) syncSt.set(id, st);
    paintDrafts();
}
const syncOf = (id, row = sessionRows().find((r) => r.id === id)) => {
    if (syncSt.has(id)) return syncSt.get(id);
    if (row && isObj(row.sync)) return row.sync;
    const all = isObj(model.local) && isObj(model.local.sync) ? model.local.sync : {};
    return isObj(all[id]) ? all[id] : null;
};

// ---------------------------------------------------------------------------------------------------
// Drafts of this computer

export const sessionRows = () => (V.sessionsInfo && Array.isArray(V.sessionsInfo.sessions) ? V.sessionsInfo.sessions : []).filter((r) => isObj(r) && typeof r.id === 'string');

// Sessions that hold one draft (the same plug-in id or the same server draft number, joined through
// any chain of such links) are one row: the running one, else the one open here, else the newest.
export function oneRowPerDraft(rows, openId = '') {
    const parent = rows.map((_, i) => i);
    const root = (i) => { while (parent[i] !== i) i = parent[i] = parent[parent[i]]; return i; };
    const seen = new Map();
    rows.forEach((r, i) => {
        for (const k of [pubId(r.plugin) && 'p:' + r.plugin, Number.isInteger(r.serverDraft) && r.serverDraft > 0 && 'd:' + r.serverDraft]) {
            if (!k) continue;
            if (seen.has(k)) parent[root(i)] = root(seen.get(k)); else seen.set(k, i);
        }
    });
    const best = new Map();
    const rank = (r) => [r.running ? 1 : 0, r.id === openId ? 1 : 0, Number(r.updated) || 0];
    const better = (a, b) => { const x = rank(a), y = rank(b); for (let k = 0; k < 3; k++) if (x[k] !== y[k]) return x[k] > y[k]; return false; };
    rows.forEach((r, i) => { const g = root(i); if (!best.has(g) || better(r, best.get(g))) best.set(g, r); });
    return rows.filter((r) => [...best.values()].includes(r));
}

const NEW_NAMES = ['', 'new plugin', 'untitled plugin'];
export function draftName(r) {
    const title = str(r.title, 60);
    if (r.kind === 'edit') return title || 'untitled plugin';
    const wc = (Array.isArray(model.workingCopies) ? model.workingCopies : []).find((c) => isObj(c) && ((pubId(r.plugin) && c.plugin === r.plugin) || (r.serverDraft && c.id === r.serverDraft)));
    const named = wc && str(wc.name || wc.title, 60);
    if (named && !NEW_NAMES.includes(named.toLowerCase())) return named;
    return NEW_NAMES.includes(title.toLowerCase()) ? 'new plugin' : title;
}
const JOB_CHECKING = ['queued', 'uploading', 'checking', 'offline'];
const takes = (type) => !type || windowTakesKind(type, state);
const ownIds = () => new Set(ownPublished().map((o) => o.publicId));

// "changed … ago": its words run out at the next whole minute (below an hour) or hour (below a day).
function changedLine(at) {
    const age = Date.now() - at;
    if (age < 3600000) redrawAt(at + (Math.floor(age / 60000) + 1) * 60000);
    else if (age < 86400000) redrawAt(at + (Math.floor(age / 3600000) + 1) * 3600000);
    return 'changed ' + ago(at);
}

// A session's row, or null when it has none.
function sessionItem(r, lib, own) {
    const open = r.id === V.session;
    const playsHere = state.session === r.id;
    if (!takes(r.type)) return null;
    const sync = syncOf(r.id, r);
    if (r.kind === 'edit' && !r.changes && !r.running) return null;
    if (r.kind === 'edit' && pubId(r.plugin) && lib.has(r.plugin) && !r.running) return null;
    const kept = !!store.get('unsent:' + r.id) || !!store.get('upnext:' + r.id);
    if (r.kind !== 'edit' && !open && !r.hasPlugin && !r.said && !r.running && !r.onAccount && !kept) return null;
    const gone = (isObj(sync) && sync.state === 'gone') || (r.kind === 'edit' && pubId(r.plugin) && r.onAccount && !own.has(r.plugin) && !lib.has(r.plugin));
    if (gone && !open && !playsHere) return null;
    if (r.kind !== 'edit' && pubId(r.plugin) && own.has(r.plugin) && !r.running) return null;
    const job = jobOf(r.id);
    const checking = job && JOB_CHECKING.includes(job.state);
    const failed = job && JOB_FAILED.has(job.state);
    const sw = syncWords(sync);
    const queued = (() => { const u = store.get('upnext:' + r.id); return isObj(u) && Array.isArray(u.q) ? u.q.length : 0; })();
    const who = str(r.who || r.builtWith, 40);
    const builtLine = who ? 'built with ' + who : '';
    let chip = null, line;
    if (checking) { chip = { word: 'checking…', tone: '' }; line = job.state === 'offline' ? str(job.error, 200) || 'You\'re offline. This is sent when you are back.' : 'checking it…'; }
    else if (failed) { chip = { word: 'could not finish', tone: 'fail' }; line = str(job.error, 200) || 'could not finish'; }
    else if (r.copyRefused) { chip = { word: 'copies turned off', tone: 'warn' }; line = 'Its maker turned copies off since you got it. Your work is kept on this computer.'; }
    else if (isObj(sync) && sync.state === 'conflict') { chip = { word: 'changed elsewhere', tone: 'fail' }; line = sw.text; }
    else if (r.running) { chip = { word: 'building…', tone: '' }; line = queued ? queued + ' queued' : builtLine || 'building it…'; }
    else if (r.interrupted) { chip = { word: 'interrupted', tone: 'warn' }; line = 'send a message to carry on'; }
    else if (r.hasPlugin) { chip = { word: 'ready to try', tone: 'warn' }; }
    if (line === undefined) line = sw.tone ? sw.text : builtLine || (sync ? sw.text : '') || (r.updated ? changedLine(msOf(r.updated)) : sw.text);
    const name = draftName(r);
    // The details are worked out when they show.
    const details = () => [['started', r.created ? fmtDate(msOf(r.created)) : ''], ['last change', r.updated ? ago(msOf(r.updated)) : ''], ['built with', who],
        ['copy of', isObj(r.copyOf) && r.copyOf.name ? str(r.copyOf.name, 60) + ' by ' + (str(r.copyOf.handle, 40) || 'someone') : '']].filter(([, v]) => v);
    const edit = r.kind === 'edit';
    return {
        key: 'wip:' + r.id, source: 'session', id: r.id, name, chip, line, type: r.type || '',
        tip: [builtLine, r.updated ? 'changed ' + ago(msOf(r.updated)) : ''].filter(Boolean).join(', '),
        details,
        main: { text: 'open', run: () => invoke('resumeSession', r.id) },
        quiet: checking ? null : { text: edit ? 'discard changes' : 'delete', title: edit ? 'go back to what people have' : 'delete this plugin', run: () => invoke('deleteSession', r.id, name) },
    };
}

// ---------------------------------------------------------------------------------------------------
// The account's drafts that are not here, and their pull

export function remoteDrafts() {
    const list = Array.isArray(V.remoteDrafts) ? V.remoteDrafts : isObj(model.local) && Array.isArray(model.local.remote) ? model.local.remote : [];
    return list.filter((d) => isObj(d) && Number.isInteger(d.id) && d.id > 0);
}

const PULL = { now: 0, fails: new Map(), revs: new Map(), soon: 0 };
export const pullView = () => PULL;
export const retryMs = (count) => Math.min(600000, 30000 * 2 ** Math.max(0, count - 1));
const sentence = (e) => plainText(String(e || ''), 120).replace(/[.\s]+$/, '');

// What the pull of a draft says: its chip, its line, and whether "try again" is offered.
export function pullState(d) {
    if (PULL.now === d.id) return { chip: { word: 'getting it…', tone: '' }, line: d.local ? 'A newer version is coming from your account' : 'coming from your account', retry: false };
    const f = PULL.fails.get(d.id);
    if (!f) return { chip: { word: 'getting it…', tone: '' }, line: d.local ? 'A newer version is coming from your account' : 'coming from your account', retry: false };
    if (f.conflict) return { chip: { word: 'changed here too', tone: 'warn' }, line: 'It has changes on this computer: open it to choose', retry: true };
    if (f.next === Infinity) return { chip: { word: 'not on this computer yet', tone: 'warn' }, line: f.error ? sentence(f.error) + '.' : 'It could not be brought here.', retry: true };
    return { chip: { word: 'not on this computer yet', tone: 'warn' }, line: (f.error ? sentence(f.error) : 'It could not be brought here') + '. It tries again by itself.', retry: true };
}

const waits = (d, now) => { const f = PULL.fails.get(d.id); return !!f && (f.conflict || f.next > now); };
export function pullOwnDrafts() {
    if (PULL.now || !signedIn() || !bridge) return undefined;
    const now = Date.now();
    const d = remoteDrafts().find((x) => takes(x.type) && !waits(x, now) && !((PULL.revs.get(x.id) || 0) >= (Number(x.rev) || 0) && PULL.revs.has(x.id)));
    if (!d) return undefined;
    PULL.now = d.id;
    paintDrafts();
    return Promise.resolve(bridge.call('draftPull', d.id)).catch((e) => ({ ok: false, error: e && e.message })).then((a) => {
        PULL.now = 0;
        const before = PULL.fails.get(d.id);
        if (isObj(a) && a.conflict === true) PULL.fails.set(d.id, { count: (before ? before.count : 0) + 1, next: Infinity, conflict: true, error: '' });
        else if (isObj(a) && a.ok !== false && (a.ok === true || a.id !== undefined)) {
            PULL.fails.delete(d.id);
            PULL.revs.set(d.id, Number.isInteger(a.rev) && a.rev > 0 ? a.rev : Number(d.rev) || 0);
            invoke('refreshSessions');
        } else if (isObj(a) && typeof a.code === 'string' && a.code && a.code !== 'offline') PULL.fails.set(d.id, { count: (before ? before.count : 0) + 1, next: Infinity, conflict: false, error: str(a.error, 400) });
        else {
            const count = (before && before.next !== Infinity ? before.count : 0) + 1;
            PULL.fails.set(d.id, { count, next: Date.now() + retryMs(count), conflict: false, error: isObj(a) ? str(a.error, 400) : '' });
        }
        paintDrafts();
        clearTimeout(PULL.soon);
        PULL.soon = setTimeout(pullOwnDrafts, 300);
    });
}
// "try again": the failure is forgotten and the draft pulled at once.
export function pullAgain(id) {
    PULL.fails.delete(id);
    PULL.revs.delete(id);
    return pullOwnDrafts();
}

// Another account starts with nothing pulled and no failures.
perAccount('progress', () => { PULL.fails.clear(); PULL.revs.clear(); syncSt.clear(); });

let timer = 0;
export function startPulling() {
    if (timer) return;
    timer = setInterval(pullOwnDrafts, 15000);
    setTimeout(pullOwnDrafts, 300);
}

function remoteItem(d) {
    const name = str(d.name, 60) || str(d.title, 60) || 'new plugin';
    const ps = pullState(d);
    const tip = [d.snapshotBytes ? fmtSize(d.snapshotBytes) : '', d.device ? 'from ' + str(d.device, 80) : '', d.snapshotAt ? ago(msOf(d.snapshotAt)) : ''].filter(Boolean).join(', ');
    return {
        key: 'wipd:' + d.id, source: 'remote', id: d.id, name, chip: ps.chip, line: ps.line, type: d.type || '', tip, details: null,
        main: ps.retry ? { text: 'try again', verb: 'getting it…', run: () => pullAgain(d.id) } : null, quiet: null,
    };
}

// ---------------------------------------------------------------------------------------------------
// The rows

export function draftItems() {
    const lib = new Set((state.library || []).map((e) => e && pubId(e.plugin)).filter(Boolean));
    const own = ownIds();
    const all = sessionRows();
    const rows = [];
    for (const r of oneRowPerDraft(all, V.session || '')) { const it = sessionItem(r, lib, own); if (it) rows.push(it); }
    const here = new Set(all.map((r) => r.id));
    const herePlugins = new Set(all.map((r) => pubId(r.plugin)).filter(Boolean));
    const hereDrafts = new Set(all.map((r) => r.serverDraft).filter(Boolean));
    for (const d of remoteDrafts()) {
        if (!takes(d.type)) continue;
        if ((pubId(d.plugin) && (herePlugins.has(d.plugin) || lib.has(d.plugin))) || hereDrafts.has(d.id) || (d.local && here.has(d.local) && rows.some((x) => x.id === d.local))) continue;
        rows.push(remoteItem(d));
    }
    return rows.sort((a, b) => a.name.localeCompare(b.name));
}

// ---------------------------------------------------------------------------------------------------
// Redrawing by the clock: the soonest moment a row's words run out.

const clock = { at: 0, t: 0 };
export const redrawView = () => clock;
export function redrawAt(moment) {
    if (!(moment > Date.now()) || (clock.t && clock.at <= moment)) return;
    clearTimeout(clock.t);
    clock.at = moment;
    clock.t = setTimeout(() => { clock.t = 0; clock.at = 0; paintDrafts(); }, Math.max(50, moment - Date.now() + 120));
}

// My plugins drawn again when it shows; the view gives its drawing.
const paint = { fn: () => {} };
export const onPaint = (fn) => { paint.fn = fn; };
export function paintDrafts() { if (V.tab === 'home' && V.homeSection === 'plugins') paint.fn(); }
