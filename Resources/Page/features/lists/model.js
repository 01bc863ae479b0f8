// What the lists show, worked out from plain data: no page, no native side, no stored view.
import { count } from '../../services/catalogue.js';

// The scopes of my plugins, in their order, with their words.
export const SCOPES = [['all', 'all'], ['mine', 'yours'], ['shared', 'shared with you'], ['bought', 'from the marketplace'], ['account', 'not on this computer'], ['racks', 'racks']];

// The count of each scope and the scopes offered: "all" always, the origins only when two or more have
// plug-ins, "account" and "racks" when they hold any. `scope` falls back to "all" when not offered.
export function scopesOf(rows, accountCount, rackCount, scope) {
    const counts = { all: rows.length, mine: 0, shared: 0, bought: 0, account: accountCount, racks: rackCount };
    for (const r of rows) if (counts[r.origin] !== undefined) counts[r.origin]++;
    const cats = ['mine', 'shared', 'bought'].filter((s) => counts[s] > 0);
    const scopes = SCOPES.filter(([s]) => s === 'all' || (cats.length > 1 && cats.includes(s)) || ((s === 'account' || s === 'racks') && counts[s] > 0));
    return { counts, scopes, scope: scopes.some(([s]) => s === scope) ? scope : 'all' };
}

// The type filter of the standalone program ("all", "effect", "instrument"); a plug-in window shows all.
export const typeFits = (appMode, filter, type) => !appMode || filter === 'all' || (filter === 'instrument') === (type === 'instrument');

// A search: the lower-cased text is in one of the texts (non-texts are passed over); no text finds all.
export const matchesText = (texts, text) => !text || texts.some((x) => typeof x === 'string' && x.toLowerCase().includes(text));

// The tag row: the tags of the rows by how many rows carry them, then by name, 18 at most; a picked tag
// always shows, in front.
export function tagOrder(rows, picked) {
    const n = new Map();
    for (const r of rows) for (const t of new Set(r.tags)) n.set(t, (n.get(t) || 0) + 1);
    let tags = [...n.keys()].sort((a, b) => n.get(b) - n.get(a) || a.localeCompare(b)).slice(0, 18);
    for (const t of [...picked].reverse()) if (!tags.includes(t)) tags = [t, ...tags];
    return tags;
}

// The rows of my plugins: those that need something first, then by name.
export const sortRows = (rows) => rows.slice().sort((a, b) => (b.needs - a.needs) || a.g.name.localeCompare(b.g.name));

// A catalogue entry the marketplace lists: public, or one's own that is public.
export const listed = (e) => !e.access || e.access === 'public' || (e.access === 'mine' && e.visibility === 'public');
export const marketMatches = (e, text) => matchesText([e.name, e.author, e.handle, ...e.tags, ...e.params], text);

// The marketplace's orders: most used, hot (new holders this week), stars; newest keeps the catalogue's.
export function sortMarket(rows, order) {
    const by = { popular: (a, b) => b.people - a.people, hot: (a, b) => b.people7 - a.people7 || b.people - a.people, stars: (a, b) => b.stars - a.stars }[order];
    return by ? rows.slice().sort(by) : rows.slice();
}

// A star count: plain below 1000, thousands cut to one decimal below 100000, else whole thousands.
export function starWord(n) {
    const v = count(n);
    if (v < 1000) return String(v);
    if (v < 100000) return String(Math.floor(v / 100) / 10).replace(/\.0$/, '') + 'k';
    return Math.floor(v / 1000) + 'k';
}
