// The page's stores (window state, account model, marketplace, account items, shared view state), the
// identifier rules and the readings that every screen shares, and the bridge client. Everything from the
// service is text and bounded.
import { plainText, store as pageStore } from '../kit/dom.js';

// ---------------------------------------------------------------------------------------------------
// Identifiers, each rule written once.

// A release hash: 64 lower-case hexadecimal digits.
export const HASH = /^[0-9a-f]{64}$/;
export const isHash = (v) => typeof v === 'string' && HASH.test(v);

// A plug-in's public id on the service: 1 to 40 of A-Z a-z 0-9 "_" "-"; anything else is empty. The rule
// of the account's own plug-ins, the library's plug-in ids, sessions, bounces and notifications.
export const pubId = (v) => (typeof v === 'string' && /^[A-Za-z0-9_-]{1,40}$/.test(v) ? v : '');

// A catalogue entry's public id counts only as the program's own check takes it (4 to 40 of the same):
// the marketplace's entries and their stars. The program keeps presets under such an id too.
export const catalogueId = (v) => (typeof v === 'string' && /^[A-Za-z0-9_-]{4,40}$/.test(v) ? v : '');

// ---------------------------------------------------------------------------------------------------
// What several features read the same way from the native state, worked out from plain data.

// A plug-in's kind: an instrument (a sampler is one) or an effect.
export const isInstrumentType = (t) => t === 'instrument' || t === 'sampler';
export const kindOf = (t) => (isInstrumentType(t) ? 'instrument' : 'effect');

// The rack as the page reads it: its slot count, the most slots, the chosen slot, its name, the saved
// rack it is, its slots. Anything malformed reads as one slot.
const EMPTY_RACK = Object.freeze({ count: 1, max: 4, sel: 0, name: '', saved: '', slots: [] });
export function rackOf(r) {
    if (!r || typeof r !== 'object' || !Array.isArray(r.slots)) return EMPTY_RACK;
    const n = (v, d) => (Number.isInteger(v) && v >= 0 ? v : d);
    return { count: n(r.count, r.slots.length), max: n(r.max, 0) || 4, sel: n(r.sel, 0), name: r.name, saved: typeof r.saved === 'string' ? r.saved : '', slots: r.slots };
}

// The kind a pick must be: a new rack slot takes an effect, else the window's own kind. The standalone
// program takes both, except for a new slot.
export const wantedKind = ({ addMode, instrument }) => (addMode ? 'effect' : instrument ? 'instrument' : 'effect');
export const fitsKind = (t, { appMode, addMode, instrument }) => (!!appMode && !addMode) || kindOf(t) === wantedKind({ addMode, instrument });
// Whether a window plays a plug-in of that kind (the standalone program takes both).
export const windowTakesKind = (t, { appMode, instrument }) => !!appMode || isInstrumentType(t) === !!instrument;

// ---------------------------------------------------------------------------------------------------
// The stores

export let state = { plugin: null, library: [], status: {}, settings: {} };
export let model = {
    v: 0, mode: 'unknown', plugins: [], workingCopies: [], jobs: [], myJobs: [],
    notifications: { items: [], unread: 0, supported: null },
    local: { sessions: [], sync: {}, remote: [], running: 0, max: 2 },
};
export let market = { loaded: false, loading: false, ok: false, error: '', plugins: [], base: '' };
export let acct = { loaded: false, loading: false, items: [] };
export let bridge = null;
export const PER_ACCOUNT = [];

// Each store is replaced whole, never changed in place; a subscriber hears which one was replaced.
const subscribers = new Set();
export function subscribe(fn) { subscribers.add(fn); return () => subscribers.delete(fn); }
function replaced(name) { for (const fn of [...subscribers]) { try { fn(name); } catch { /* one subscriber never stops the others */ } } }

export const setState = (s) => { state = s; replaced('state'); };
export const setModel = (m) => { model = m; replaced('model'); };
export const setMarket = (m) => { market = m; replaced('market'); };
export const setAcct = (a) => { acct = a; replaced('acct'); };
export const setBridge = (b) => { bridge = b; };

