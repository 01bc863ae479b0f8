// The lists: my plugins (rows grouped per plug-in, scopes, tags, what the account holds elsewhere,
// saved racks, the link panel) and the marketplace (catalogue, stars, report, the update sheet).
// Everything here comes from the library, the account or the service: it is drawn as text only.
import { $, h, patch, plainText, searchField, toast, confirmBox, moneyWord, verCmp, picker } from '../../kit/dom.js';
import { state, model, market, bridge, shownName, vWord, NOT_SHARED, ownPublished, pubId, signedIn, isOffline, OFFLINE_LINE, hooks, changesOf, updateWords, onMarketplace, HASH, isHash, isInstrumentType, kindOf } from '../../core/store.js';
import { act, actBtn, actErrNode, answered, answerOf, textAnswer } from '../../core/acts.js';
import { V, go, toPlugin, sheetBar, shownPlugin, guardLeave, askSignIn } from '../../core/nav.js';
import { invoke, provided } from '../../core/registry.js';
import { loadMarket, reloadMarket, cleanEntry, count, tagsOf, DATA_IMG } from '../../services/catalogue.js';
import { downloadsFromState, downloadAndWait } from '../../services/downloads.js';
import { openService, serviceAddress } from '../../services/addresses.js';
export { loadMarket, reloadMarket, cleanEntry, downloadsFromState };
import { kindWords } from '../../services/releasekind.js';
import { scopesOf, typeFits, matchesText, tagOrder, sortRows, listed, marketMatches, sortMarket, starWord } from './model.js';
export { sortMarket, starWord };
import * as sharing from '../../services/sharing.js';
import { leaveRack, addToRack, fitsType, rackName, rack, windowTakes, inAddMode } from '../../services/rack.js';
import * as progress from './progress.js';
export { pullOwnDrafts, onSync, startPulling } from './progress.js';

const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
// Landing on a plug-in from its review answers whether it landed; either way the action is done.
const landed = (going) => Promise.resolve(going).then(() => ({ ok: true }));
const modelPlugins = () => (model && Array.isArray(model.plugins) ? model.plugins.filter((p) => p && typeof p === 'object') : []);
const arr = (v) => (Array.isArray(v) ? v : []);

let thumbsV = 0;
export function onThumbs(t) { if (t && Number.isFinite(t.v)) { thumbsV = t.v; hooks.repaint(); } }
export const thumbsVersion = () => thumbsV;

// ---------------------------------------------------------------------------------------------------
// Pictures: only the page's own addresses or an image carried inline.

const OWN_PATH = /^(?![a-z][a-z0-9+.-]*:)(?!\/\/)[A-Za-z0-9/_.-]{1,200}(\?[A-Za-z0-9=&_.-]{0,60})?$/;
export function pictureOf(x) {
    if (!x || typeof x !== 'object') return '';
    const shot = typeof x.shot === 'string' ? x.shot : '';
    if (shot && OWN_PATH.test(shot) && !shot.split('/').includes('..')) return shot;
    if (shot && DATA_IMG.test(shot)) return shot;
    return '';
}
function catalogPicture(entry) {
    const here = (state.library || []).find((e) => e && e.sha === entry.hash);
    const own = here && pictureOf(here);
    if (own) return own;
    if (typeof entry.shot === 'string' && DATA_IMG.test(entry.shot)) return entry.shot;
    if (entry.shot && HASH.test(entry.hash || '')) return 'thumb/' + entry.hash + '.png?v=' + thumbsV;
    return '';
}
export function tile(name, pic) {
    const letter = ([...String(name || '').trim()][0] || '?').toUpperCase();
    const img = pic ? h('img', { src: pic, alt: '', loading: 'lazy', decoding: 'async', onerror: (ev) => ev.currentTarget.remove() }) : null;
    return h('span', { class: 'tile', 'aria-hidden': 'true' }, h('span', { text: letter }), img);
}

// ---------------------------------------------------------------------------------------------------
// Look-ups made once for every change of the library, the account model or the catalogue

let idx = null;
function index() {
    const lib = state.library, m = model, mk = market.plugins, rec = state.settings && state.settings.recent;
    if (idx && idx.lib === lib && idx.m === m && idx.mk === mk && idx.rec === rec) return idx;
    const byPid = new Map();
    for (const p of modelPlugins()) if (pubId(p.publicId) && !byPid.has(p.publicId)) byPid.set(p.publicId, p);
    const own = ownPublished();
    const ownById = new Map(), ownByHash = new Map();
    for (const o of own) { if (o.publicId) ownById.set(o.publicId, o); for (const x of [o.hash, ...o.hashes]) if (x && !ownByHash.has(x)) ownByHash.set(x, o); }
    const mkByPid = new Map();
    for (const e of arr(mk)) if (e && e.publicId) { const l = mkByPid.get(e.publicId); if (l) l.push(e); else mkByPid.set(e.publicId, [e]); }
    const recent = recentShas();
    idx = { lib, m, mk, rec, byPid, own, ownById, ownByHash, legacy: own.filter((o) => o.legacy && o.manifestId), mkByPid, recent, recentSet: new Set(recent) };
    return idx;
}
function mineOf(e) {
    if (!e) return null;
    const x = index();
    return x.ownById.get(pubId(e.plugin)) || x.ownByHash.get(e.sha) || x.legacy.find((o) => o.manifestId === e.id && o.name === e.name) || null;
}
const nameOf = (e) => { const o = pubId(e.plugin) && index().ownById.get(e.plugin); return (o && o.name) || str(e.name, 80); };
const planOf = (id) => (id ? index().byPid.get(id) || null : null);
function verWord(e, own) {
    if (own) return own.version && own.stage === 'published' ? vWord(own.version) : NOT_SHARED;
    return e.version ? vWord(str(e.version, 20)) || NOT_SHARED : NOT_SHARED;
}

// ---------------------------------------------------------------------------------------------------
// Grouping

const recentShas = () => { try { const r = state.settings && state.settings.recent; const a = typeof r === 'string' ? JSON.parse(r) : r; return arr(a).filter((x) => typeof x === 'string'); } catch { return []; } };
export const recentList = recentShas;

const instrumentWindow = () => !state.appMode && !!state.instrument;
const takesKind = windowTakes;

export function groupLibrary(items) {
    const recent = index().recent;
    const rank = (sha) => { const i = recent.indexOf(sha); return i < 0 ? Infinity : i; };
    const playing = state.plugin && !state.fresh ? state.plugin.sha : '';
    const groups = new Map();
    for (const e of arr(items)) {
        if (!e || typeof e !== 'object' || typeof e.sha !== 'string' || !e.sha) continue;
        const id = typeof e.id === 'string' && e.id ? e.id : '';
        const key = id ? 'id:' + id : 'sha:' + e.sha;
        let g = groups.get(key);
        if (!g) { g = { key, items: [] }; groups.set(key, g); }
        g.items.push(e);
    }
    const out = [];
    for (const g of groups.values()) {
        g.items.sort((a, b) => rank(a.sha) - rank(b.sha) || (Number(b.mtime) || 0) - (Number(a.mtime) || 0));
        g.primary = g.items.find((e) => e.sha === playing) || g.items[0];
        g.shas = g.items.map((e) => e.sha);
        g.playing = !!playing && g.shas.includes(playing);
        g.name = nameOf(g.primary) || 'untitled plugin';
        g.type = kindOf(g.primary.type);
        g.takenDown = !!g.primary.takenDown;
        g.entry = g.primary;
        out.push(g);
    }
    return out;
}

// The quick menu's list: this window's kind, deleted own plug-ins left out.
export function libraryGroups() {
    return groupLibrary(state.library).filter((g) => takesKind(g.primary.type) && !(goneOwn(g) && !g.playing)).sort((a, b) => a.name.localeCompare(b.name));
}

const goneMine = new Set();
export function goneFromModel(before, next) {
    if (!next || next.mode !== 'sync' || next.stale) return;
    const now = new Set(arr(next.plugins).filter((p) => p && p.origin === 'mine').map((p) => p.publicId));
    for (const p of arr(before && before.plugins)) if (p && p.origin === 'mine' && pubId(p.publicId) && !now.has(p.publicId)) goneMine.add(p.publicId);
}
const goneOwn = (g) => g.items.some((e) => pubId(e.plugin) && goneMine.has(e.plugin));

