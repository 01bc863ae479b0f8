// A plug-in's one conversation as the service keeps it: pages read newest first, then since the
// highest version held or before the lowest seq; the epoch tells a conversation deleted elsewhere
// apart, and a delete here moves it on by one. One read per plug-in at a time; a refusal is asked again
// after 10 minutes, any other failure before the first success after 30 s.
import { plainText, store } from '../../kit/dom.js';
import { bridge, model, pubId, perAccount } from '../../core/store.js';

const OFF_REFUSED_MS = 600000;
const OFF_FAILED_MS = 30000;
const MIN_GAP_MS = 1000;
const KINDS = new Set(['turn', 'message', 'reply', 'step', 'build', 'folded']);

const convs = new Map();
const clearedListeners = new Set();

function convOf(plugin) {
    let c = convs.get(plugin);
    if (!c) {
        const epoch = Number(store.get('convEpoch:' + plugin));
        c = { on: null, entries: new Map(), ver: 0, more: false, loading: false, tail: '', at: 0, epoch: Number.isInteger(epoch) ? epoch : null, retry: 0, asked: null, onRead: null, error: '', failed: false };
        convs.set(plugin, c);
    }
    return c;
}

export const convState = (plugin) => (pubId(plugin) ? convOf(plugin) : null);
export const convEntries = (plugin) => (pubId(plugin) ? [...convOf(plugin).entries.values()].sort((a, b) => a.seq - b.seq) : []);
export const onConvCleared = (listener) => { clearedListeners.add(listener); return () => clearedListeners.delete(listener); };
export const convClearedAt = (plugin) => Number(store.get('convCleared:' + plugin)) || 0;

// The model's marker of an own plug-in: {count, last, epoch}, or null.
export function convMarker(plugin) {
    const p = (Array.isArray(model.plugins) ? model.plugins : []).find((x) => x && x.publicId === plugin && x.origin === 'mine');
    const m = p && p.conversation && typeof p.conversation === 'object' ? p.conversation : null;
    if (!m) return null;
    const n = (v) => (Number.isFinite(Number(v)) && Number(v) >= 0 ? Number(v) : 0);
    return { count: n(m.count), last: n(m.last), epoch: n(m.epoch) };
}

// An entry as drawn: every text bounded, anything else dropped.
function cleanEntry(e) {
    if (!e || typeof e !== 'object' || Array.isArray(e)) return null;
    const seq = Number(e.seq);
    if (!Number.isInteger(seq) || seq < 1) return null;
    const ver = Number.isFinite(Number(e.ver)) ? Number(e.ver) : 0;
    const who = typeof e.who === 'string' ? plainText(e.who, 60) : '';
    return {
        seq, ver, kind: KINDS.has(e.kind) ? e.kind : 'message', who, text: plainText(e.text, 32000),
        at: Number(e.at) || 0, said_at: Number(e.said_at) || 0, refs: Array.isArray(e.refs) ? e.refs.slice(0, 8) : [],
        files: Array.isArray(e.files) ? e.files.slice(0, 8) : [], note: e.note && typeof e.note === 'object' ? e.note : null,
        turn: e.turn && typeof e.turn === 'object' ? e.turn : null, folded: e.folded && typeof e.folded === 'object' ? e.folded : null,
    };
}

function keepEpoch(plugin, c, epoch) {
    c.epoch = epoch;
    store.set('convEpoch:' + plugin, epoch);
}

// Everything shown for the plug-in goes; the clear time is kept and the listeners told.
function dropAll(plugin, c) {
    c.entries.clear();
    c.ver = 0;
    c.more = false;
    c.asked = null;
    store.set('convCleared:' + plugin, Date.now());
    for (const l of [...clearedListeners]) { try { l(plugin); } catch { /* one listener never stops the others */ } }
}

