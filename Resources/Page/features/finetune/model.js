// Fine-tune's rules without a page: the draft of a screen's edits, the changes the editing layer
// reports applied to it, renames of controls, the list of what was changed by hand and its reset.
// `E` is the screen editor's OrvekEdit (uiedit.js).

export const LIMIT_WORDS = 'That is more than a plugin can keep. Undo something first.';
export const KEY_MAX = 320;
const round2 = (n) => Math.round(n * 100) / 100;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A part's key from the layer: "p:" and a part name, or "s:" and a selector.
export function keyOk(E, key) {
    if (typeof key !== 'string' || key.length > KEY_MAX) return false;
    if (key.startsWith('p:')) return E.NAME.test(key.slice(2));
    return key.startsWith('s:') && E.selOk(key.slice(2));
}

export function draftOf(E, p) {
    const m = p && p.manifest && typeof p.manifest === 'object' ? p.manifest : {};
    const params = (Array.isArray(m.params) ? m.params : []).filter((x) => x && typeof x === 'object').slice(0, 256).map((x) => ({
        id: String(x.id), name: typeof x.name === 'string' ? x.name : '', labels: Array.isArray(x.labels) ? x.labels.map((l) => String(l)) : [],
    }));
    const d = { sha: String((p && (p.rootSha || p.sha)) || ''), kind: 'screen', edits: E.sanitize(m.uiedit), params, pid: typeof m.id === 'string' ? m.id : '', dirty: false };
    d.saved = snapshot(d);
    return d;
}
export const snapshot = (d) => JSON.stringify([d.edits, d.params.map((p) => [p.id, p.name, p.labels])]);
export function restore(E, d, snap) {
    const [edits, params] = JSON.parse(snap);
    d.edits = E.sanitize(edits);
    for (const [id, name, labels] of params) { const p = d.params.find((x) => x.id === id); if (p) { p.name = name; p.labels = labels; } }
}

// The item of a key in the edits, made when asked to.
export function itemOf(edits, key, make = false) {
    const [box, name] = key.startsWith('p:') ? ['parts', key.slice(2)] : ['items', key.slice(2)];
    if (!edits[box][name] && make) edits[box][name] = {};
    return edits[box][name] || null;
}

// Limits a cleaned draft must keep; the words when it does not.
export function overLimit(edits) {
    const n = (o) => Object.keys(o || {}).length;
    if (n(edits.parts) > 200 || n(edits.items) > 200 || n(edits.kinds) > 32 || n(edits.vars) > 64 || n(edits.names) > 64) return LIMIT_WORDS;
    return JSON.stringify(edits).length > 30000 ? LIMIT_WORDS : '';
}
// The raw counts before cleaning (cleaning would quietly drop what is over).
export function overLimitRaw(edits) {
    const n = (o) => Object.keys(o || {}).length;
    return n(edits.parts) > 200 || n(edits.items) > 200 || n(edits.kinds) > 32 || n(edits.vars) > 64 || n(edits.names) > 64 ? LIMIT_WORDS : '';
}

// A move the layer reported: each key's offset grows by the move over the viewport, in percent.
export function applyMove(edits, keys, dx, dy, w, h) {
    for (const key of keys) {
        const it = itemOf(edits, key, true);
        it.x = round2(clamp((it.x || 0) + (dx / w) * 100, -100, 100));
        it.y = round2(clamp((it.y || 0) + (dy / h) * 100, -100, 100));
    }
}
export function applyResize(edits, key, fx, fy, uni, dx, dy, w, h) {
    const it = itemOf(edits, key, true);
    if (uni) it.s = round2(clamp((it.s || 1) * fx, 0.2, 4));
    else { it.sx = round2(clamp((it.sx || 1) * fx, 0.2, 4)); it.sy = round2(clamp((it.sy || 1) * fy, 0.2, 4)); }
    applyMove(edits, [key], dx, dy, w, h);
}
// Whether a reported move or resize is one to take.
export const moveOk = (m) => Array.isArray(m.keys) && m.keys.length >= 1 && finite(m.dx) && finite(m.dy) && Math.abs(m.dx) <= 10000 && Math.abs(m.dy) <= 10000 && finite(m.w) && finite(m.h) && m.w > 0 && m.h > 0;
export const resizeOk = (m) => moveOk(m) && m.keys.length === 1 && finite(m.fx) && finite(m.fy) && m.fx > 0 && m.fx <= 20 && m.fy > 0 && m.fy <= 20;