function originOf(g) {
    if (g.items.some((e) => e.mine || mineOf(e))) return 'mine';
    const id = g.items.map((e) => pubId(e.plugin)).find(Boolean);
    const m = planOf(id);
    if (m) {
        if (m.origin === 'mine') return 'mine';
        if (m.origin === 'shared') return m.listing && m.listing.live ? 'bought' : 'shared';
        if (m.origin === 'marketplace' || m.origin === 'purchased') return 'bought';
    }
    if (g.items.some((e) => e.origin === 'link')) return 'shared';
    if (g.items.some((e) => e.origin === 'market')) return 'bought';
    return '';
}


// The account's published plug-ins that have a release and are nowhere on this computer.
export function accountList(items = state.library) {
    const lib = arr(items);
    const shas = new Set(lib.map((e) => e && e.sha));
    const ids = new Set(lib.map((e) => e && pubId(e.plugin)).filter(Boolean));
    const out = [];
    for (const p of modelPlugins()) {
        const id = pubId(p.publicId);
        const rel = p.release && p.release.current && typeof p.release.current === 'object' ? p.release.current : null;
        if (!id || !rel || !HASH.test(rel.hash || '') || p.blocked || (p.listing && p.listing.state === 'blocked')) continue;
        if (shas.has(rel.hash) || ids.has(id)) continue;
        if (!takesKind(String(p.type || ''))) continue;
        out.push({ publicId: id, hash: rel.hash, version: str(rel.version, 20), name: str(p.name, 80) || 'untitled plugin', type: kindOf(p.type), origin: str(p.origin, 20), handle: str(p.handle, 60), shot: p.shot });
    }
    return out.sort((a, b) => a.name.localeCompare(b.name));
}

// ---------------------------------------------------------------------------------------------------
// Row state

function releaseOffer(g) {
    const ids = new Set(g.items.map((e) => pubId(e.plugin)).filter(Boolean));
    const top = g.items.reduce((v, e) => (verCmp(e.version, v) > 0 ? str(e.version, 20) : v), '0.0.0');
    const here = new Set(g.shas);
    let best = null;
    for (const p of [...ids].map(planOf).filter(Boolean)) {
        if (p.origin === 'mine') continue;
        const r = p.release && p.release.current;
        if (!r || !HASH.test(r.hash || '') || here.has(r.hash) || verCmp(r.version, top) <= 0) continue;
        const o = { hash: r.hash, version: str(r.version, 20), kind: str(r.kind, 20), notes: str(r.notes, 500), fixes: !!r.fixes, handle: str(p.handle, 60), publicId: p.publicId };
        if (!best || verCmp(o.version, best.version) > 0) best = o;
    }
    if (market.loaded) for (const m of [...ids].flatMap((id) => index().mkByPid.get(id) || [])) {
        if (here.has(m.hash) || !HASH.test(m.hash || '') || verCmp(m.version, top) <= 0) continue;
        const o = { hash: m.hash, version: str(m.version, 20), kind: str(m.kind, 20), notes: str(m.notes, 500), fixes: !!m.fixes, handle: str(m.handle, 60), publicId: m.publicId };
        if (!best || verCmp(o.version, best.version) > 0) best = o;
    }
    return best;
}

const WEEK = 7 * 86400000;
const msOf = (t) => { const n = Number(t) || 0; return n > 0 && n < 1e12 ? n * 1000 : n; };
function isNew(g, origin) {
    if (origin === 'mine' || inAddMode() || LS.pickFor) return false;
    if (g.shas.some((s) => index().recentSet.has(s))) return false;
    const id = g.items.map((e) => pubId(e.plugin)).find(Boolean);
    const m = planOf(id);
    if (m && (m.got || m.seen)) return !m.seen && Date.now() - msOf(m.got) < WEEK;
    if (origin !== 'shared' && origin !== 'bought') return false;
    return Date.now() - msOf(g.primary.mtime) < WEEK;
}

function whoGets(g, origin, own) {
    if (origin === 'mine' && own) {
        const l = own.listing || {};
        if (l.state === 'withdrawn' || l.state === 'blocked') return 'off the marketplace';
        if (onMarketplace(own)) return 'marketplace';
        return own.visibility === 'link' ? 'link' : own.visibility === 'invite' || own.visibility === 'people' ? 'people' : 'only you';
    }
    return origin === 'shared' ? 'shared with you' : origin === 'bought' ? 'marketplace' : 'only you';
}

function authorWord(g, origin) {
    if (origin === 'mine') return 'you';
    const id = g.items.map((e) => pubId(e.plugin)).find(Boolean);
    const m = planOf(id);
    const handle = str((m && m.handle) || g.primary.handle, 60);
    return handle ? '@' + handle : str(g.primary.author, 60);
}

// ---------------------------------------------------------------------------------------------------
// My plugins

const LV = { scope: 'all', tags: [], open: new Set(), type: 'all', flash: '' };
// The lists' own view state: the two searches, the link that came from outside, and the picker that
// chooses a plug-in for whoever asked.
const LS = { search: '', marketSearch: '', incoming: '', pickFor: null };
// Going to the plug-in view ends the searches and the picker.
export function leaveLists() { LS.search = ''; LS.marketSearch = ''; LS.pickFor = null; }
export function setLibrarySearch(text) { LS.search = text; }
// A link that came from outside fills the search of my plugins.
export function showIncoming(link) { LS.search = link; LS.incoming = link; }

export function renderLibrary() {
    const view = $('#view-library');
    if (!view) return;
    invoke('racksWhenDrawn');
    const link = linkIn(LS.search);
    const head = [
        h('div', { class: 'hometabs', 'data-key': 'hometabs' },
            h('button', { type: 'button', class: 'tab on', 'aria-current': 'page' }, 'my plugins'),
            h('button', { type: 'button', class: 'tab', disabled: isOffline(), title: isOffline() ? OFFLINE_LINE : null, onclick: () => go({ section: 'market' }) }, 'marketplace'),
            h('span', { class: 'spacer' }),
            newPluginButton(),
            V.sheet ? sheetBar('', null) : null),
        addLine(),
        searchField({ id: 'libSearch', label: 'search my plugins', placeholder: 'search, or paste a plugin link', value: LS.search || '', oninput: (v) => { LS.search = v; renderLibraryBody(); }, onenter: () => pressLinkAction() }),
    ];
    patch(view, [h('div', { class: 'sheetbox listbox', id: 'libraryBox', 'data-patch': '' }, head, h('div', { class: 'listbody', id: 'libBody', 'data-patch': '' }, link ? linkPanel(link) : libraryBody()))]);
}

export function renderLibraryBody() {
    const body = $('#libBody');
    if (!body) { renderLibrary(); return; }
    const link = linkIn(LS.search);
    patch(body, link ? [linkPanel(link)] : libraryBody());
}
export const paintDrafts = progress.paintDrafts;
progress.onPaint(renderLibraryBody);

// Starting a draft belongs to the build workspace; the button shows once it offers one.
function newPluginButton() {
    if (!provided('newWorkspace') || inAddMode() || LS.pickFor) return null;
    if (!signedIn()) return h('button', { type: 'button', class: 'btn', onclick: askSignIn }, 'sign in to make plugins');
    return h('button', { type: 'button', class: 'btn ink', onclick: () => invoke('newWorkspace') }, 'new plugin');
}

function addLine() {
    if (inAddMode()) {
        const r = rack();
        const last = r.slots[r.count - 1];
        return h('p', { class: 'note addline', 'data-key': 'addline' }, 'Add to ' + (r.saved || r.name ? rackName() : 'a rack') + ': pick the plugin for slot ' + (r.count + 1) + '. It plays after ' + (plainText((last && last.name) || '', 40) || 'the last one') + '. ',
            h('button', { type: 'button', class: 'btn text', onclick: toPlugin }, 'cancel'));
    }
    if (LS.pickFor) return h('p', { class: 'note addline', 'data-key': 'pickline' }, 'Choose the plugin to start from. ', h('button', { type: 'button', class: 'btn text', onclick: () => { LS.pickFor = null; renderLibrary(); } }, 'cancel'));
    return null;
}

