// The knob view's layout of a plug-in without a screen of its own, and the parameter compatibility
// rule. Pure functions: layouts come from strangers' packages and are cleaned before use.

export const STAGE_AR = 16 / 9;
export const DEFAULT_COLORS = { bg: '#ffffff', fg: '#000000', accent: '#000000' };

export const isColor = (text) => typeof text === 'string' && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(text.trim());
const colour = (v) => (isColor(v) ? v.trim().toLowerCase() : null);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const num = (v) => typeof v === 'number' && Number.isFinite(v);

export function defaultLayout(params) {
    const list = Array.isArray(params) ? params : [];
    const n = Math.max(1, list.length);
    const columns = n <= 4 ? n : n <= 8 ? Math.ceil(n / 2) : Math.ceil(n / 3);
    const rows = Math.ceil(n / columns);
    const pitch = (0.75 / rows) / STAGE_AR;
    const s = Math.min(0.16, 0.8 / columns, Math.max(0.06, pitch - 0.052));
    const knobs = {};
    list.forEach((p, i) => {
        const r = Math.floor(i / columns), c = i % columns;
        const inRow = Math.min(columns, n - r * columns);
        knobs[p && p.id !== undefined ? String(p.id) : String(i)] = {
            x: (c + 0.5 + (columns - inRow) / 2) / columns,
            y: 0.2 + (0.75 * (r + 0.5)) / rows,
            s, color: null, label: null,
        };
    });
    return { v: 1, ...DEFAULT_COLORS, title: { show: false, text: '', x: 0.05, y: 0.08 }, knobs };
}

export function sanitizeLayout(raw, params) {
    const out = defaultLayout(params);
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
    for (const k of ['bg', 'fg', 'accent']) { const c = colour(raw[k]); if (c) out[k] = c; }
    const t = raw.title;
    if (t && typeof t === 'object') {
        if (typeof t.show === 'boolean') out.title.show = t.show;
        if (typeof t.text === 'string') out.title.text = [...t.text].slice(0, 60).join('');
        if (num(t.x)) out.title.x = clamp(t.x, 0, 1);
        if (num(t.y)) out.title.y = clamp(t.y, 0, 1);
    }
    const knobs = raw.knobs && typeof raw.knobs === 'object' ? raw.knobs : {};
    for (const id of Object.keys(out.knobs)) {
        if (!Object.prototype.hasOwnProperty.call(knobs, id)) continue;
        const k = knobs[id];
        if (!k || typeof k !== 'object') continue;
        const o = out.knobs[id];
        if (num(k.x)) o.x = clamp(k.x, 0.02, 0.98);
        if (num(k.y)) o.y = clamp(k.y, 0.02, 0.98);
        if (num(k.s)) o.s = clamp(k.s, 0.06, 0.4);
        o.color = colour(k.color);
        if (typeof k.label === 'string') o.label = [...k.label].slice(0, 24).join('');
    }
    return out;
}

const q = (name) => '"' + String(name ?? '') + '"';
const labelsOf = (p) => (Array.isArray(p && p.labels) && p.labels.length ? p.labels.map(String) : null);
const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

export function compat(before, after) {
    const breaking = [], notes = [];
    const old = Array.isArray(before) ? before : [], now = Array.isArray(after) ? after : [];
    old.forEach((o, i) => {
        const n = now[i];
        const name = q(o && o.name);
        if (!n) { breaking.push(name + ' was removed: saved automation for it will be lost'); return; }
        if (String(o.id) !== String(n.id)) {
            breaking.push('slot ' + (i + 1) + ' changed from ' + name + ' to ' + q(n.name) + ': automation will land on the wrong control');
            return;
        }
        if (o.name !== n.name) notes.push(name + ' is renamed ' + q(n.name) + ' (safe)');
        const lo = labelsOf(o), ln = labelsOf(n);
        if (!lo && !ln) {
            if (o.min !== n.min || o.max !== n.max) breaking.push(name + ' range changed (' + o.min + ' to ' + o.max + ' becomes ' + n.min + ' to ' + n.max + '): saved values and automation will sound different');
            else if ((o.skew ?? 1) !== (n.skew ?? 1) || (o.transform ?? 'none') !== (n.transform ?? 'none')) breaking.push(name + ' response curve changed: saved values will sound different');
        } else if (!lo || !ln || !sameList(lo, ln)) {
            if (lo && ln && ln.length > lo.length && sameList(lo, ln.slice(0, lo.length))) notes.push(name + ' gained choices at the end (safe)');
            else if (lo && ln && lo.length === ln.length && !sameList([...lo].sort(), [...ln].sort())) notes.push(name + ' choices renamed (safe: saved selections are by position)');
            else breaking.push(name + ' choices changed: saved selections will point at different options');
        }
        if (o.default !== n.default) notes.push(name + ' default changed (only affects new instances)');
        if ((o.unit ?? '') !== (n.unit ?? '')) notes.push(name + ' unit label changed (display only)');
    });
    for (let i = old.length; i < now.length; i++) notes.push(q(now[i] && now[i].name) + ' added at the end (safe: old projects use its default)');
    return { breaking, notes };
}

export function checkParams(params) {
    const problems = [];
    (Array.isArray(params) ? params : []).forEach((p, i) => {
        const pos = i + 1;
        const blank = !p || typeof p.name !== 'string' || !p.name.trim();
        if (blank) problems.push('parameter ' + pos + ' needs a name');
        const name = blank ? 'parameter ' + pos : q(p.name);
        const labels = p && Array.isArray(p.labels) ? p.labels : null;
        if (labels) { if (labels.length < 2) problems.push(name + ' needs at least 2 choices'); return; }
        const { min, max } = p || {};
        const def = p ? p.default : undefined;
        if (![min, max, def].every((v) => typeof v === 'number' && Number.isFinite(v))) problems.push(name + ': min, max and default must be numbers');
        else if (!(min < max)) problems.push(name + ': min must be below max');
        else if (def < min || def > max) problems.push(name + ': default must be between min and max');
    });
    return problems;
}