export const cleanName = (t) => String(t || '').replace(/[\u0000-\u001f\u007f-\u009f<>]/g, ' ').replace(/\s+/g, ' ').trim();

// Renaming a control: every parameter named `from` (and every choice label that equals it) takes `to`.
// Answers the notice when nothing took it, else ''.
export function applyRename(d, from, to) {
    const f = cleanName(from).toLowerCase(), t = cleanName(to);
    if (!f || !t) return 'That name is not one of the plugin\'s own names.';
    let matched = false, took = false;
    const names = d.edits.names || {};
    for (const p of d.params) {
        const nameHit = p.name.trim().toLowerCase() === f;
        const labelHits = p.labels.map((l) => l.trim().toLowerCase() === f);
        if (!nameHit && !labelHits.some(Boolean)) continue;
        matched = true;
        const record = () => { if (!names[p.id]) names[p.id] = { n: p.name, ...(p.labels.length >= 2 ? { l: p.labels.slice() } : {}) }; };
        if (nameHit && t.length <= 24) { record(); p.name = t; took = true; }
        if (labelHits.some(Boolean) && t.length <= 16) { record(); p.labels = p.labels.map((l, i) => (labelHits[i] ? t : l)); took = true; }
    }
    // Renamed back: the record goes.
    for (const p of d.params) {
        const r = names[p.id];
        if (r && r.n === p.name && (!r.l || JSON.stringify(r.l) === JSON.stringify(p.labels))) delete names[p.id];
    }
    if (Object.keys(names).length) d.edits.names = names; else delete d.edits.names;
    if (took) return '';
    return matched ? 'Names can be up to 24 characters (choices 16).' : 'That name is not one of the plugin\'s own names.';
}

// What was changed by hand, in the order a person reads the plug-in: [{id, label, words, reset(d)}].
const FIELD_WORDS = { x: 'position', y: 'position', s: 'scale', sx: 'width', sy: 'height', z: 'layer', r: 'rotate', o: 'opacity', hide: 'hidden', text: 'text',
    font: 'font', fs: 'text size', fw: 'weight', fi: 'italic', ls: 'spacing', tt: 'case', ta: 'align', color: 'text colour', bg: 'background', fill: 'fill',
    stroke: 'line', anim: 'animation', speed: 'animation' };