// Every row of my plugins with what it needs to be drawn and filtered.
export function libraryRows() {
    return groupLibrary(state.library).filter((g) => takesKind(g.primary.type) && !(goneOwn(g) && !g.playing)).map((g) => {
        const origin = originOf(g);
        const own = origin === 'mine' ? g.items.map(mineOf).find(Boolean) || null : null;
        const id = g.items.map((e) => pubId(e.plugin)).find(Boolean) || '';
        const changes = own && changesOf(own.publicId);
        const offer = LS.pickFor || origin === 'mine' ? null : releaseOffer(g);
        const fresh = !offer && isNew(g, origin);
        const plan = own ? sharing.planOf(own) : null;
        const waits = plan && !g.takenDown ? sharing.marketState(plan) : null;
        let status = null;
        if (g.takenDown) status = { word: 'removed', dot: 'fail' };
        else if (waits) status = { word: waits.word, dot: waits.tone || '', line: waits.line };
        else if (changes) status = { word: updateWords(own).unsent, dot: 'warn' };
        else if (offer) status = { word: offer.fixes ? 'fixes a problem' : 'update available', dot: 'warn' };
        else if (fresh) status = { word: 'new', dot: '' };
        const needs = !!(status && status.dot);
        return { g, origin, own, plan, id, offer, status, needs, tags: tagsOf(g.primary), author: authorWord(g, origin), gets: whoGets(g, origin, own) };
    });
}

function matches(r, text) {
    if (!text) return true;
    const m = planOf(r.id);
    return matchesText([r.g.name, m && m.name, r.author, str(r.g.primary.author, 60), ...r.tags], text);
}

function libraryBody() {
    const text = String(LS.search || '').trim().toLowerCase();
    const all = libraryRows();
    const acc = accountList();
    const typeOk = (t) => typeFits(state.appMode, LV.type, t);
    const { counts, scopes, scope } = scopesOf(all, acc.length, invoke('savedRackCount') || 0, LV.scope);
    LV.scope = scope;
    // The drafts in progress count in "all" and "yours".
    const drafts = LV.scope === 'all' || LV.scope === 'mine' || scopes.length > 1 ? progress.draftItems() : [];
    counts.all += drafts.length;
    counts.mine += drafts.length;
    const out = [];
    if (scopes.length > 1) out.push(h('div', { class: 'scopes seg', role: 'tablist', 'aria-label': 'which plugins', 'data-key': 'scopes' }, scopes.map(([s, word]) => h('button', {
        type: 'button', role: 'tab', class: s === LV.scope ? 'on' : '', 'aria-selected': String(s === LV.scope), onclick: () => { LV.scope = s; LV.tags = []; renderLibraryBody(); },
    }, word, ' ', h('span', { class: 'count', text: String(counts[s]) })))));
    if (state.appMode && LV.scope !== 'racks') out.push(h('div', { class: 'seg typefilter', 'data-key': 'typefilter', role: 'radiogroup', 'aria-label': 'type' }, [['all', 'all'], ['effect', 'effects'], ['instrument', 'instruments']].map(([v, w]) => h('button', {
        type: 'button', role: 'radio', class: LV.type === v ? 'on' : '', 'aria-checked': String(LV.type === v), onclick: () => { LV.type = v; renderLibraryBody(); },
    }, w))));
    if (LV.scope === 'racks') { out.push(invoke('racksBody', !!state.appMode)); return out; }
    if (LV.scope === 'account') {
        const rows = acc.filter((x) => typeOk(x.type) && matchesText([x.name, x.handle], text));
        out.push(h('div', { class: 'ledger', id: 'libRows', 'data-key': 'rows:account', 'data-patch': '' }, rows.length ? rows.map(accountRow) : [emptyNote('no matches', 'Try fewer tags or another word.')]));
        return out;
    }
    if (model.stale) out.push(h('p', { class: 'quiet', 'data-key': 'stale', text: 'Showing your last saved list.' }));
    // Drafts an AI app works on elsewhere, while they are live.
    if (LV.scope === 'all' || LV.scope === 'mine') out.push(invoke('aiLiveRows'));
    const inScope = all.filter((r) => (LV.scope === 'all' || r.origin === LV.scope) && typeOk(r.g.type));
    const searched = inScope.filter((r) => matches(r, text));
    const picked = LV.tags;
    const left = searched.filter((r) => picked.every((t) => r.tags.includes(t)));
    // The tag row: the order counts the whole tab so that it holds still while the person picks.
    const tags = tagOrder(inScope, picked);
    if (tags.length) out.push(tagRow(tags, picked, (t) => left.filter((r) => r.tags.includes(t)).length, () => renderLibraryBody(), 'libtags'));
    const rows = sortRows(left);
    const wip = LV.scope === 'all' || LV.scope === 'mine' ? progressGroup(drafts.filter((r) => typeOk(r.type) && matchesText([r.name], text))) : null;
    if (wip) out.push(wip);
    if (!all.length && modelFirst()) out.push(h('p', { class: 'quiet', 'data-key': 'loading', text: 'loading your plugins…' }));
    else if (!all.length) {
        const how = newPluginButton() ? 'Make one with new plugin, paste a link above, or find one in the marketplace.' : 'Paste a plugin link above, or find one in the marketplace.';
        out.push(emptyNote(instrumentWindow() ? 'no instruments yet' : 'no plugins yet', how,
            h('button', { type: 'button', class: 'btn', onclick: () => go({ section: 'market' }) }, 'open the marketplace')));
        if (acc.length) out.push(h('p', { class: 'quiet', 'data-key': 'accnote', text: 'Your account has plugins that are not on this computer yet.' }));
    } else if (!rows.length && (text || picked.length)) out.push(emptyNote('no matches', 'Try fewer tags or another word.'));
    else if (!rows.length) out.push(emptyNote('nothing here yet', LV.scope === 'shared' ? 'Plugins people share with you show up here. Paste their link in the search box above.' : 'Plugins you make show up here.'));
    const shown = drawnRows(LV, rows, 'lib:' + LV.scope + '|' + text + '|' + picked.join(',') + '|' + LV.type);
    if (rows.length) out.push(h('div', { class: 'ledger', id: 'libRows', 'data-key': 'rows:' + LV.scope, 'data-patch': '' }, wip ? null : headRow(), shown.map(libItem), moreRows(LV, rows.length, renderLibraryBody)));
    return out;
}

// "in progress": the drafts (by name), then own plug-ins waiting on the marketplace that are not on this
// computer, by name.
export function progressItems(drafts = progress.draftItems()) {
    return [...drafts, ...reviewItems()];
}
function reviewItems() {
    const lib = state.library || [];
    const here = new Set(lib.map((e) => e.sha));
    const ids = new Set(lib.map((e) => e.plugin).filter(Boolean));
    const raw = (id) => (Array.isArray(model.plugins) ? model.plugins : []).find((x) => x && x.publicId === id) || {};
    const rows = [];
    for (const own of ownPublished()) {
        const p = sharing.planOf(own);
        if (!p || ids.has(p.id) || own.hashes.some((x) => here.has(x))) continue;
        const type = raw(p.id).type;
        if ((type === 'effect' || isInstrumentType(type)) && !takesKind(type)) continue;
        const r = sharing.reviewItem(p);
        if (r) rows.push({ ...r, p, type: type ? kindOf(type) : '' });
    }
    return rows.sort((a, b) => a.name.localeCompare(b.name));
}

// Many rows in progress: the first ones at once, more as the person scrolls near the end.
const PV = {};
const WIP_ROWS = 40;
export function progressGroup(drafts, limit = 0) {
    const rows = progressItems(drafts);
    if (!rows.length) return null;
    if (PV.filter !== LS.search) { PV.filter = LS.search; PV.limit = WIP_ROWS; }
    const shown = rows.slice(0, limit || PV.limit || WIP_ROWS);
    return h('div', { class: 'ledger progress', id: 'progressRows', 'data-key': 'progress', 'data-patch': '' },
        h('div', { class: 'lsub', 'data-key': 'progress:title', text: 'in progress' }), headRow(), shown.map((r) => (r.source ? draftRow(r) : progressRow(r))),
        moreRows(PV, rows.length, renderLibraryBody, WIP_ROWS, WIP_ROWS));
}

