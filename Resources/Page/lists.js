// The lists: my plugins, the marketplace, sharing and work in progress. This first cut draws the
// library as a plain list and keeps the download marks the plug-in view waits on.
import { $, h, patch, plainText, searchField } from './dom.js';
import { state, market, setMarket, V, bridge, shownName, versionOf } from './store.js';
import { act, actErrNode } from './acts.js';
import { showTab, sheetBar } from './app.js';

const installing = new Set();
let downloadError = '';
let thumbsV = 0;

export const markInstalling = (hash) => { installing.add(hash); downloadError = ''; };
export const isInstalling = (hash) => installing.has(hash);
export const lastDownloadError = () => downloadError;

export function downloadsFromState(s) {
    const lib = new Set((s.library || []).map((e) => e.sha));
    for (const h of [...installing]) if (lib.has(h)) installing.delete(h);
    const err = String((s.status && s.status.error) || '');
    if (err && !(s.status && s.status.busy) && installing.size) { downloadError = plainText(err, 240); installing.clear(); }
}

export async function loadMarket() {
    if (market.loading) return;
    setMarket({ ...market, loading: true });
    const a = await bridge.call('marketList').catch(() => null);
    setMarket({ loaded: true, loading: false, ok: !!(a && a.ok), error: (a && a.error) || '', plugins: a && Array.isArray(a.plugins) ? a.plugins : [], base: (a && a.base) || '' });
}

const isInstrument = (t) => t === 'instrument' || t === 'sampler';

// The library grouped by plug-in: one row for every file of one manifest id.
export function libraryGroups() {
    const groups = new Map();
    for (const e of state.library || []) {
        if (!e || typeof e.sha !== 'string' || e.market) continue;
        const key = typeof e.id === 'string' && e.id ? 'id:' + e.id : 'sha:' + e.sha;
        let g = groups.get(key);
        if (!g) { g = { key, name: shownName(e) || 'untitled plugin', type: isInstrument(e.type) ? 'instrument' : 'effect', shas: [], takenDown: !!e.takenDown, rank: Number(e.rank) || 0, entry: e }; groups.set(key, g); }
        g.shas.push(e.sha);
    }
    return [...groups.values()].sort((a, b) => b.rank - a.rank || a.name.localeCompare(b.name));
}

export function renderLibrary() {
    const view = $('#view-library');
    if (!view) return;
    const text = String(V.search || '').trim().toLowerCase();
    const groups = libraryGroups().filter((g) => !text || g.name.toLowerCase().includes(text));
    const shown = state.plugin && !state.fresh ? state.plugin.sha : '';
    const rows = groups.map((g) => h('button', {
        type: 'button', class: 'lrow' + (g.shas.includes(shown) ? ' on' : ''), 'data-key': 'lib:' + g.key, 'data-plug': g.shas[0],
        onclick: () => act('plug:' + g.shas[0], 'plug:' + g.shas[0], () => bridge.call('loadLibrary', g.shas[0]).then((t) => (t ? { ok: false, error: t } : (V.tab = 'plugin', showTab(), { ok: true }))), 'loading…'),
    }, h('span', { class: 'lname', text: g.name }), h('span', { class: 'lver', text: versionOf(g.entry) }), h('span', { class: 'ltype', text: g.type })));
    patch(view, [h('div', { class: 'sheetbox', id: 'libraryBox', 'data-patch': '' },
        sheetBar('my plugins', h('span')),
        searchField({ id: 'libSearch', label: 'search your plugins', placeholder: 'search', value: V.search || '', oninput: (v) => { V.search = v; renderLibrary(); } }),
        h('div', { class: 'ledger', id: 'libRows', 'data-patch': '' }, rows.length ? rows : [h('p', { class: 'quiet', text: text ? 'Nothing matches that.' : 'No plugins yet.' })]),
        actErrNode('lib'))]);
}

export function renderMarket() {
    const view = $('#view-market');
    if (view) patch(view, [h('div', { class: 'sheetbox', id: 'marketBox' }, sheetBar('marketplace', h('span')), h('p', { class: 'quiet', text: 'The marketplace opens here.' }))]);
}

export function noteRecent() {}
export function onThumbs(t) { if (t && Number.isFinite(t.v)) thumbsV = t.v; }
export const thumbsVersion = () => thumbsV;
export function bouncesFromModel() {}
export function goneFromModel() {}
export function linkLooksLikeMarket(link) {
    try { const u = new URL(String(link)); return /^https?:$/.test(u.protocol) && /^\/(l|p)\//.test(u.pathname); } catch { return false; }
}