export function fieldWords(item, decl = {}) {
    const out = [];
    for (const k of Object.keys(item || {})) {
        if (k === 'props') { for (const v of Object.keys(item.props)) out.push((decl.props && decl.props[v] && decl.props[v].label) || v); continue; }
        const w = FIELD_WORDS[k];
        if (w && !out.includes(w)) out.push(w);
    }
    return out;
}
export function tuneChanges(d, layers = [], decl = { kinds: {}, parts: {} }, labels = {}) {
    const e = d.edits, rows = [];
    if (Object.keys(e.vars).length) rows.push({ id: 'vars', label: 'colours', words: ['colours'], reset: (x) => { x.edits.vars = {}; } });
    for (const k of Object.keys(e.kinds)) {
        const label = (decl.kinds[k] && decl.kinds[k].label) || k;
        rows.push({ id: 'kind:' + k, label: 'every ' + label.replace(/s$/, ''), words: fieldWords({ props: e.kinds[k] }, decl.kinds[k]), reset: (x) => { delete x.edits.kinds[k]; } });
    }
    const order = new Map(layers.map((l, i) => [l.key, i]));
    const parts = [...Object.keys(e.parts).map((n) => 'p:' + n), ...Object.keys(e.items).map((s) => 's:' + s)];
    parts.sort((a, b) => (order.has(a) ? order.get(a) : 1e9) - (order.has(b) ? order.get(b) : 1e9));
    for (const key of parts) {
        const item = itemOf(e, key);
        const layer = layers.find((l) => l.key === key);
        const label = layer ? layer.label : key.startsWith('p:') ? ((decl.parts[key.slice(2)] && decl.parts[key.slice(2)].label) || key.slice(2)) : labels[key] || 'a part no longer on the screen';
        rows.push({ id: key, key, label, words: fieldWords(item, key.startsWith('p:') ? decl.parts[key.slice(2)] : null), reset: (x) => { const [box, n] = key.startsWith('p:') ? ['parts', key.slice(2)] : ['items', key.slice(2)]; delete x.edits[box][n]; } });
    }
    for (const id of Object.keys(e.names || {})) {
        const p = d.params.find((x) => x.id === id);
        const r = e.names[id];
        const words = [...(r.n !== undefined && p && r.n !== p.name ? ['name'] : []), ...(r.l ? ['choices'] : [])];
        if (!words.length) words.push('name');
        // A part that shows the renamed control carries the rename in its own row.
        const layer = layers.find((l) => l.param === id);
        const row = layer && rows.find((x) => x.key === layer.key);
        if (row) { row.words.push(...words.filter((w) => !row.words.includes(w))); const reset = row.reset; row.reset = (x) => { reset(x); resetName(x, id); }; continue; }
        if (layer) { rows.push({ id: layer.key, key: layer.key, label: layer.label, words, reset: (x) => resetName(x, id) }); continue; }
        rows.push({ id: 'name:' + id, label: p ? p.name : id, words, reset: (x) => resetName(x, id) });
    }
    const at = (r) => (r.key && order.has(r.key) ? order.get(r.key) : r.key ? 1e9 : -1);
    const head = rows.filter((r) => !r.key), body = rows.filter((r) => r.key).sort((a, b) => at(a) - at(b));
    return [...head.filter((r) => !r.id.startsWith('name:')), ...body, ...head.filter((r) => r.id.startsWith('name:'))];
}
export function resetName(d, id) {
    const r = d.edits.names && d.edits.names[id];
    const p = d.params.find((x) => x.id === id);
    if (r && p) { if (r.n !== undefined) p.name = r.n; if (r.l) p.labels = r.l.slice(); }
    if (d.edits.names) { delete d.edits.names[id]; if (!Object.keys(d.edits.names).length) delete d.edits.names; }
}
export const changesWord = (n) => (n === 1 ? '1 change' : n + ' changes');

// The manifest to save: the plug-in's own with the cleaned edits (none when empty) and the renames.
export function manifestOf(E, manifest, d) {
    const m = JSON.parse(JSON.stringify(manifest && typeof manifest === 'object' ? manifest : {}));
    const edits = E.sanitize(d.edits);
    if (E.isEmpty(edits) && !edits.names) delete m.uiedit; else m.uiedit = edits;
    if (Array.isArray(m.params)) for (const p of m.params) {
        const own = d.params.find((x) => x && p && x.id === String(p.id));
        if (!own) continue;
        p.name = own.name;
        if (Array.isArray(p.labels) && own.labels.length === p.labels.length) p.labels = own.labels.slice();
    }
    return m;
}

// The hand-edit note for an AI: which parts, kinds and fields the person changed since `base`, never a
// value, a selector or a label; null when nothing changed.
export function handEdits(E, base, now) {
    const a = E.sanitize(base), b = E.sanitize(now);
    const same = (x, y) => JSON.stringify(x) === JSON.stringify(y);
    const union = (x, y) => [...new Set([...Object.keys(x || {}), ...Object.keys(y || {})])];
    const changedKeys = (x = {}, y = {}) => union(x, y).filter((k) => !same(x[k], y[k]));
    const kinds = union(a.kinds, b.kinds).map((k) => [k, changedKeys(a.kinds[k], b.kinds[k])]).filter(([, v]) => v.length);
    const parts = union(a.parts, b.parts).map((p) => {
        const x = a.parts[p] || {}, y = b.parts[p] || {};
        const fields = changedKeys({ ...x, props: undefined }, { ...y, props: undefined }).filter((f) => f !== 'props');
        return [p, [...fields, ...changedKeys(x.props, y.props)]];
    }).filter(([, v]) => v.length);
    const unnamed = changedKeys(a.items, b.items).length;
    const vars = changedKeys(a.vars, b.vars).length;
    const renamed = changedKeys(a.names, b.names);
    if (!kinds.length && !parts.length && !unnamed && !vars && !renamed.length) return null;
    return { kinds, parts, unnamed, vars, renamed };
}