// A draft's row: a click (or Enter) opens it; its button only when it says more than "open".
function draftRow(r) {
    const open = LV.open.has(r.key);
    const main = r.main && r.main.text !== 'open' ? actBtn({ key: r.key + ':main', group: r.key, text: r.main.text, verb: r.main.verb || 'opening…', cls: 'btn ink', net: r.source === 'remote', run: async () => { await r.main.run(); return { ok: true }; } }) : null;
    const opens = r.source === 'session' ? () => r.main.run() : null;
    const hasDetails = !!r.details || !!r.quiet;
    const status = r.chip ? [h('span', { class: 'dot ' + r.chip.tone, 'aria-hidden': 'true' }), h('span', { text: r.chip.word })] : [h('span', { text: r.line && r.line !== 'saved to your account' ? r.line : 'only you' })];
    const cells = [
        tile(r.name, ''),
        h('span', { class: 'lmain' }, h('span', { class: 'lname', text: r.name }), h('span', { class: 'lsub', text: r.line })),
        state.appMode ? h('span', { class: 'ltype', text: r.type ? kindOf(r.type) : '' }) : null,
        h('span', { class: 'lauthor', text: 'you' }),
        h('span', { class: 'lstatus' }, status),
        h('span', { class: 'llast' }, main || h('span', { class: 'lver', text: 'draft' })),
        hasDetails ? h('button', { type: 'button', class: 'btn icon chevbtn', 'aria-expanded': String(open), 'aria-label': 'details of ' + r.name, onclick: (ev) => { ev.stopPropagation(); if (LV.open.has(r.key)) LV.open.delete(r.key); else LV.open.add(r.key); renderLibraryBody(); } }, h('span', { class: 'chev', 'aria-hidden': 'true' })) : h('span'),
    ];
    const quiet = r.quiet ? h('button', { type: 'button', class: 'btn text', title: r.quiet.title, onclick: () => r.quiet.run() }, r.quiet.text) : null;
    const details = open && hasDetails ? h('div', { class: 'ldetails', 'data-key': 'details' }, r.details ? r.details().map(([k, v]) => kvRow(k, v)) : null, quiet ? h('div', { class: 'lacts' }, quiet) : null) : null;
    const row = h('div', {
        class: 'lrow item', 'data-key': r.key, 'data-draft': String(r.id), title: r.tip || null, role: opens ? 'button' : null, tabindex: opens ? '0' : null,
        onclick: opens ? (ev) => { if (!ev.target.closest('button')) opens(); } : null,
        onkeydown: opens ? (ev) => { if (ev.key === 'Enter' && ev.target === ev.currentTarget) opens(); } : null,
    }, cells);
    return h('div', { class: 'lgroup', 'data-key': r.key + ':g', 'data-patch': '' }, row, details, main ? actErrNode(r.key + ':main') : null);
}

const hereOf = (p) => (state.library || []).find((e) => p.hashes.includes(e.sha) || (p.id && e.plugin === p.id))?.sha || '';
function progressRun(r) {
    const p = r.p;
    const g = 'sub:' + p.id;
    const submit = (what) => async () => {
        const form = what === 'submit' ? await sharing.submitForm(p) : null;
        return what === 'submit' && !form ? { ok: true } : sharing.listingAction(p, what, form);
    };
    switch (r.main) {
        case 'open': return p.hash ? { text: 'add to my plugins', verb: 'adding…', group: 'plug:' + p.hash, run: () => downloadAndWait(p.hash) } : null;
        case 'try again': return { text: r.main, verb: 'submitting…', group: g, run: submit(p.listing.live ? 'update' : 'submit') };
        case 'resubmit': return { text: r.main, verb: 'resubmitting…', group: g, run: () => sharing.listingAction(p, 'resubmit') };
        case 'submit again': return { text: r.main, verb: 'submitting…', group: g, run: submit('submit') };
        case 'submit update': return { text: r.main, verb: 'submitting…', group: g, run: () => sharing.listingAction(p, 'update') };
        case 'fix it': return { text: r.main, verb: 'getting it…', group: 'plug:' + p.hash, run: () => landed(sharing.landFromNotif({ kind: 'changes_requested' }, p, { here: () => hereOf(p), download: downloadAndWait, open: openPlugin, flash: () => {} })) };
        default: return null;
    }
}

function progressRow(r) {
    const main = progressRun(r);
    const last = main ? actBtn({ key: r.key + ':main', group: main.group, text: main.text, verb: main.verb, cls: 'btn ink', net: true, run: main.run }) : null;
    const open = LV.open.has(r.key);
    const quiet = r.quiet === 'withdraw' ? actBtn({ key: r.key + ':withdraw', group: 'sub:' + r.p.id, text: 'withdraw', verb: 'withdrawing…', cls: 'btn text', net: true, run: () => sharing.listingAction(r.p, 'withdraw') }) : null;
    const cells = [
        tile(r.name, ''),
        h('span', { class: 'lmain' }, h('span', { class: 'lname', text: r.name }), h('span', { class: 'lsub', text: r.line })),
        state.appMode ? h('span', { class: 'ltype', text: r.type }) : null,
        h('span', { class: 'lauthor', text: 'you' }),
        h('span', { class: 'lstatus' }, h('span', { class: 'dot ' + r.chip.tone, 'aria-hidden': 'true' }), h('span', { text: r.chip.word })),
        h('span', { class: 'llast' }, last || h('span', { class: 'lver', text: r.p.version ? 'v' + r.p.version : '' })),
        quiet ? h('button', { type: 'button', class: 'btn icon chevbtn', 'aria-expanded': String(open), 'aria-label': 'details of ' + r.name, onclick: () => { if (LV.open.has(r.key)) LV.open.delete(r.key); else LV.open.add(r.key); renderLibraryBody(); } }, h('span', { class: 'chev', 'aria-hidden': 'true' })) : h('span'),
    ];
    const details = open && quiet ? h('div', { class: 'ldetails', 'data-key': 'details' }, h('p', { class: 'quiet', text: r.line }), h('div', { class: 'lacts' }, quiet)) : null;
    return h('div', { class: 'lgroup', 'data-key': r.key + ':g', 'data-patch': '' }, h('div', { class: 'lrow item', 'data-key': r.key, 'data-review': r.p.id }, cells), details, actErrNode(r.key + ':main'), actErrNode(r.key + ':withdraw'));
}
const modelFirst = () => !model || model.mode === 'unknown';

// Long lists draw their first rows at once and more as the person scrolls near the end.
const FIRST_ROWS = 150, MORE_ROWS = 300;
function drawnRows(view, rows, filter) {
    if (view.filter !== filter) { view.filter = filter; view.limit = FIRST_ROWS; }
    return rows.slice(0, view.limit || FIRST_ROWS);
}
function moreRows(view, total, redraw, first = FIRST_ROWS, step = MORE_ROWS) {
    const left = total - (view.limit || first);
    if (left <= 0) return null;
    const more = () => { view.limit = (view.limit || first) + step; redraw(); };
    const b = h('button', { type: 'button', class: 'btn text morerows', 'data-key': 'more:' + (view.limit || first), onclick: more }, 'show ' + Math.min(left, step) + ' more');
    if (typeof IntersectionObserver === 'function') {
        const seen = new IntersectionObserver((list) => { if (list.some((x) => x.isIntersecting)) { seen.disconnect(); if (b.isConnected) more(); } }, { rootMargin: '600px' });
        setTimeout(() => { if (b.isConnected) seen.observe(b); else seen.disconnect(); }, 0);
    }
    return b;
}

function headRow() {
    return h('div', { class: 'lrow lhead', 'data-key': 'head' }, h('span'), h('span', { text: 'name' }), state.appMode ? h('span', { text: 'type' }) : null, h('span', { text: 'author' }), h('span', { text: 'status' }), h('span'), h('span'));
}

function emptyNote(title, line, ...more) {
    return h('div', { class: 'empty', 'data-key': 'empty:' + title }, h('b', { text: title }), h('p', { class: 'quiet', text: line }), more);
}

export function tagRow(tags, picked, countOf, redraw, key) {
    return h('div', { class: 'tagrow', 'data-key': key, role: 'group', 'aria-label': 'tags' }, tags.map((t) => {
        const on = picked.includes(t);
        const n = countOf(t);
        return h('button', {
            type: 'button', class: 'tag' + (on ? ' on' : ''), 'aria-pressed': String(on), disabled: !on && n === 0,
            onclick: () => { const i = picked.indexOf(t); if (i >= 0) picked.splice(i, 1); else picked.push(t); redraw(); },
        }, h('span', { text: t }), ' ', h('span', { class: 'count', text: String(n) }));
    }), picked.length ? h('button', { type: 'button', class: 'btn text', title: 'show every tag again', onclick: () => { picked.splice(0); if (key === 'libtags') LS.search = LS.search && linkIn(LS.search) ? LS.search : ''; redraw(); } }, 'clear') : null);
}