export async function convRead(plugin, mode = 'newest', tail = '') {
    if (!pubId(plugin) || !bridge) return null;
    const c = convOf(plugin);
    if (c.loading) return null;
    let query = '';
    if (mode === 'since' && c.on === true && c.ver > 0) query = '?since=' + c.ver;
    else if (mode === 'older' && c.entries.size) query = '?before=' + Math.min(...c.entries.keys());
    c.loading = true;
    c.at = Date.now();
    let a = null;
    try { a = await bridge.call('siteApi', 'GET', '/api/plugins/' + plugin + '/conversation' + query, ''); } catch { a = null; }
    c.loading = false;
    const data = a && a.ok && a.data && typeof a.data === 'object' && !Array.isArray(a.data) ? a.data : null;
    if (data && Array.isArray(data.entries)) {
        const marker = data.conversation && typeof data.conversation === 'object' ? data.conversation : data;
        const epoch = Number.isInteger(Number(marker.epoch)) ? Number(marker.epoch) : 0;
        if (c.epoch !== null && epoch !== c.epoch) {
            keepEpoch(plugin, c, epoch);
            dropAll(plugin, c);
            if (query) { c.on = true; return convRead(plugin, 'newest', tail); }
        }
        keepEpoch(plugin, c, epoch);
        if (!query || (mode === 'since' && !query.startsWith('?since='))) { c.entries.clear(); c.ver = 0; }
        for (const raw of data.entries) {
            const e = cleanEntry(raw);
            if (!e) continue;
            const had = c.entries.get(e.seq);
            if (!had || e.ver >= had.ver) c.entries.set(e.seq, e);
            c.ver = Math.max(c.ver, e.ver);
        }
        if (!query.startsWith('?since=')) c.more = !!data.more;
        c.on = true;
        c.failed = false;
        c.error = '';
        c.tail = tail;
    } else {
        const status = a && Number(a.status);
        if (status === 404 || status === 400) { c.on = false; c.retry = OFF_REFUSED_MS; }
        else if (c.on !== true) { c.on = false; c.retry = OFF_FAILED_MS; }
        else { c.failed = true; c.retry = OFF_FAILED_MS; }
        c.error = (a && typeof a.error === 'string' && plainText(a.error, 200)) || 'could not read it';
    }
    if (c.onRead) { try { c.onRead(plugin); } catch { /* the chat redraws next time */ } }
    return c;
}

// Called on every panel draw and every 2 s by the chat.
export function convFollow(plugin, tail = '') {
    if (!pubId(plugin)) return null;
    const c = convOf(plugin);
    if (c.loading) return null;
    const now = Date.now();
    if (c.on === null) return convRead(plugin, 'newest', tail);
    if (now - c.at < MIN_GAP_MS) return null;
    if (c.on === false) return now - c.at >= c.retry ? convRead(plugin, 'newest', tail) : null;
    // A read that failed after the first success keeps what is shown and asks again.
    if (c.failed) return now - c.at >= c.retry ? convRead(plugin, 'since', tail) : null;
    const m = convMarker(plugin);
    if (m && c.epoch !== null && m.epoch !== c.epoch) { keepEpoch(plugin, c, m.epoch); dropAll(plugin, c); return convRead(plugin, 'newest', tail); }
    if (m && m.last > c.ver && c.asked !== m.last) { c.asked = m.last; return convRead(plugin, 'since', tail); }
    if (tail !== c.tail) return convRead(plugin, 'since', tail);
    return null;
}

export async function convDelete(plugin) {
    if (!pubId(plugin) || !bridge) return { ok: false, error: 'could not delete it' };
    let a = null;
    try { a = await bridge.call('siteApi', 'DELETE', '/api/plugins/' + plugin + '/conversation', ''); } catch { a = null; }
    if (!a || !a.ok) return { ok: false, error: (a && typeof a.error === 'string' && plainText(a.error, 200)) || 'could not delete it' };
    const c = convOf(plugin);
    dropAll(plugin, c);
    keepEpoch(plugin, c, (c.epoch ?? 0) + 1);
    return { ok: true };
}

// The account switch drops every read.
perAccount('conversation', () => convs.clear());