// The screen's answer to "which of these still exist" ({names, kinds, sels}) read safely.
export function partsAnswer(E, m) {
    const list = (v, re) => (Array.isArray(v) ? v.slice(0, 400).filter((x) => typeof x === 'string' && re.test(x)) : []);
    const sels = {};
    if (m && m.sels && typeof m.sels === 'object') for (const s of Object.keys(m.sels).slice(0, 200)) if (E.selOk(s)) sels[s] = m.sels[s] === true;
    return { names: list(m && m.names, E.NAME), kinds: list(m && m.kinds, E.KIND), sels };
}
// The edits whose part, kind or selector the screen no longer has: [key], "p:", "k:" or "s:" first.
export function goneEdits(edits, answer) {
    const names = new Set(answer.names), kinds = new Set(answer.kinds);
    return [
        ...Object.keys(edits.parts).filter((n) => !names.has(n)).map((n) => 'p:' + n),
        ...Object.keys(edits.kinds).filter((k) => !kinds.has(k)).map((k) => 'k:' + k),
        ...Object.keys(edits.items).filter((s) => answer.sels[s] === false).map((s) => 's:' + s),
    ];
}
export const goneWords = (n) => (n === 1 ? '1 edit no longer applies' : n + ' edits no longer apply');
// After a newer version came with the edits on top: the parts it no longer has are dropped (none when
// the screen names no part at all). Answers the dropped names.
export function dropGoneParts(edits, answer) {
    if (!answer.names.length) return [];
    const names = new Set(answer.names);
    const gone = Object.keys(edits.parts).filter((n) => !names.has(n));
    for (const n of gone) delete edits.parts[n];
    return gone;
}
export const notPutBack = (part) => 'not put back: your changes to ' + part + ': that part is gone';

// The edits from a build's start put onto the draft of the build's new screen, by part name and
// parameter id. Answers whether they differ from what the build left.
export function carryOnto(E, d, edits, params) {
    const before = snapshot(d);
    d.edits = E.sanitize(JSON.parse(JSON.stringify(edits)));
    for (const q of d.params) {
        const old = (params || []).find((x) => x.id === q.id);
        if (old) { q.name = old.name; q.labels = old.labels.slice(); }
    }
    return snapshot(d) !== before;
}

// Align: each part's left edge, centre or right edge (top, middle, bottom) to the selection's outer one,
// from the boxes as the screen draws them now. Answers [[key, dx, dy]].
export const ALIGN_HOW = ['left', 'centre', 'right', 'top', 'middle', 'bottom'];
export function alignMoves(items, how) {
    const across = ['left', 'centre', 'right'].includes(how);
    const at = (b) => (across ? [b.x, b.w] : [b.y, b.h]);
    const lo = Math.min(...items.map((i) => at(i.box)[0])), hi = Math.max(...items.map((i) => at(i.box)[0] + at(i.box)[1]));
    return items.map((i) => {
        const [p, size] = at(i.box);
        const want = how === 'left' || how === 'top' ? lo : how === 'right' || how === 'bottom' ? hi - size : (lo + hi) / 2 - size / 2;
        return across ? [i.key, want - p, 0] : [i.key, 0, want - p];
    });
}
// Spread: the parts sorted along the axis, placed from the first edge with equal gaps between them.
export function spreadMoves(items, across) {
    const at = (b) => (across ? [b.x, b.w] : [b.y, b.h]);
    const sorted = items.slice().sort((a, b) => at(a.box)[0] - at(b.box)[0]);
    const lo = at(sorted[0].box)[0], hi = Math.max(...sorted.map((i) => at(i.box)[0] + at(i.box)[1]));
    const gap = (hi - lo - sorted.reduce((n, i) => n + at(i.box)[1], 0)) / Math.max(1, sorted.length - 1);
    let pos = lo;
    return sorted.map((i) => {
        const [p, size] = at(i.box);
        const d = pos - p;
        pos += size + gap;
        return across ? [i.key, d, 0] : [i.key, 0, d];
    });
}