// One row of my plugins.
function libItem(r) {
    const { g, origin, own, offer, status } = r;
    const key = 'lib:' + g.key;
    const open = LV.open.has(g.key);
    const p = g.primary;
    let last = null;
    if (g.takenDown) last = actBtn({ key: 'rm:' + g.key, group: 'rm', text: 'remove', verb: 'removing…', title: 'remove it from this computer', run: () => removeTakenDown(g) });
    else if (offer) last = actBtn({ key: 'up:' + g.key, group: 'plug:' + offer.hash, text: 'update', verb: 'updating…', cls: 'btn ink', net: true, run: () => updateFrom(g, offer) });
    const ver = h('span', { class: 'lver', text: verWord(p, own) });
    const cells = [
        tile(g.name, pictureOf(p)),
        h('span', { class: 'lmain' }, h('span', { class: 'lname', text: g.name }), g.takenDown ? h('span', { class: 'lsub', text: 'This plugin was taken down' }) : null),
        state.appMode ? h('span', { class: 'ltype', text: g.type }) : null,
        h('span', { class: 'lauthor', text: r.author }),
        h('span', { class: 'lstatus' }, status ? [status.dot ? h('span', { class: 'dot ' + status.dot, 'aria-hidden': 'true' }) : null, h('span', { text: status.word })] : h('span', { class: 'quiet', text: r.gets })),
        h('span', { class: 'llast' }, last || ver),
        h('button', { type: 'button', class: 'btn icon chevbtn', 'aria-expanded': String(open), 'aria-label': 'details of ' + g.name, onclick: (ev) => { ev.stopPropagation(); if (LV.open.has(g.key)) LV.open.delete(g.key); else LV.open.add(g.key); renderLibraryBody(); } }, h('span', { class: 'chev', 'aria-hidden': 'true' })),
    ];
    const row = h('div', {
        class: 'lrow item' + (g.playing ? ' on' : '') + (LV.flash === g.key ? ' flash' : ''), role: 'button', tabindex: '0', 'data-key': key, 'data-plug': p.sha,
        onclick: (ev) => { if (ev.target.closest('button,a,input')) return; openPlugin(p.sha); },
        onkeydown: (ev) => { if (ev.key === 'Enter' && ev.target === ev.currentTarget) openPlugin(p.sha); },
    }, cells);
    return h('div', { class: 'lgroup', 'data-key': key + ':g', 'data-patch': '' }, row, open ? rowDetails(r, !!last, ver) : null, actErrNode('plug:' + p.sha), g.takenDown ? actErrNode('rm:' + g.key) : null, offer ? actErrNode('up:' + g.key) : null);
}

function rowDetails(r, lastTaken, ver) {
    const { g, origin, own, offer } = r;
    const p = g.primary;
    const m = planOf(r.id);
    const lines = [];
    if (g.takenDown) lines.push(h('p', { class: 'note', text: 'This plugin was taken down. It no longer opens. A project that uses it passes the sound through unchanged.' }));
    if (offer) lines.push(h('p', { class: 'note' }, 'v' + offer.version + ': ' + [kindWords(offer.kind), offer.notes].filter(Boolean).join(' ')));
    lines.push(h('p', { class: 'infosum', text: str(p.summary, 500) || 'No description yet.' }));
    lines.push(kvRow('type', g.type));
    lines.push(kvRow('tags', r.tags.join(', ') || 'none yet'));
    if (lastTaken) lines.push(kvRow('version', ver.textContent));
    if (origin === 'mine' && r.plan) lines.push(...sharing.permissionRows(r.plan, p));
    if (origin === 'mine') {
        const copy = m && m.forkedFrom && typeof m.forkedFrom === 'object' ? m.forkedFrom : null;
        if (copy && copy.name) lines.push(kvRow('came from', 'copy of ' + str(copy.name, 60) + ' by ' + (copy.handle ? '@' + str(copy.handle, 40) : str(copy.by, 60))));
    } else if (origin === 'shared') {
        lines.push(kvRow('came from', 'shared with you by ' + r.author));
        lines.push(h('p', { class: 'quiet', text: 'Your copy keeps working if they stop sharing.' }));
    } else if (origin === 'bought') lines.push(kvRow('came from', 'the marketplace, by ' + r.author));
    else if (modelFirst() && signedIn()) lines.push(kvRow('sharing', h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' checking…'));
    if (origin !== 'mine' && p.canEdit === false && m) lines.push(kvRow('changes', 'Copies for this plugin are disabled.'));
    const presets = sharing.yourPresetsRow(r.id, Number(state.bridge) || 0);
    if (presets) lines.push(presets);
    const acts = [];
    if (p.canEdit && !changesOf(own && own.publicId) && !g.takenDown) acts.push(h('button', { type: 'button', class: 'btn', title: 'change this plugin with AI, or fine-tune it', onclick: () => guardLeave(() => act('plug:' + p.sha, 'plug:' + p.sha, () => textAnswer(bridge.call('loadLibrary', p.sha)).then((a) => (a.ok ? (invoke('openWorkspace', p), a) : a)), 'opening…')) }, 'edit'));
    if (own && own.publicId && serviceAddress('/l/' + own.publicId)) acts.push(h('button', { type: 'button', class: 'btn text', title: 'its files and code, on the website', onclick: () => openService('/l/' + own.publicId + '#source') }, 'download source'));
    if (origin !== 'mine' && r.id) {
        if (!market.loaded && !market.loading) loadMarket(false);
        const entry = market.plugins.find((x) => x && x.publicId === r.id);
        if (entry) acts.push(starPiece(entry), reportRow(entry));
    }
    return h('div', { class: 'ldetails', 'data-key': 'details' }, lines, acts.length ? h('div', { class: 'lacts' }, acts) : null);
}
const kvRow = (label, ...v) => h('div', { class: 'kv' }, h('span', { class: 'kvl', text: label }), h('span', { class: 'kvv' }, v));

function accountRow(x) {
    const origin = x.origin === 'shared' ? 'shared with you' : x.origin === 'marketplace' ? 'from the marketplace' : x.origin === 'purchased' ? 'purchased' : '';
    const who = x.origin === 'mine' ? 'you' : x.handle ? '@' + x.handle : '';
    return h('div', { class: 'lgroup', 'data-key': 'acc:' + x.publicId, 'data-patch': '' },
        h('div', { class: 'lrow item' }, tile(x.name, pictureOf(x)), h('span', { class: 'lmain' }, h('span', { class: 'lname', text: x.name }), origin ? h('span', { class: 'lsub', text: origin }) : null),
            state.appMode ? h('span', { class: 'ltype', text: x.type }) : null, h('span', { class: 'lauthor', text: who }), h('span'),
            h('span', { class: 'llast' }, actBtn({ key: 'acc:' + x.publicId, group: 'plug:' + x.hash, text: 'add to my plugins', verb: 'adding…', net: true, run: () => addFromAccount(x) })), h('span')),
        actErrNode('acc:' + x.publicId));
}

const cut = (name, n = 60) => plainText(name || '', n) || 'the plugin';
async function addFromAccount(x) {
    const a = await downloadAndWait(x.hash);
    const name = cut(x.name);
    if (a.ok) { toast(name + ' is on this computer', false, { label: 'open', run: () => openPlugin(x.hash) }); return a; }
    const err = String(a.error || '');
    const stillOffered = modelPlugins().some((p) => p.publicId === x.publicId);
    if (/404|no such plugin/i.test(err) && !stillOffered) return { ok: false, error: 'This plugin was taken down.' };
    if (!err || /could not download it|reach the server|connection|time-?out|timed out|network|offline/i.test(err)) return { ok: false, error: 'Could not download ' + name + '. Check your connection and try again.' };
    return { ok: false, error: 'Could not add ' + name + ': ' + err.replace(/[.\s]+$/, '') + '.' };
}

async function removeTakenDown(g) {
    const yes = await confirmBox({ title: 'remove ' + cut(g.name) + '?', body: 'It was taken down and no longer opens. This removes it from this computer.', ok: 'remove', danger: true });
    if (!yes) return { ok: true };
    for (const sha of g.shas) {
        const a = await textAnswer(bridge.call('libraryRemove', sha), 'could not remove it');
        if (!a.ok) return a;
    }
    return { ok: true };
}

async function updateFrom(g, offer) {
    const older = g.items.reduce((v, e) => (verCmp(e.version, v) > 0 ? str(e.version, 20) : v), '');
    if (!(await holderUpdate({ ...offer, name: g.name }, older))) return { ok: true };
    invoke('clearUpdateNotes', offer.publicId);
    const a = await downloadAndWait(offer.hash);
    if (a.ok && state.plugin && g.shas.includes(state.plugin.sha) && verCmp(state.plugin.version, offer.version) < 0) {
        const old = str(state.plugin.version, 20);
        toast('The song open now keeps v' + old + '. New songs use v' + offer.version + '.', false, { label: 'use v' + offer.version + ' here', run: () => invoke('useHere', offer, old) });
    }
    return a;
}

// ---------------------------------------------------------------------------------------------------
// Opening

