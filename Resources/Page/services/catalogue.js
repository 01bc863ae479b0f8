// The marketplace's catalogue: reading it once (or again when asked), each entry cleaned into the only
// shape the page draws. Features that care about a fresh read contribute to 'marketRead'.
import { plainText } from '../kit/dom.js';
import { market, setMarket, bridge, OFFLINE_LINE, hooks, isHash, catalogueId, kindOf } from '../core/store.js';
import { errWords, answered } from '../core/acts.js';
import { runPoint } from '../core/registry.js';

const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
const arr = (v) => (Array.isArray(v) ? v : []);
export const tagsOf = (x) => arr(x && x.tags).filter((t) => typeof t === 'string' && t.trim()).slice(0, 30).map((t) => plainText(t.trim(), 40));
export const DATA_IMG = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/=]{1,400000}$/;

let marketRead = null;

export function loadMarket(force = false) {
    if (market.loading) return marketRead;
    if (market.loaded && !force) return Promise.resolve(market);
    setMarket({ ...market, loading: true });
    setTimeout(() => hooks.repaint(), 0); // a draw may be what asked for the read
    marketRead = bridge.call('marketList').catch((e) => ({ ok: false, error: (e && e.message) || OFFLINE_LINE })).then((a) => {
        const ok = answered(a) && Array.isArray(a.plugins);
        const plugins = ok ? a.plugins.map(cleanEntry).filter(Boolean) : market.plugins;
        setMarket({ loaded: true, loading: false, ok, error: ok ? '' : errWords((a && a.error) || OFFLINE_LINE), plugins, base: ok ? str(a.base, 300) : market.base });
        marketRead = null;
        runPoint('marketRead');
        hooks.repaint();
        return market;
    });
    return marketRead;
}
export const reloadMarket = () => loadMarket(true);

const ACCESS = new Set(['public', 'mine', 'shared']);
export const count = (v) => { const n = Math.trunc(Number(v)); return Number.isFinite(n) && n > 0 ? Math.min(n, 1e12) : 0; };
// A catalogue entry in the only shape the page draws; null when it names no release.
export function cleanEntry(x) {
    if (!x || typeof x !== 'object' || !isHash(x.hash)) return null;
    const key = typeof x.key === 'string' && /^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,59}\/[A-Za-z0-9_-][A-Za-z0-9_.-]{0,79}$/.test(x.key) ? x.key : '';
    return {
        hash: x.hash, publicId: catalogueId(x.publicId), key,
        name: str(x.name, 80) || 'untitled plugin', author: str(x.author, 60), handle: str(x.handle, 60), type: kindOf(x.type), version: str(x.version, 20),
        bytes: count(x.bytes), tags: tagsOf(x), params: arr(x.params).slice(0, 64).map((p) => str(p && p.name, 40)).filter(Boolean), summary: str(x.summary, 500),
        shot: typeof x.shot === 'string' ? (DATA_IMG.test(x.shot) ? x.shot : '') || !!x.shot : !!x.shot, priceCents: count(x.priceCents),
        access: ACCESS.has(x.access) ? x.access : x.access === undefined || x.access === null ? '' : 'other', visibility: str(x.visibility, 20), listing: x.listing && typeof x.listing === 'object' ? x.listing : null,
        manifestId: str(x.manifestId, 80), allHashes: arr(x.allHashes).filter(isHash), stars: count(x.stars), starred: !!x.starred, canStar: !!x.canStar,
        people: count(x.people), people7: count(x.people7), notes: str(x.notes, 500), kind: str(x.kind, 20), fixes: !!x.fixes,
    };
}