export const OFFLINE_LINE = "You're offline. This needs a connection.";
export const JOB_RUNNING = new Set(['uploading', 'offline', 'checking']);
export const JOB_FAILED = new Set(['rejected', 'failed', 'refused']);
export const NOT_SHARED = 'draft';
export const COPY_FIRST = 'This makes your own copy. The original stays as it is.';

const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');

export const signedIn = () => !!(state && state.account && state.account.signedIn);
export const isOffline = () => signedIn() && !!(model && model.offline);
export const modelReady = () => !!model && model.mode === 'sync' && !model.stale;
export function apiId(p) {
    if (!p) return '';
    const id = pubId(p.publicId);
    if (id) return id;
    const n = Number(p.pluginId);
    return Number.isInteger(n) && n > 0 ? String(n) : '';
}

export function ownView(p) {
    if (!p || typeof p !== 'object') return null;
    const rel = p.release && p.release.current ? p.release.current : {};
    const hash = HASH.test(rel.hash || '') ? rel.hash : (HASH.test(p.hash || '') ? p.hash : '');
    const all = Array.isArray(p.allHashes) ? p.allHashes.filter((x) => HASH.test(x)) : Array.isArray(p.releases) ? p.releases.map((r) => r && r.hash).filter((x) => HASH.test(x || '')) : [];
    return {
        publicId: pubId(p.publicId), pluginId: Number(p.pluginId) || 0, stage: str(p.stage, 20) || 'published',
        name: str(p.name, 80) || 'untitled plugin', hash, version: str(rel.version || p.version, 20),
        hashes: all.length ? all : hash ? [hash] : [], manifestId: str(p.manifestId, 80), visibility: str(p.visibility, 20) || 'private',
        license: p.license === 'remix' ? 'remix' : 'use', shareLink: str(p.shareLink, 300), key: str(p.key, 200),
        listing: p.listing && typeof p.listing === 'object' ? p.listing : null, summary: str(p.summary, 300), notes: str(rel.notes, 300),
        kind: str(rel.kind, 20), fixes: !!rel.fixes, changes: !!p.changes, place: p.place, history: Array.isArray(p.history) ? p.history.filter((x) => x && typeof x.version === 'string').slice(0, 20) : [],
        page: p.page, workingCopy: p.workingCopy, legacy: !!p.legacy, origin: str(p.origin, 20),
    };
}

const plugins = () => (model && Array.isArray(model.plugins) ? model.plugins : []);
export const ownPlugins = () => plugins().filter((p) => p && p.origin === 'mine').map(ownView);
export const ownPublished = () => ownPlugins().filter((p) => p.stage === 'published');

export function mineFor(entry) {
    if (!entry) return null;
    const own = ownPublished();
    const id = pubId(entry.plugin);
    return (id && own.find((p) => p.publicId === id))
        || (entry.sha && own.find((p) => p.hash === entry.sha || p.hashes.includes(entry.sha)))
        || own.find((p) => p.legacy && p.manifestId && p.manifestId === entry.id && p.name === entry.name) || null;
}

export function theirsOf(sha) {
    const e = (state.library || []).find((x) => x && x.sha === sha);
    if (!e || !pubId(e.plugin)) return null;
    const m = plugins().find((p) => p && p.publicId === e.plugin);
    const theirs = m ? m.origin !== 'mine' : e.origin === 'link' || e.origin === 'marketplace';
    if (!theirs) return null;
    return { plugin: e.plugin, name: str(e.name, 80), by: str((m && m.handle) || e.handle || e.author, 60) };
}