export function noteRecent(what) {
    const sha = typeof what === 'string' ? what : what && typeof what.sha === 'string' ? what.sha : '';
    if (!HASH.test(sha)) return;
    const list = recentShas();
    if (list[0] === sha) return;
    const next = [sha, ...list.filter((x) => x !== sha)].slice(0, 30);
    if (state.settings) state.settings.recent = next;
    bridge?.call('setSetting', 'recent', JSON.stringify(next)).catch(() => {});
    markSeen(sha);
}

const seenSent = new Set();
function markSeen(sha) {
    const e = (state.library || []).find((x) => x && x.sha === sha);
    const id = e && pubId(e.plugin);
    const m = id && modelPlugins().find((p) => p.publicId === id);
    if (!m || m.origin === 'mine' || !m.got || m.seen || seenSent.has(id)) return;
    seenSent.add(id);
    bridge.call('siteApi', 'POST', '/api/plugins/' + id + '/seen', '').then((a) => { if (answered(a)) bridge.call('model', true).catch(() => {}); }).catch(() => {});
}

export function openPlugin(sha) {
    if (LS.pickFor) { chooseFromPicker(sha); return; }
    const playingAlone = state.plugin && !state.fresh && state.plugin.sha === sha && !(rack().count > 1);
    if (playingAlone && !inAddMode()) { toPlugin(); return; }
    guardLeave(() => act('plug:' + sha, 'plug:' + sha, async () => {
        if (inAddMode()) { const ok = await addToRack(sha); return ok ? { ok: true } : { ok: true }; }
        // The list shown as a sheet over the plug-in lifts away at once onto an empty stage.
        const lifted = V.tab === 'home' && !!shownPlugin();
        const from = Date.now();
        if (lifted) document.body.classList.add('picking', 'emptystage');
        await leaveRack();
        const a = await textAnswer(bridge.call('loadLibrary', sha), 'could not open it');
        if (!a.ok) { document.body.classList.remove('picking', 'emptystage'); return a; }
        noteRecent(sha);
        if (lifted) {
            const where = [V.tab, V.homeSection, V.sheet, inAddMode()].join();
            await tick(Math.max(0, 210 - (Date.now() - from)));
            // The person went elsewhere meanwhile: the plug-in loaded, the view stays where they are.
            if (where !== [V.tab, V.homeSection, V.sheet, inAddMode()].join()) { document.body.classList.remove('picking', 'emptystage'); return { ok: true }; }
        }
        toPlugin();
        document.body.classList.add('arriving');
        setTimeout(() => document.body.classList.remove('arriving'), 700);
        if (lifted) endPicking(sha);
        return { ok: true };
    }, 'opening…'));
}

const tick = (ms) => new Promise((r) => setTimeout(r, ms));
function viewMoving() {
    const v = $('#view-plugin');
    if (!v) return false;
    if (v.classList.contains('enter') || v.querySelector('.enter,.swapin,.swapout,.reveal:not(.shown)')) return true;
    return typeof v.getAnimations === 'function' && v.getAnimations({ subtree: true }).some((a) => a.playState === 'running');
}
// Ends the picking look once the state reports the new plug-in and its view has stopped moving.
// Going back to a list meanwhile ends it at once.
export async function endPicking(sha) {
    const away = () => V.tab !== 'plugin';
    for (let i = 0; i < 40 && !away() && !(state.plugin && state.plugin.sha === sha); i++) await tick(25);
    document.body.classList.remove('emptystage');
    if (!away()) await tick(30);
    for (let i = 0; i < 48 && !away() && viewMoving(); i++) await tick(25);
    document.body.classList.remove('picking');
}
export function chooseFromPicker(sha) { const f = LS.pickFor; LS.pickFor = null; if (typeof f === 'function') f(sha); }

// A plug-in that cannot open is flashed at its row.
export function flashRow(id) {
    const e = (state.library || []).find((x) => x && x.plugin === id);
    if (e) { showInList(e.sha); return; }
    go({ tab: 'home', section: 'plugins' });
}

export function showInList(sha) {
    const g = groupLibrary(state.library).find((x) => x.shas.includes(sha));
    LS.search = ''; LV.scope = 'all';
    if (g) { LV.open.add(g.key); LV.flash = g.key; setTimeout(() => { LV.flash = ''; hooks.repaint(); }, 1700); }
    go({ tab: 'home', section: 'plugins' });
}

// ---------------------------------------------------------------------------------------------------
// Pasted links

export function linkLooksLikeMarket(link) {
    try { const u = new URL(String(link)); return /^https?:$/.test(u.protocol) && /^\/(l|p|plugins)\//.test(u.pathname); } catch { return false; }
}
// Text that is one http(s) address, with a plug-in page read as its stable link.
export function linkIn(text) {
    const t = String(text || '').trim();
    if (!t || /\s/.test(t) || t.length > 600 || !/^https?:\/\//i.test(t)) return '';
    let u;
    try { u = new URL(t); } catch { return ''; }
    if (!/^https?:$/.test(u.protocol)) return '';
    const m = /^\/plugins\/([^/]+)\/([^/]+)\/?$/.exec(u.pathname);
    if (m) { u.pathname = '/l/' + m[1] + '/' + m[2]; }
    return u.href;
}

const looked = new Map(); // link → {at, answer}
const lookingUp = new Set();
export function resolveLink(link) {
    const c = looked.get(link);
    if (c && Date.now() - c.at < 60000) return Promise.resolve(c.answer);
    if (lookingUp.has(link)) return Promise.resolve(null);
    lookingUp.add(link);
    return bridge.call('resolveLink', link, LS.incoming && linkIn(LS.incoming) === link ? 'incoming' : '').then((a) => a, () => ({ ok: false, failed: true })).then((a) => {
        lookingUp.delete(link);
        const answer = cleanLook(a);
        looked.set(link, { at: Date.now(), answer });
        while (looked.size > 40) looked.delete(looked.keys().next().value);
        if (linkIn(LS.search) === link || linkIn(LS.marketSearch) === link) hooks.repaint();
        return answer;
    });
}
function cleanLook(a) {
    if (!a || typeof a !== 'object') return { ok: false, failed: true };
    if (a.confirm) return { confirm: true };
    if (!a.ok) return { ok: false, error: str(a.error, 240), status: Number(a.status) || 0, failed: !!a.failed };
    return { ok: true, sha: HASH.test(a.sha || '') ? a.sha : '', name: str(a.name, 60) || 'untitled plugin', author: str(a.author, 80), version: str(a.version, 32), type: kindOf(a.type), id: str(a.id, 120) };
}

export function linkPanel(link) {
    const u = new URL(link);
    const p = /^\/p\/([^/]+)$/.exec(u.pathname);
    const hereP = p && isHash(p[1]) && (state.library || []).find((e) => e && e.sha === p[1]);
    let info = hereP ? { ok: true, sha: hereP.sha, name: shownName(hereP) || 'untitled plugin', author: str(hereP.author, 80), version: str(hereP.version, 32), type: kindOf(hereP.type), id: str(hereP.id, 120) } : null;
    if (!info) {
        const c = looked.get(link);
        info = c && Date.now() - c.at < 60000 ? c.answer : null;
        if (!info) { resolveLink(link); return h('div', { class: 'linkpanel', 'data-key': 'link:wait' }, h('p', { class: 'quiet' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' looking up this link…')); }
    }
    return getLink(link, info);
}

export function getLink(link, info) {
    if (info.confirm) {
        return h('div', { class: 'linkpanel', 'data-key': 'link:confirm' }, h('b', { text: 'look up this link?' }), h('p', { class: 'quiet', text: 'It came from outside the app. Looking it up downloads the plugin.' }),
            h('button', { type: 'button', class: 'btn', onclick: () => { looked.delete(link); bridge.call('resolveLink', link, 'incoming').then((a) => { looked.set(link, { at: Date.now(), answer: cleanLook(a) }); hooks.repaint(); }, () => {}); } }, 'look it up'),
            h('p', { class: 'linktext', text: link }));
    }
    if (!info.ok) {
        const err = String(info.error || '');
        const words = info.status === 401 || /^sign in/i.test(err) ? 'Sign in to get this plugin.'
            : info.status === 404 || /404|no such plugin/i.test(err) ? 'Not available. It may be private, removed, or the link may be wrong.'
                : plainText(err, 240) || (info.failed ? 'could not look that link up' : 'could not open that link');
        return h('div', { class: 'linkpanel', 'data-key': 'link:err' }, h('b', { text: 'this link cannot be opened' }), h('p', { class: 'note', text: words }),
            h('div', { class: 'lacts' }, !signedIn() && info.status === 401 ? h('button', { type: 'button', class: 'btn', onclick: askSignIn }, 'sign in') : null,
                h('button', { type: 'button', class: 'btn text', onclick: () => { looked.delete(link); hooks.repaint(); } }, 'check again')),
            h('p', { class: 'linktext', text: link }));
    }
    const lib = state.library || [];
    const here = info.sha && lib.find((e) => e && e.sha === info.sha);
    const older = !here && lib.filter((e) => e && e.id === info.id && info.id && shownName(e) === info.name && verCmp(e.version, info.version) < 0)
        .sort((a, b) => verCmp(b.version, a.version))[0];
    const mine = !!(info.sha && ownPublished().some((o) => o.hash === info.sha || o.hashes.includes(info.sha)));
    const fits = fitsType(info.type);
    let action = null, line = '';
    if (!fits) line = info.type === 'instrument' ? 'This is an instrument: open the link in orvek instrument.' : 'This is an effect: open the link in orvek.';
    else if (here) {
        const plays = state.plugin && state.plugin.sha === info.sha && !state.fresh;
        action = h('button', { type: 'button', class: 'btn ink', 'data-linkact': '', onclick: () => openPlugin(info.sha) }, inAddMode() ? 'add' : 'open');
        line = plays ? 'This is the plugin that is open' : 'already in your plugins: nothing to download';
    } else if (older) {
        action = actBtn({ key: 'link:get', group: 'link', text: 'update', verb: 'updating…', cls: 'btn ink', net: true, run: async () => {
            if (!(await holderUpdate({ name: info.name, version: info.version, hash: info.sha, handle: '' }, str(older.version, 20)))) return { ok: true };
            invoke('clearUpdateNotes', pubId(older.plugin));
            return getFromLink(link, info);
        } });
        action.setAttribute('data-linkact', '');
        line = 'you have ' + str(older.version, 20);
    } else {
        action = actBtn({ key: 'link:get', group: 'link', text: 'add to my plugins', verb: 'adding…', cls: 'btn ink', net: true, run: () => getFromLink(link, info) });
        action.setAttribute('data-linkact', '');
        line = 'not in your plugins yet';
    }
    return h('div', { class: 'linkpanel', 'data-key': 'link:' + (info.sha || 'x') },
        h('div', { class: 'linkhead' }, tile(info.name, ''), h('b', { class: 'infoname', text: info.name })),
        kvRow('author', mine ? 'you' : info.author || 'unknown'), kvRow('version', info.version ? 'v' + info.version : ''), kvRow('type', info.type),
        h('div', { class: 'lacts' }, action, h('span', { class: 'quiet', text: line })), actErrNode('link:get'),
        h('p', { class: 'linktext', text: link }));
}

async function getFromLink(link, info) {
    const a = await (inAddMode() ? bridge.call('openLink', link, true) : bridge.call('openLink', link)).catch(() => null);
    const r = answerOf(a, '');
    if (!r.ok) {
        const err = String(r.error || '');
        const status = Number(r.status) || 0;
        return { ok: false, error: status === 401 || /^sign in/i.test(err) ? 'Sign in to get this plugin.' : status === 404 || /404|no such plugin/i.test(err) ? 'Not available. It may be private, removed, or the link may be wrong.' : plainText(err, 240) || 'could not open that link' };
    }
    if (inAddMode() && info.sha) { await addToRack(info.sha); return { ok: true }; }
    toPlugin();
    return { ok: true };
}

function pressLinkAction() {
    const b = document.querySelector('.view:not([hidden]) [data-linkact]');
    if (b && !b.disabled) b.click();
}

// ---------------------------------------------------------------------------------------------------
// The marketplace

const MV = { tags: [], order: 'popular', open: new Set() };

export function olderVersionOf(entry) {
    const lib = state.library || [];
    if (lib.some((e) => e && e.sha === entry.hash)) return null;
    const same = lib.filter((e) => e && ((entry.publicId && e.plugin === entry.publicId) || (entry.manifestId ? e.id === entry.manifestId && str(e.name, 80) === entry.name : entry.allHashes.includes(e.sha))));
    if (!same.length) return null;
    return same.sort((a, b) => verCmp(b.version, a.version))[0];
}
export function isUpdate(entry, shas = new Set((state.library || []).map((e) => e && e.sha))) {
    if (shas.has(entry.hash)) return false;
    const lib = state.library || [];
    if (entry.manifestId) return lib.some((e) => e && e.id === entry.manifestId && str(e.name, 80) === entry.name);
    return entry.allHashes.some((s) => s !== entry.hash && shas.has(s));
}

export function marketRows() {
    const text = String(LS.marketSearch || '').trim().toLowerCase();
    const typeOk = (t) => !state.appMode || MV.type === undefined || MV.type === 'all' || MV.type === t;
    let rows = market.plugins.filter((e) => listed(e) && fitsType(e.type) && typeOk(e.type));
    if (text) rows = rows.filter((e) => marketMatches(e, text));
    return rows;
}

export function renderMarket() {
    const view = $('#view-market');
    if (!view) return;
    if (!market.loaded && !market.loading && signedIn() && !isOffline()) loadMarket(false);
    patch(view, [h('div', { class: 'sheetbox listbox', id: 'marketBox', 'data-patch': '' },
        h('div', { class: 'hometabs', 'data-key': 'hometabs' },
            h('button', { type: 'button', class: 'tab', onclick: () => go({ section: 'plugins' }) }, 'my plugins'),
            h('button', { type: 'button', class: 'tab on', 'aria-current': 'page' }, 'marketplace'),
            h('span', { class: 'spacer' }),
            V.sheet ? sheetBar('marketplace', null) : null),
        h('div', { class: 'mhead', 'data-key': 'mhead' },
            searchField({ id: 'marketSearch', label: 'search the marketplace', placeholder: 'search, or paste a plugin link', value: LS.marketSearch || '', oninput: (v) => { LS.marketSearch = v; renderMarketGrid(); }, onenter: () => pressLinkAction() }),
            h('button', { type: 'button', class: 'btn', id: 'marketRefresh', disabled: market.loading || isOffline(), onclick: () => reloadMarket() }, market.loading ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' loading…'] : 'refresh')),
        h('div', { class: 'listbody', id: 'marketBody', 'data-patch': '' }, marketBody()))]);
}

export function renderMarketGrid() {
    const body = $('#marketBody');
    if (!body) { renderMarket(); return; }
    patch(body, marketBody());
}

function marketBody() {
    if (isOffline()) return [h('p', { class: 'note', 'data-key': 'offline', text: OFFLINE_LINE }), h('p', { class: 'quiet', 'data-key': 'keep', text: 'Plugins you have keep working.' })];
    const link = linkIn(LS.marketSearch);
    if (link) return [linkPanel(link)];
    if (!market.loaded) return [h('p', { class: 'quiet', 'data-key': 'mload' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' loading the marketplace…')];
    if (!market.ok) return [emptyNote('cannot reach the marketplace', 'Check your internet connection, then try again in a moment. Plugins you have keep working.')];
    const searched = marketRows();
    const picked = MV.tags;
    const left = searched.filter((e) => picked.every((t) => e.tags.includes(t)));
    const tagCount = new Map();
    for (const e of left) for (const t of new Set(e.tags)) tagCount.set(t, (tagCount.get(t) || 0) + 1);
    let tags = [...tagCount.keys()].sort((a, b) => tagCount.get(b) - tagCount.get(a) || a.localeCompare(b)).slice(0, 18);
    for (const t of [...picked].reverse()) if (!tags.includes(t)) tags = [t, ...tags];
    const shas = new Set((state.library || []).map((e) => e && e.sha));
    const updates = market.plugins.filter((e) => listed(e) && isUpdate(e, shas)).length;
    const out = [];
    out.push(h('div', { class: 'mfilters', 'data-key': 'mfilters' },
        tags.length ? tagRow(tags, picked, (t) => left.filter((e) => e.tags.includes(t)).length, () => renderMarketGrid(), 'mtags') : h('span'),
        h('span', { class: 'spacer' }),
        updates ? h('span', { class: 'state' }, h('span', { class: 'dot warn', 'aria-hidden': 'true' }), updates + ' update' + (updates === 1 ? '' : 's') + ' available') : null,
        h('span', { class: 'quiet', text: 'sort' }),
        picker({ id: 'marketOrder', label: 'sort', value: MV.order, items: [{ value: 'popular', label: 'most used' }, { value: 'hot', label: 'hot' }, { value: 'stars', label: 'most starred' }, { value: 'newest', label: 'newest' }], onchange: (v) => { MV.order = v; renderMarketGrid(); } })));
    if (!market.plugins.length) { out.push(emptyNote('nothing on the marketplace yet', '')); return out; }
    if (!left.length) { out.push(emptyNote('no matches', 'Try a different search, tag or tab.')); return out; }
    const shown = drawnRows(MV, sortMarket(left, MV.order), 'mk:' + String(LS.marketSearch || '') + '|' + picked.join(',') + '|' + MV.order);
    out.push(h('div', { class: 'ledger mgrid', id: 'marketRows', 'data-key': 'mrows', 'data-patch': '' }, shown.map((e) => marketItem(e, shas)), moreRows(MV, left.length, renderMarketGrid)));
    return out;
}

export function marketItem(entry, shas = new Set((state.library || []).map((e) => e && e.sha))) {
    const e = entry;
    const here = shas.has(e.hash);
    const older = !here && isUpdate(e, shas);
    const own = e.access === 'mine';
    const plays = state.plugin && !state.fresh && state.plugin.sha === e.hash && !inAddMode();
    let action;
    if (!fitsType(e.type)) action = h('button', { type: 'button', class: 'btn', disabled: true }, e.type === 'instrument' ? 'needs the instrument plugin' : 'needs the effect plugin');
    else if (plays) action = h('button', { type: 'button', class: 'btn', disabled: true }, 'in use');
    else if (here) action = h('button', { type: 'button', class: 'btn', onclick: () => openPlugin(e.hash) }, inAddMode() ? 'add' : 'open');
    else if (older) action = actBtn({ key: 'mk:' + e.hash, group: 'plug:' + e.hash, text: 'update', verb: 'updating…', cls: 'btn ink', net: true, run: async () => {
        const o = olderVersionOf(e);
        if (!(await holderUpdate(e, o ? str(o.version, 20) : ''))) return { ok: true };
        invoke('clearUpdateNotes', e.publicId);
        return downloadAndWait(e.hash);
    } });
    else action = actBtn({ key: 'mk:' + e.hash, group: 'plug:' + e.hash, text: 'add to my plugins', verb: 'adding…', net: true, run: () => downloadAndWait(e.hash) });
    const open = MV.open.has(e.hash);
    const sub = e.access === 'shared' ? h('span', { class: 'lsub', text: 'shared with you' })
        : older ? h('span', { class: 'lsub state' }, h('span', { class: 'dot warn', 'aria-hidden': 'true' }), 'update available')
            : h('span', { class: 'lsub', text: e.tags.slice(0, 4).join(', ') });
    const row = h('div', { class: 'lrow item mrow', role: 'button', tabindex: '0', 'data-key': 'row', onclick: (ev) => { if (ev.target.closest('button,a')) return; if (MV.open.has(e.hash)) MV.open.delete(e.hash); else MV.open.add(e.hash); renderMarketGrid(); } },
        tile(e.name, catalogPicture(e)),
        h('span', { class: 'lmain' }, h('span', { class: 'lname', text: e.name }), sub),
        h('span', { class: 'lauthor', text: own ? 'you' : e.handle ? '@' + e.handle : e.author }),
        h('span', { class: 'lprice', text: moneyWord(e.priceCents) }),
        e.publicId ? starPiece(e) : h('span'),
        h('span', { class: 'lver', text: e.version ? 'v' + e.version : '' }),
        h('span', { class: 'llast' }, action));
    const details = open ? h('div', { class: 'ldetails', 'data-key': 'details' },
        h('p', { class: 'infosum', text: e.summary || 'No description yet.' }), kvRow('type', e.type), kvRow('tags', e.tags.join(', ') || 'none yet'),
        older ? h('p', { class: 'note', text: [kindWords(e.kind), e.notes].filter(Boolean).join(' ') }) : null,
        own && e.listing ? kvRow('marketplace', str(e.listing.state, 40)) : null,
        e.people ? kvRow('used by', e.people + (e.people === 1 ? ' person' : ' people')) : null,
        reportRow(e)) : null;
    return h('div', { class: 'lgroup', 'data-key': 'mk:' + e.hash, 'data-patch': '' }, row, details, actErrNode('mk:' + e.hash));
}

// ---------------------------------------------------------------------------------------------------
// Stars and report

const starring = new Set();
export function starPiece(entry) {
    const e = entry;
    const can = signedIn() && e.canStar && e.access !== 'mine';
    const n = starWord(e.stars);
    const label = n + (e.stars === 1 ? ' star' : ' stars');
    const kids = [h('span', { class: 'starmark', 'aria-hidden': 'true', text: e.starred ? '★' : '☆' }), h('span', { class: 'starn', text: n })];
    if (!can) return h('span', { class: 'stars', 'data-star': e.publicId, title: 'People who have it can star it', 'aria-label': label }, kids);
    return h('button', {
        type: 'button', class: 'stars btn text' + (e.starred ? ' on' : ''), 'data-star': e.publicId, 'aria-pressed': String(e.starred),
        title: e.starred ? 'take your star back' : 'star it', 'aria-label': (e.starred ? 'take your star back' : 'star it') + ', ' + label,
        onclick: (ev) => { ev.stopPropagation(); toggleStar(e.publicId); },
    }, kids);
}
export const starRow = (entry) => h('div', { class: 'kv' }, h('span', { class: 'kvl', text: 'stars' }), h('span', { class: 'kvv' }, starPiece(entry)));

export async function toggleStar(id) {
    if (starring.has(id)) return;
    const entries = market.plugins.filter((x) => x.publicId === id);
    if (!entries.length) return;
    starring.add(id);
    const was = { stars: entries[0].stars, starred: entries[0].starred };
    const on = !was.starred;
    for (const x of entries) { x.starred = on; x.stars = Math.max(0, was.stars + (on ? 1 : -1)); }
    paintStars(id);
    const a = await bridge.call('siteApi', on ? 'PUT' : 'DELETE', '/api/plugins/' + id + '/star', '').catch(() => null);
    starring.delete(id);
    const d = answered(a) && a.data && typeof a.data === 'object' ? a.data : null;
    if (d) { for (const x of entries) { if (d.stars !== undefined) x.stars = count(d.stars); if (d.starred !== undefined) x.starred = !!d.starred; } }
    else {
        for (const x of entries) { x.stars = was.stars; x.starred = was.starred; }
        toast(plainText((a && a.error) || '', 200) || 'Could not save that. Try again', true);
    }
    paintStars(id);
}
export function paintStars(id) {
    const e = market.plugins.find((x) => x.publicId === id);
    if (!e) return;
    for (const el of document.querySelectorAll('[data-star]')) if (el.getAttribute('data-star') === id) el.replaceWith(starPiece(e));
}

export function reportRow(entry) {
    const e = entry;
    if (!signedIn() || e.access === 'mine' || !e.publicId || !e.key) return null;
    const path = '/plugins/' + e.key + '/report';
    if (!serviceAddress(path)) return null;
    return h('button', { type: 'button', class: 'btn text report', title: 'opens the report page on the website', onclick: (ev) => { ev.stopPropagation(); openService(path); } }, 'report');
}

// ---------------------------------------------------------------------------------------------------
// The update sheet: resolves true when the person chose "update".

export function holderUpdate(release, versionHere) {
    const id = release.publicId || '';
    const m = id ? modelPlugins().find((p) => p.publicId === id) : null;
    const cur = m && m.release && m.release.current ? m.release.current : {};
    const version = plainText(release.version || cur.version || '', 20);
    const kind = release.kind || str(cur.kind, 20);
    const notes = plainText(release.notes || str(cur.notes, 300), 300);
    const handle = release.handle || str(m && m.handle, 60);
    const name = plainText(release.name || (m && m.name) || '', 60) || 'this plugin';
    const lines = [
        h('p', { text: (release.fixes || cur.fixes ? 'Fixes a problem. ' : '') + kindWords(kind) }),
        notes ? h('p', { class: 'quiet', text: handle ? 'from ' + handle + ': ' + notes : notes }) : null,
        h('p', { text: versionHere ? 'Songs you already saved keep v' + plainText(versionHere, 20) + '. New songs use v' + version + '.' : 'New songs use v' + version + '.' }),
    ];
    return confirmBox({ title: 'update ' + name + ' to v' + version + '?', content: h('div', {}, lines), ok: 'update', cancel: 'not now' });
}

// Notifications of kind "bounced" become the bounces of own plug-ins (on every model and catalogue read).
export function bouncesFromModel() {
    sharing.bouncesFrom(invoke('bouncesFromNotifs') || [], (id) => ownPublished().find((o) => o.publicId === id) || null);
}
export const libraryView = () => LV;
export const marketView = () => MV;