export function copyOfPlugin(id) {
    const m = plugins().find((p) => p && p.publicId === id);
    if (m && m.forkedFrom && typeof m.forkedFrom.name === 'string' && m.forkedFrom.name) return m.forkedFrom;
    const s = ((model.local && model.local.sessions) || []).find((x) => x && x.plugin === id && x.copyOf);
    return s ? s.copyOf : null;
}
export function copyWords(copy) {
    if (!copy || !copy.name) return '';
    let w = 'copy of ' + str(copy.name, 60);
    if (copy.handle) w += ' by @' + str(copy.handle, 40);
    else if (copy.by) w += ' by ' + str(copy.by, 60);
    return w;
}
export function onMarketplace(own) {
    if (!own) return false;
    const l = own.listing;
    if (l) return !!l.live || l.state === 'submitted' || l.state === 'changes_requested';
    return own.visibility === 'public';
}
const WORDS = {
    market: { action: 'submit update', title: (n) => 'submit an update of ' + n, working: 'submitting…', running: (n) => 'submitting ' + n + '…', done: (n) => 'submitted ' + n, notice: (n) => n + ' is submitted', failure: (n) => 'could not submit ' + n, failureRow: 'could not submit', unsent: 'changes not submitted' },
    finish: { action: 'update', title: (n) => 'update ' + n, working: 'finishing…', running: (n) => 'finishing ' + n + '…', done: (n) => 'finished ' + n, notice: (n) => n + ' is finished', failure: (n) => 'could not finish ' + n, failureRow: 'could not finish', unsent: 'changes not finished' },
};
export const updateWords = (ownOrFlag) => (typeof ownOrFlag === 'boolean' ? ownOrFlag : onMarketplace(ownOrFlag)) ? WORDS.market : WORDS.finish;

export function accountName(id) {
    const p = ownPublished().find((x) => x.publicId === id && id);
    return p ? p.name : '';
}
export const shownName = (entry) => (entry && (accountName(entry.plugin) || str(entry.name, 80))) || '';

export function accountItems() {
    return ownPublished().filter((p) => HASH.test(p.hash)).map((p) => {
        const raw = plugins().find((x) => x && x.publicId === p.publicId) || {};
        const t = String(raw.type || '');
        const listing = raw.listing || {};
        return {
            kind: p.kind, fixes: p.fixes, notes: p.notes, publicId: p.publicId,
            type: t === 'instrument' || t === 'sampler' ? 'instrument' : t ? 'effect' : '',
            name: p.name, origin: p.origin, handle: str(raw.handle, 60), hash: p.hash, version: p.version,
            takenDown: !!raw.blocked || listing.state === 'blocked' || (Array.isArray(raw.takenDown) && raw.takenDown.includes(p.hash)),
            summary: p.summary,
        };
    });
}

export function madeWithOf() {
    const v = typeof model.madeWith === 'string' ? model.madeWith.replace(/[\u0000-\u001f\u007f<>]/g, '').trim().slice(0, 40) : '';
    if (!v) return '';
    return v === 'app' ? 'made in the app' : 'made with ' + v;
}

export function ordinal(n) {
    const x = Math.abs(Math.trunc(Number(n) || 0));
    const t = x % 100;
    const s = t >= 11 && t <= 13 ? 'th' : x % 10 === 1 ? 'st' : x % 10 === 2 ? 'nd' : x % 10 === 3 ? 'rd' : 'th';
    return n + s;
}
export const vWord = (v) => (v ? 'v' + String(v).slice(0, 20) : '');
export function versionOf(entry) {
    if (!entry) return NOT_SHARED;
    const own = mineFor(entry);
    if (own) return own.version && own.stage === 'published' ? vWord(own.version) : NOT_SHARED;
    if (theirsOf(entry.sha) || (entry.version && entry.plugin)) return vWord(str(entry.version, 20)) || NOT_SHARED;
    return entry.version ? vWord(str(entry.version, 20)) : NOT_SHARED;
}
export function versionOfPid(id) {
    const own = ownPlugins().find((p) => p.publicId === id && id);
    if (own) return own.stage === 'published' && own.version ? vWord(own.version) : NOT_SHARED;
    const e = (state.library || []).find((x) => x && x.plugin === id);
    return e ? versionOf(e) : NOT_SHARED;
}
export function versionOfSha(sha) {
    const e = (state.library || []).find((x) => x && x.sha === sha);
    return e ? versionOf(e) : NOT_SHARED;
}
export function releaseOf(id) {
    const p = ownPlugins().find((x) => x.publicId === id && id) || (() => { const r = plugins().find((x) => x && x.publicId === id && id); return r ? ownView(r) : null; })();
    return p && HASH.test(p.hash) ? { hash: p.hash, version: p.version, kind: p.kind, notes: p.notes, fixes: p.fixes } : null;
}
export const changesOf = (id) => ownPlugins().find((p) => p.publicId === id && id && p.changes) || null;

export function myJobs() {
    const jobs = Array.isArray(model.myJobs) ? model.myJobs : [];
    return jobs.filter((j) => j && typeof j.id === 'string' && typeof j.session === 'string');
}
export function jobOf(session) {
    let best = null;
    for (const j of myJobs()) if (j.session === session && (!best || (Number(j.created) || 0) > (Number(best.created) || 0))) best = j;
    return best;
}

const modelWaiters = [];
export function nextModel(ms = 4000) {
    return new Promise((resolve) => {
        const w = { done: (v) => { clearTimeout(w.t); resolve(v); } };
        w.t = setTimeout(() => { const i = modelWaiters.indexOf(w); if (i >= 0) modelWaiters.splice(i, 1); resolve(false); }, ms);
        modelWaiters.push(w);
    });
}
export function releaseModelWaiters() { for (const w of modelWaiters.splice(0)) w.done(true); }

export async function syncNow(now = true) { try { await bridge?.call('syncNow', now); } catch { /* ignored */ } }

export async function waitJob(id, ms = 20000) {
    const end = Date.now() + ms;
    const find = () => (Array.isArray(model.myJobs) ? model.myJobs : []).concat(Array.isArray(model.jobs) ? model.jobs : []).find((j) => j && j.id === id) || null;
    for (;;) {
        const j = find();
        if (j && j.state !== 'queued' && j.state !== 'checking') return j;
        const left = end - Date.now();
        if (left <= 0) return j;
        await nextModel(Math.max(200, Math.min(left, 4000)));
    }
}

export const mktBase = () => String((state.settings && state.settings.marketplace) || '').replace(/\/+$/, '');

export function perAccount(name, reset) {
    PER_ACCOUNT.push(name);
    pageStore.onAccount(reset);
}

let editAt = 0;
export function editStart(what) { editAt = Date.now(); editMark(what); }
export function editMark(what) {
    if (!editAt) return;
    const ms = Date.now() - editAt;
    if (ms > 5000) return;
    try { bridge?.call('editTiming', what + ' +' + Math.round(ms) + ' ms')?.catch(() => {}); } catch { /* ignored */ }
}

// The app registers its redraw here, so the small modules can ask for one without importing it.
export const hooks = { repaint: () => {} };

// ---------------------------------------------------------------------------------------------------
// The bridge client: native calls with the window key, native events, and the keyed resource addresses.

// The page's root: the folder of index.html, or the one above "u/<version>/" for a screen update.
export function pageRoot(path = location.pathname) {
    const m = /^(.*\/)u\/[^/]+\/[^/]*$/.exec(path);
    return m ? m[1] : path.replace(/[^/]*$/, '');
}

export async function createBridge() {
    // The interop module may be what makes window.__JUCE__ (the page host's), or come after it.
    let interop = null;
    if (!window.__JUCE__) { try { interop = await import('../juce/index.js'); } catch { interop = null; } }
    const J = window.__JUCE__;
    if (!J) throw new Error('no page host: the interop module made no window.__JUCE__');
    const data = J.initialisationData || {};
    const given = Array.isArray(data.__kyt_key) ? data.__kyt_key[0] : undefined;
    const key = given === undefined || given === null ? '' : String(given);
    try { delete data.__kyt_key; } catch { /* a frozen object keeps it; the key is still only ours */ }
    if (!interop) interop = await import('../juce/index.js');
    const nativeFunction = interop.getNativeFunction || J.getNativeFunction;
    const made = new Map();
    const root = pageRoot();
    return {
        real: true,
        call(name, ...args) {
            const known = data.__juce__functions;
            if (Array.isArray(known) && !known.includes(name)) {
                const e = new Error('unknown native: ' + name);
                e.code = 'unknown_native';
                return Promise.reject(e);
            }
            let f = made.get(name);
            if (!f) { f = nativeFunction(name); made.set(name, f); }
            return Promise.resolve(f(key, ...args));
        },
        on(event, callback) { J.backend.addEventListener(event, callback); },
        async asset(path) {
            try {
                const r = await fetch(root + 'capasset/' + encodeURIComponent(key) + '/' + path);
                return r.ok ? await r.arrayBuffer() : null;
            } catch { return null; }
        },
        draftAssetUrl(name, version) {
            return root + 'draftasset/' + encodeURIComponent(key) + '/' + encodeURIComponent(name) + '?v=' + encodeURIComponent(version ?? '');
        },
    };
}
