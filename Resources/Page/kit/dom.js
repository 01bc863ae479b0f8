// The page's toolkit: the element builder (never parses markup: names and texts come from strangers),
// the keyed redraw that keeps what did not change, the motions, the notice, the dialog box, small
// controls, notification rows, formatters and the page storage.

// ---------------------------------------------------------------------------------------------------
// Building

export const $ = (sel, root = document) => root.querySelector(sel);

const HANDLED = Symbol('handlers');

function listen(el, type, fn) {
    let map = el[HANDLED];
    if (!map) map = el[HANDLED] = {};
    if (!(type in map)) el.addEventListener(type, (ev) => { const f = el[HANDLED][type]; if (f) return f.call(el, ev); });
    map[type] = fn;
}

// What patch asks of every node, kept beside the element when h builds it (attribute reads cost).
const KEY_ATTRS = { id: 3, 'data-key': 2, 'data-flip': 1 };
const MARK = Symbol('mark');

function setAttrs(el, attrs) {
    if (!attrs) return;
    let key = null, rank = 0, flags = 0;
    for (const name of Object.keys(attrs)) {
        const v = attrs[name];
        if (v === false || v === null || v === undefined) continue;
        const r = KEY_ATTRS[name];
        if (r && r > rank && String(v) !== '') { rank = r; key = String(v); }
        if (name === 'data-patch') flags |= 1;
        else if (name === 'data-fresh') flags |= 2;
        else if (name === 'data-k') flags |= 4;
        if (name === 'class') el.setAttribute('class', String(v));
        else if (name.startsWith('on') && typeof v === 'function') listen(el, name.slice(2).toLowerCase(), v);
        else if (name === 'text') el.textContent = String(v);
        else if (name === 'style' && typeof v === 'object') {
            for (const [p, pv] of Object.entries(v)) if (pv !== null && pv !== undefined && pv !== false) el.style.setProperty(p, String(pv));
        } else el.setAttribute(name, v === true ? '' : String(v));
    }
    el[MARK] = { key, flags };
}

function append(el, children) {
    for (const c of children) {
        if (c === null || c === undefined || c === false) continue;
        if (Array.isArray(c)) append(el, c);
        else if (typeof c === 'object' && 'nodeType' in c) el.appendChild(c);
        else el.appendChild(document.createTextNode(String(c)));
    }
}

export function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    setAttrs(el, attrs);
    append(el, children);
    return el;
}

export function svg(tag, attrs, ...children) {
    const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
    setAttrs(el, attrs);
    append(el, children);
    return el;
}

// ---------------------------------------------------------------------------------------------------
// Redrawing

const KIT_CLASSES = ['swapin', 'swapout', 'pill', 'pmove', 'nopill', 'slid', 'still', 'kin', 'kout', 'enter'];
const KIT_SELECTOR = '[data-kit],[style*="--"],' + KIT_CLASSES.map((c) => '.' + c).join(',');
const HANDLER_ATTRS = ['click', 'input', 'change', 'keydown'];

function markOf(n) {
    let m = n[MARK];
    if (!m) {
        m = { key: n.id || n.getAttribute('data-key') || n.getAttribute('data-flip') || null, flags: (n.hasAttribute('data-patch') ? 1 : 0) | (n.hasAttribute('data-fresh') ? 2 : 0) | (n.hasAttribute('data-k') ? 4 : 0) };
        n[MARK] = m;
    }
    return m;
}
const keyOf = (n) => (n.nodeType === 1 ? markOf(n).key : null);

function hasKit(n) {
    if (n.nodeType !== 1) return false;
    return n.matches(KIT_SELECTOR) || !!n.querySelector(KIT_SELECTOR);
}

function normalise(el) {
    const c = el.cloneNode(true);
    const all = [c, ...c.querySelectorAll('*')];
    for (const e of all) {
        for (const k of KIT_CLASSES) e.classList.remove(k);
        if (e.getAttribute('class') === '') e.removeAttribute('class');
        if (e.hasAttribute('data-kit')) { e.removeAttribute('hidden'); e.removeAttribute('inert'); e.removeAttribute('data-kit'); }
        const st = e.getAttribute('style');
        if (st && st.includes('--')) {
            const kept = st.split(';').filter((d) => d.trim() && !d.trim().startsWith('--')).join(';');
            if (kept) e.setAttribute('style', kept); else e.removeAttribute('style');
        }
    }
    return c;
}

// Whether two nodes show the same thing (kit marks and custom properties left out).
export function sameShown(a, b) {
    if (a.isEqualNode(b)) return true;
    if (!hasKit(a) && !hasKit(b)) return false;
    return normalise(a).isEqualNode(normalise(b));
}

function childrenSame(a, b) {
    const x = a.childNodes, y = b.childNodes;
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!sameShown(x[i], y[i])) return false;
    return true;
}

function syncAttrs(o, n) {
    o[MARK] = undefined;
    const kit = KIT_CLASSES.filter((k) => o.classList.contains(k));
    for (const a of [...o.attributes]) if (!n.hasAttribute(a.name) && !(o.hasAttribute('data-kit') && (a.name === 'hidden' || a.name === 'inert'))) o.removeAttribute(a.name);
    for (const a of n.attributes) if (o.getAttribute(a.name) !== a.value) o.setAttribute(a.name, a.value);
    for (const k of kit) o.classList.add(k);
    const nh = n[HANDLED];
    if (nh) for (const t of HANDLER_ATTRS) if (nh[t]) listen(o, t, nh[t]);
}

function runningMotion(el) {
    if (typeof el.getAnimations !== 'function') return 0;
    let left = 0;
    for (const a of el.getAnimations({ subtree: true })) {
        const t = a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming() : null;
        if (!t || !Number.isFinite(t.endTime) || a.playState !== 'running') continue;
        left = Math.max(left, t.endTime - (Number(a.currentTime) || 0));
    }
    return left;
}

const swappingOut = (el) => !!(el.closest && el.closest('.swapout'));

// A node still in motion is swapped once its motion ends, for the newest drawing of it: a later patch
// that draws it again replaces the waiting one, or keeps the node itself (null).
const LATER = Symbol('later');
function laterReplace(parent, o, n) {
    const waiting = o[LATER] !== undefined;
    o[LATER] = n;
    if (waiting) return;
    const tick = () => {
        const next = o[LATER];
        if (o.parentNode !== parent || next === null) { delete o[LATER]; return; }
        const left = runningMotion(o);
        if (left > 0) { setTimeout(tick, Math.max(40, left + 20)); return; }
        delete o[LATER];
        parent.replaceChild(next, o);
    };
    setTimeout(tick, Math.max(40, runningMotion(o) + 20));
}

function keepHandlers(o, n, flags) {
    if ((flags & 2) && n[HANDLED]) for (const [t, f] of Object.entries(n[HANDLED])) listen(o, t, f);
    return o;
}

function resolve(parent, o, n, opts) {
    const r = resolveNode(parent, o, n, opts);
    // Kept as it is now: a swap still waiting on its motion would bring back an older drawing.
    if (r === o && o.nodeType === 1 && o[LATER] !== undefined && o[LATER] !== n) o[LATER] = null;
    return r;
}

function resolveNode(parent, o, n, opts) {
    if (!o || o.nodeType !== n.nodeType) return n;
    if (n.nodeType !== 1) { if (o.nodeValue !== n.nodeValue) o.nodeValue = n.nodeValue; return o; }
    if (o.localName !== n.localName || o.namespaceURI !== n.namespaceURI) return n;
    const flags = markOf(n).flags;
    if (!(flags & 1) && o.isEqualNode(n)) return keepHandlers(o, n, flags);
    if (flags & 1) { syncAttrs(o, n); patch(o, [...n.childNodes]); return o; }
    if ((flags & 4) && o.getAttribute('data-k') === n.getAttribute('data-k')) return o;
    if ((hasKit(o) || hasKit(n)) && normalise(o).isEqualNode(normalise(n))) return keepHandlers(o, n, flags);
    if (childrenSame(o, n)) { syncAttrs(o, n); return o; }
    if (runningMotion(o) > 0 && !swappingOut(parent)) { laterReplace(parent, o, n); return o; }
    if (opts.swapChanged) swapIn(n);
    return n;
}

const LEAVING = Symbol('leaving');
let leavingNow = 0; // rows in the middle of leaving, anywhere in the page

function canLeave(el, opts) {
    if (el.nodeType !== 1 || swappingOut(el)) return false;
    if (!opts.grow && !el.hasAttribute('data-flip')) return false;
    if (el.matches('.sheet,.closing,[role=alert],[role=status]')) return false;
    return !!el.getClientRects().length;
}

function leave(el) {
    const ms = motionMs('--m-slow');
    if (!ms) { el.remove(); return; }
    el[LEAVING] = true;
    leavingNow++;
    const s = el.style;
    s.height = el.getBoundingClientRect().height + 'px';
    s.overflow = 'hidden';
    s.transition = `height ${ms}ms var(--ease-move), padding ${ms}ms var(--ease-move), opacity ${ms}ms var(--ease-move)`;
    setTimeout(() => { s.height = '0px'; s.paddingTop = '0px'; s.paddingBottom = '0px'; s.opacity = '0'; }, 0);
    setTimeout(() => { el.remove(); el[LEAVING] = false; leavingNow--; }, ms + 20);
}

// Draws `children` into `parent`, keeping every node that shows the same thing.
export function patch(parent, children, opts = {}) {
    const list = [];
    (function flat(a) { for (const c of a) { if (c === null || c === undefined || c === false) continue; if (Array.isArray(c)) flat(c); else list.push(typeof c === 'object' ? c : document.createTextNode(String(c))); } })(children);
    const before = opts.flip ? flipBefore(parent, '[data-flip]') : null;
    const hadChildren = parent.childNodes.length > 0;
    const oldKeyed = new Map();
    const oldFree = [];
    const anyLeaving = leavingNow > 0;
    for (const c of parent.childNodes) {
        if (anyLeaving && c[LEAVING]) continue;
        const k = keyOf(c);
        if (k !== null && !oldKeyed.has(k)) oldKeyed.set(k, c); else oldFree.push(c);
    }
    const used = new Set();
    let at = 0;
    const result = [];
    for (const n of list) {
        let m = null;
        const k = keyOf(n);
        if (k !== null) { m = oldKeyed.get(k) || null; if (m) oldKeyed.delete(k); }
        else {
            const end = Math.min(oldFree.length, at + 8);
            if (n.nodeType === 1) for (let j = at; j < end; j++) {
                const o = oldFree[j];
                if (o.nodeType === 1 && o.tagName === n.tagName && !(markOf(o).flags & 1) && sameShown(o, n)) { m = o; at = j + 1; break; }
            }
            if (!m) for (let j = at; j < oldFree.length; j++) {
                const o = oldFree[j];
                if (o.nodeType === n.nodeType && o.nodeName === n.nodeName) { m = o; at = j + 1; break; }
            }
        }
        const r = resolve(parent, m, n, opts);
        if (m) used.add(m);
        result.push(r);
        if (r === n && opts.grow && hadChildren && n.nodeType === 1 && !n.matches('.sheet,[role=alert],[role=status],.buildlog')) growIn(n);
    }
    const keep = new Set(result);
    for (const c of [...parent.childNodes]) {
        if (keep.has(c) || (anyLeaving && c[LEAVING])) continue;
        const mayLeave = !used.has(c) && (opts.leave || opts.grow) && canLeave(c, opts);
        if (mayLeave && !(keyOf(c) !== null && result.some((r) => r !== c && keyOf(r) === keyOf(c)))) leave(c);
        else c.remove();
    }
    let cursor = parent.firstChild;
    for (const n of result) {
        if (cursor === n) { cursor = n.nextSibling; continue; }
        if (anyLeaving && cursor && cursor[LEAVING]) { let c = cursor; while (c && c[LEAVING]) c = c.nextSibling; if (c === n) { cursor = n.nextSibling; continue; } }
        parent.insertBefore(n, cursor);
    }
    if (before) flipAfter(parent, '[data-flip]', before);
    return parent;
}

// A node that arrives in a list that already showed others opens from nothing.
function growIn(el) {
    const ms = motionMs('--m-slow');
    if (!ms) return;
    const s = el.style;
    s.overflow = 'hidden'; s.height = '0px'; s.opacity = '0';
    setTimeout(() => {
        if (!el.isConnected) { s.height = s.overflow = s.opacity = ''; return; }
        s.height = 'auto';
        const full = el.getBoundingClientRect().height;
        s.height = '0px';
        void el.offsetHeight;
        s.transition = `height ${ms}ms var(--ease-move), opacity ${ms}ms var(--ease-move)`;
        s.height = full + 'px'; s.opacity = '1';
        setTimeout(() => { s.height = s.overflow = s.opacity = s.transition = ''; }, ms + 20);
    }, 0);
}

export function flipBefore(root, selector) {
    const m = new Map();
    for (const el of root.querySelectorAll(selector)) m.set(el.getAttribute('data-flip'), el.getBoundingClientRect().top);
    return m;
}

export function flipAfter(root, selector, before) {
    if (!before || !root.getClientRects().length || root.closest('.enter,.swapout,[hidden],.closing')) return;
    const moves = [];
    for (const el of root.querySelectorAll(selector)) {
        const was = before.get(el.getAttribute('data-flip'));
        const now = el.getBoundingClientRect().top;
        moves.push([el, was === undefined ? null : was - now]);
    }
    const shifts = moves.filter(([, d]) => d !== null).map(([, d]) => d);
    if (shifts.length && shifts.every((d) => Math.abs(d - shifts[0]) <= 1)) return;
    const ms = motionMs('--m-med');
    for (const [el, d] of moves) {
        if (d === null) { el.animate?.([{ opacity: 0, transform: 'translateY(4px)' }, { opacity: 1, transform: 'none' }], { duration: ms, easing: 'ease-out' }); continue; }
        if (Math.abs(d) > 1) el.animate?.([{ transform: `translateY(${d}px)` }, { transform: 'none' }], { duration: ms, easing: motionEase('--ease-move') });
    }
}

export function revealIn(el) {
    const go = () => {
        if (!el.isConnected) return;
        let box = el.parentElement;
        while (box && !box.matches('.view,.sheetbox,.ftside,.buildlog')) box = box.parentElement;
        const r = el.getBoundingClientRect();
        if (!box) { const over = r.bottom + 16 - window.innerHeight; if (over > 0) window.scrollBy({ top: over, behavior: 'smooth' }); return; }
        const b = box.getBoundingClientRect();
        const over = Math.min(r.bottom + 16 - b.bottom, r.top - b.top);
        if (over > 0) box.scrollBy({ top: over, behavior: 'smooth' });
    };
    const slow = motionMs('--m-slow');
    setTimeout(go, slow + 20);
    setTimeout(go, 2 * (slow + 20) + 200);
}

// ---------------------------------------------------------------------------------------------------
// Motions (timers only: animation frames stop in a hidden window)

// A motion's length changes only with the reduced-motion setting, and reading one brings the whole
// page's style up to date: all of them are read at once, once per setting.
const MOTIONS = ['--m-fast', '--m-med', '--m-slow', '--m-slide', '--m-swap-out', '--m-swap-in'];
const motions = new Map();
const reducedMotion = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
reducedMotion?.addEventListener?.('change', () => motions.clear());

function msOf(v) {
    v = String(v || '').trim();
    const n = parseFloat(v);
    if (!v || !Number.isFinite(n)) return 0;
    return v.endsWith('ms') ? n : v.endsWith('s') ? n * 1000 : n;
}
export function motionMs(name) {
    if (!motions.has(name)) {
        try {
            const style = getComputedStyle(document.documentElement);
            for (const m of new Set([...MOTIONS, name])) motions.set(m, msOf(style.getPropertyValue(m)));
        } catch { motions.set(name, 0); }
    }
    return motions.get(name);
}

export function motionEase(name) {
    try { return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || 'ease'; } catch { return 'ease'; }
}

export const motionDone = () => Math.max(...MOTIONS.map(motionMs)) + 60;

// A hidden element is never laid out ([hidden] is display: none): no layout is asked for to know that.
const laidOut = (el) => el && el.isConnected && !el.hidden && el.getClientRects().length > 0;

export function show(el, on, drop) {
    if (!el) return;
    clearTimeout(el.__showT);
    if (!laidOut(el) && on) { el.hidden = false; el.classList.remove('kout'); return; }
    if (!laidOut(el)) { if (drop) el.remove(); else el.hidden = true; return; }
    if (on) { el.hidden = false; el.classList.remove('kout'); el.classList.add('kin'); el.__showT = setTimeout(() => el.classList.remove('kin'), motionMs('--m-fast') + 20); return; }
    el.classList.remove('kin'); el.classList.add('kout');
    el.__showT = setTimeout(() => { el.classList.remove('kout'); if (drop) el.remove(); else el.hidden = true; }, motionMs('--m-fast'));
}

export const shownNow = (el) => !!el && !el.hidden && !el.classList.contains('kout') && laidOut(el);

export function grow(el, open, reveal) {
    if (!el) return;
    if (el.matches('.growfold,.kfoldbody,.mexpand')) {
        el.classList.toggle('open', !!open);
        if (open) el.removeAttribute('inert'); else el.setAttribute('inert', '');
        if (open && reveal) revealIn(el);
        return;
    }
    clearTimeout(el.__growT);
    const ms = motionMs('--m-slow');
    if (!laidOut(el.parentElement) || !ms) { el.hidden = !open; return; }
    const s = el.style;
    const from = el.hidden ? 0 : el.getBoundingClientRect().height;
    el.hidden = false;
    s.height = 'auto';
    const full = el.getBoundingClientRect().height;
    s.overflow = 'hidden';
    s.height = from + 'px';
    s.opacity = open ? '0' : '1';
    s.transition = `height ${ms}ms var(--ease-move), opacity ${ms}ms var(--ease-move)`;
    setTimeout(() => { s.height = (open ? full : 0) + 'px'; s.opacity = open ? '1' : '0'; }, 0);
    el.__growT = setTimeout(() => { s.height = s.overflow = s.opacity = s.transition = ''; if (!open) el.hidden = true; else if (reveal) revealIn(el); }, ms + 20);
}

export function swapOut(el) { el.classList.remove('swapin'); el.classList.add('swapout'); }
export function swapIn(el) {
    el.classList.remove('swapout');
    el.classList.add('swapin');
    clearTimeout(el.__swapT);
    el.__swapT = setTimeout(() => el.classList.remove('swapin'), motionMs('--m-swap-in') + 60);
}

export function swapTo(where, draw) {
    if (!where) return;
    clearTimeout(where.__swapOutT);
    const out = motionMs('--m-swap-out');
    if (!laidOut(where) || !out) { draw(); swapIn(where); return; }
    swapOut(where);
    where.__swapOutT = setTimeout(() => { draw(); swapIn(where); }, out);
}
export const swap = swapTo;

export function pop(el, on, after) {
    if (!el) return;
    clearTimeout(el.__popT);
    const menu = el.matches('.qmenu') || !!el.querySelector('.qmenu');
    if (on) { el.hidden = false; el.classList.remove('out'); void el.offsetWidth; el.classList.add('open'); if (after) after(); return; }
    el.classList.remove('open');
    if (menu) el.classList.add('out');
    el.__popT = setTimeout(() => { el.hidden = true; el.classList.remove('out'); if (after) after(); }, motionMs(menu ? '--m-fast' : '--m-med'));
}

let dialogSeq = 0;
export function dialogOpen() {
    const m = $('#modal');
    if (!m) return null;
    clearTimeout(m.__closeT);
    m.classList.remove('closing');
    m.replaceChildren();
    m.hidden = false;
    m.__seq = ++dialogSeq;
    return m;
}
export function dialogClose(after) {
    const m = $('#modal');
    if (!m || m.hidden) { if (after) after(); return; }
    const seq = m.__seq;
    m.classList.add('closing');
    m.__closeT = setTimeout(() => {
        if (m.__seq !== seq) return;
        m.classList.remove('closing'); m.hidden = true; m.replaceChildren();
        if (after) after();
    }, motionMs('--m-fast'));
}

// Segmented switches: the chosen pill slides when the switch's own value changed.
const segSeen = new Map();
function segKey(seg) {
    const own = seg.getAttribute('data-seg') || seg.id;
    if (own) return own;
    const host = seg.parentElement && seg.parentElement.closest('[id],[data-flip],[data-key],[data-switch]');
    if (!host) return null;
    const all = [...host.querySelectorAll('.seg')];
    return (host.id || host.getAttribute('data-flip') || host.getAttribute('data-key') || host.getAttribute('data-switch')) + '#' + all.indexOf(seg);
}
export function pill(seg, key) {
    const k = key || segKey(seg);
    const on = seg.querySelector('[aria-pressed=true],[aria-checked=true],.on');
    if (!on || !k) return;
    const value = on.textContent;
    const was = segSeen.get(k);
    segSeen.set(k, { value, left: on.offsetLeft, width: on.offsetWidth });
    if (!was || was.value === value || !on.animate) return;
    const dx = was.left - on.offsetLeft;
    if (dx) on.animate([{ transform: `translateX(${dx}px)` }, { transform: 'none' }], { duration: motionMs('--m-med'), easing: motionEase('--ease-move') });
}
let segQueued = false;
export function autoSeg() {
    const run = () => { segQueued = false; for (const s of document.querySelectorAll('.seg')) pill(s); };
    const queue = () => { if (!segQueued) { segQueued = true; setTimeout(run, 0); } };
    new MutationObserver(queue).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-pressed', 'aria-checked', 'class'] });
    window.addEventListener('resize', queue);
    queue();
}

const ulines = new Map();
export function uline(el, key) {
    const on = el.querySelector('[aria-selected=true],.on');
    const line = el.querySelector('.uline-bar') || el.appendChild(h('span', { class: 'uline-bar', 'aria-hidden': 'true' }));
    if (!on) { line.style.opacity = '0'; return; }
    const to = { x: on.offsetLeft, w: on.offsetWidth };
    const was = ulines.get(key || el.id);
    ulines.set(key || el.id, to);
    line.style.opacity = '1';
    line.style.width = to.w + 'px';
    line.style.transform = `translateX(${to.x}px)`;
    if (was && was.x !== to.x && line.animate) line.animate([{ transform: `translateX(${was.x}px)`, width: was.w + 'px' }, { transform: `translateX(${to.x}px)`, width: to.w + 'px' }], { duration: motionMs('--m-slide'), easing: motionEase('--ease-move') });
}
export function ulinePick(button, key) {
    const bar = button.closest('.uline');
    if (!bar) return;
    for (const b of bar.querySelectorAll('button')) { b.classList.toggle('on', b === button); b.setAttribute('aria-selected', String(b === button)); }
    uline(bar, key);
}

// ---------------------------------------------------------------------------------------------------
// The notice

let toastState = null;

export function hideToast() {
    const t = $('#toast');
    if (toastState) { clearTimeout(toastState.timer); toastState = null; }
    if (t) { t.hidden = true; t.replaceChildren(); }
}

function toastArm(st, ms) {
    clearTimeout(st.timer);
    st.left = ms;
    st.since = Date.now();
    st.timer = setTimeout(() => { if (toastState === st) hideToast(); }, ms);
}

function toastHold(st, on) {
    if (toastState !== st) return;
    if (on) {
        if (st.held) return;
        st.held = true;
        clearTimeout(st.timer);
        st.left = Math.max(0, st.left - (Date.now() - st.since));
    } else {
        if (!st.held || st.hover || st.focus) return;
        st.held = false;
        toastArm(st, Math.max(1500, st.left));
    }
}

export function toast(message, isError = false, action = null) {
    let t = $('#toast');
    if (!t) { t = h('div', { id: 'toast', class: 'toast', hidden: true }); document.body.appendChild(t); }
    if (t.parentNode !== document.body || t !== document.body.lastElementChild) document.body.appendChild(t);
    if (toastState) clearTimeout(toastState.timer);
    const st = { timer: 0, left: 0, since: 0, held: false, hover: false, focus: false };
    toastState = st;
    const parts = [h('span', { class: 'toastmsg', text: String(message ?? '') })];
    if (action && action.label) parts.push(h('button', { class: 'btn text toastact', type: 'button', onclick: () => { hideToast(); action.run && action.run(); } }, action.label));
    parts.push(closeX('close', () => hideToast()));
    t.replaceChildren(...parts);
    t.classList.toggle('err', !!isError);
    t.setAttribute('role', isError ? 'alert' : 'status');
    t.setAttribute('aria-live', isError ? 'assertive' : 'polite');
    t.hidden = false;
    t.onpointerenter = () => { st.hover = true; toastHold(st, true); };
    t.onpointerleave = () => { st.hover = false; toastHold(st, false); };
    t.onfocusin = () => { st.focus = true; toastHold(st, true); };
    t.onfocusout = () => { st.focus = false; toastHold(st, false); };
    swapIn(t);
    toastArm(st, isError || action ? 6000 : 3000);
    return t;
}

export function closeX(label = 'close', run = null) {
    return h('button', { class: 'btn icon closex', type: 'button', title: label, 'aria-label': label, onclick: run },
        svg('svg', { viewBox: '0 0 16 16', width: 16, height: 16, 'aria-hidden': 'true' }, svg('path', { d: 'M4 4l8 8M12 4l-8 8', stroke: 'currentColor', 'stroke-width': 1.5, 'stroke-linecap': 'round' })));
}

// ---------------------------------------------------------------------------------------------------
// Dialogs and controls

export function confirmBox({ title = '', body = '', content = null, ok = 'ok', cancel = 'cancel', danger = false, check = null } = {}) {
    return new Promise((resolveAnswer) => {
        const m = dialogOpen();
        if (!m) { resolveAnswer(false); return; }
        const opener = document.activeElement;
        const why = content ? h('div', { class: 'acterr', role: 'status' }) : null;
        let done = false;
        const finish = (answer) => {
            if (done) return;
            done = true;
            document.removeEventListener('keydown', keys, true);
            resolveAnswer(answer);
            dialogClose(() => { if (opener && opener.isConnected) opener.focus?.(); });
        };
        const press = () => {
            if (check) { const r = check(); if (typeof r === 'string' && r) { why.textContent = r; swapIn(why); return; } }
            finish(true);
        };
        const okBtn = h('button', { class: 'btn ink' + (danger ? ' danger' : ''), type: 'button', onclick: press }, ok);
        const keys = (ev) => {
            if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); finish(false); }
            else if (ev.key === 'Enter' && !(ev.target && ev.target.tagName === 'TEXTAREA')) { ev.preventDefault(); press(); }
        };
        document.addEventListener('keydown', keys, true);
        const box = h('div', { class: 'modalbox', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
            title ? h('h2', { class: 'h2', text: title }) : null,
            body ? h('p', { class: 'modaltext', text: body }) : null,
            content, why,
            h('div', { class: 'modalbtns' }, h('button', { class: 'btn', type: 'button', onclick: () => finish(false) }, cancel), okBtn));
        m.appendChild(box);
        m.onclick = (ev) => { if (ev.target === m) finish(false); };
        const first = box.querySelector('input,textarea,select');
        (first || okBtn).focus();
    });
}

export function onOff(id, label, on, set, disabled = false) {
    const choice = (value, word) => h('button', {
        type: 'button', role: 'radio', 'aria-checked': String(on === value), class: on === value ? 'on' : '', disabled,
        onclick: (ev) => { const seg = ev.currentTarget.parentElement; for (const b of seg.children) { const me = b === ev.currentTarget; b.setAttribute('aria-checked', String(me)); b.classList.toggle('on', me); } set(value); },
    }, word);
    return h('div', { class: 'seg onoff', id, role: 'radiogroup', 'aria-label': label }, choice(false, 'off'), choice(true, 'on'));
}

export function picker({ id, label, items = [], value, onchange, disabled = false, empty = '', fit = false } = {}) {
    const wordOf = (v) => { const it = items.find((i) => i !== '-' && i.value === v); return it ? it.label : empty; };
    const btn = h('button', { class: 'pick', id, type: 'button', 'aria-haspopup': 'listbox', 'aria-expanded': 'false', 'aria-label': label, disabled }, h('span', { class: 'pickword', text: wordOf(value) }));
    btn.__pick = { items, value, onchange, fit, empty, menu: null };
    btn.onclick = () => (btn.__pick.menu ? pickClose(btn) : pickOpen(btn));
    btn.onkeydown = (ev) => { if (['Enter', ' ', 'ArrowDown'].includes(ev.key) && !btn.__pick.menu) { ev.preventDefault(); pickOpen(btn); } };
    return btn;
}

function pickOpen(btn) {
    const p = btn.__pick;
    const rows = p.items.map((it) => it === '-' ? h('div', { class: 'qsep', role: 'separator' }) : h('button', {
        type: 'button', role: 'option', class: 'qrow' + (it.value === p.value ? ' cur' : ''), 'aria-selected': String(it.value === p.value),
        onclick: () => { pickClose(btn); pickSet(btn, it.value); btn.focus(); p.onchange && p.onchange(it.value); },
    }, it.label));
    const menu = h('div', { class: 'qmenu pickmenu', role: 'listbox' }, rows);
    document.body.appendChild(menu);
    const r = btn.getBoundingClientRect();
    const width = p.fit ? Math.min(window.innerWidth - 16, Math.max(r.width, menu.scrollWidth)) : Math.max(r.width, 160);
    const need = Math.max(120, Math.min(360, menu.scrollHeight));
    const below = window.innerHeight - r.bottom, above = r.top;
    const up = below < need && above > below;
    Object.assign(menu.style, { width: width + 'px', maxHeight: need + 'px', left: Math.max(8, Math.min(r.left, window.innerWidth - width - 8)) + 'px', top: (up ? r.top - need - 4 : r.bottom + 4) + 'px' });
    p.menu = menu;
    btn.setAttribute('aria-expanded', 'true');
    menu.onkeydown = (ev) => {
        const opts = [...menu.querySelectorAll('.qrow')];
        const i = opts.indexOf(document.activeElement);
        if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') { ev.preventDefault(); const d = ev.key === 'ArrowDown' ? 1 : -1; opts[(i + d + opts.length) % opts.length]?.focus(); }
        else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); pickClose(btn); btn.focus(); }
        else if (ev.key === 'Tab') pickClose(btn);
        else if (ev.key.length === 1 && /\S/.test(ev.key)) { const hit = opts.find((o) => o.textContent.toLowerCase().startsWith(ev.key.toLowerCase())); hit?.focus(); }
    };
    (menu.querySelector('.cur') || menu.querySelector('.qrow'))?.focus();
}
export function pickClose(btn) { const p = btn.__pick; if (!p || !p.menu) return; p.menu.remove(); p.menu = null; btn.setAttribute('aria-expanded', 'false'); }
export function pickSet(btn, value) { const p = btn.__pick; if (!p) return; p.value = value; const it = p.items.find((i) => i !== '-' && i.value === value); btn.querySelector('.pickword').textContent = it ? it.label : p.empty; }
export function pickItems(btn, items) { const p = btn.__pick; if (!p) return; p.items = items; pickSet(btn, p.value); }

export function searchField({ id, label, placeholder = '', value = '', oninput, onenter } = {}) {
    const input = h('input', { type: 'search', id, 'aria-label': label, placeholder, value, autocomplete: 'off', spellcheck: 'false' });
    const clear = h('button', { type: 'button', class: 'btn icon sclear', 'aria-label': 'clear the search', title: 'clear the search', tabindex: '-1', hidden: !value });
    // Kept across redraws with its box patched in place, so typing keeps the caret.
    const box = h('div', { class: 'search', 'data-patch': '', 'data-key': id ? 'search:' + id : null }, h('span', { class: 'spin', 'aria-hidden': 'true' }), input, clear);
    searchWire(box, { oninput, onenter });
    return box;
}
export function searchWire(box, { oninput, onenter } = {}) {
    const input = box.querySelector('input'), clear = box.querySelector('.sclear');
    const changed = () => { if (clear) clear.hidden = !input.value; oninput && oninput(input.value); };
    input.oninput = changed;
    input.onkeydown = (ev) => {
        if (ev.key === 'Escape' && input.value) { ev.preventDefault(); ev.stopPropagation(); input.value = ''; changed(); }
        else if (ev.key === 'Enter') onenter && onenter(input.value);
    };
    if (clear) { clear.onmousedown = (ev) => ev.preventDefault(); clear.onclick = () => { input.value = ''; changed(); input.focus(); }; }
}
export const searchBusy = (box, on) => box && box.classList.toggle('work', !!on);

let helpOpen = null;
// A question mark that shows `text` beside it; {name} in the text is filled from `vars`.
export function help({ topic, label = topic, text = null, vars = {} } = {}) {
    const words = String(text ?? '').replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
    const popId = 'help-' + String(topic).replace(/[^a-z0-9-]/gi, '');
    const btn = h('button', { type: 'button', class: 'btn icon helpmark', 'aria-label': 'what is ' + label + '?', 'aria-expanded': 'false', 'aria-controls': popId }, '?');
    const close = () => {
        if (!helpOpen || helpOpen.btn !== btn) return;
        helpOpen.pop.remove(); helpOpen = null;
        btn.setAttribute('aria-expanded', 'false');
        document.removeEventListener('pointerdown', outside, true);
    };
    const outside = (ev) => { if (ev.target !== btn && !(helpOpen && helpOpen.pop.contains(ev.target))) close(); };
    btn.onclick = () => {
        if (helpOpen && helpOpen.btn === btn) { close(); return; }
        if (helpOpen) helpOpen.close();
        const pop = h('div', { class: 'helppop', id: popId, role: 'tooltip', text: words });
        document.body.appendChild(pop);
        const r = btn.getBoundingClientRect();
        const top = r.bottom + 6 + pop.offsetHeight > window.innerHeight ? r.top - 6 - pop.offsetHeight : r.bottom + 6;
        Object.assign(pop.style, { top: top + 'px', left: Math.max(8, Math.min(r.left, window.innerWidth - pop.offsetWidth - 8)) + 'px' });
        helpOpen = { btn, pop, close };
        btn.setAttribute('aria-expanded', 'true');
        document.addEventListener('pointerdown', outside, true);
        setTimeout(() => { let live = $('#helplive'); if (!live) { live = h('div', { id: 'helplive', class: 'sronly', role: 'status', 'aria-live': 'polite' }); document.body.appendChild(live); } live.textContent = words; }, 60);
    };
    btn.onkeydown = (ev) => { if (ev.key === 'Escape' && helpOpen && helpOpen.btn === btn) { ev.preventDefault(); ev.stopPropagation(); close(); btn.focus(); } else if (ev.key === 'Tab') close(); };
    return btn;
}

// ---------------------------------------------------------------------------------------------------
// Formatters

export const clamp01 = (v) => Math.min(1, Math.max(0, Number(v) || 0));
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function hue(text) {
    let x = 0;
    for (const ch of String(text)) x = (Math.imul(x, 31) + ch.codePointAt(0)) | 0;
    return ((x % 360) + 360) % 360;
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
export function fmtDate(ms) {
    const d = new Date(Number(ms) || 0);
    return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + d.getFullYear();
}
export function ago(ms) {
    const s = (Date.now() - (Number(ms) || 0)) / 1000;
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return fmtDate(ms);
}
export function fmtSize(bytes) {
    const b = Math.max(0, Number(bytes) || 0);
    if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
    return Math.max(1, Math.round(b / 1024)) + ' KB';
}
export function tip(text, button) { return h('span', { class: 'tip', title: text }, button); }
export function kv(label, ...content) {
    const ctl = content.some((c) => c && c.nodeType === 1 && (c.matches('.seg,.onoff') || (c.tagName === 'BUTTON' && !c.matches('.text'))));
    const name = label && label.nodeType === 1 ? h('span', { class: 'kvl' }, label) : h('span', { class: 'kvl', text: label });
    return h('div', { class: 'kv' + (ctl ? ' ctl' : '') }, name, h('span', { class: 'kvv' }, content));
}
// Control characters (not tab or line feed), line separators and direction marks become spaces.
export function plainText(text, max = 300) {
    const s = String(text ?? '').replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u2028\u2029\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, ' ');
    return [...s].slice(0, max).join('');
}
export function capFirst(text) {
    const s = String(text ?? '');
    if (/^orvek\b/.test(s)) return s;
    return s.charAt(0).toUpperCase() + s.slice(1);
}
export function moneyWord(cents) {
    const c = Number(cents) || 0;
    if (c <= 0) return '$0';
    return c % 100 === 0 ? '$' + c / 100 : '$' + (c / 100).toFixed(2);
}
// A version's three parts as numbers (missing or bad parts count 0). Compare with verCmp: one number
// made of the parts would rank 0.1001.0 above 1.0.0.
export function verNum(v) {
    const parts = String(v ?? '').split('.');
    return [0, 1, 2].map((i) => (/^\d{1,9}$/.test(parts[i] || '') ? Number(parts[i]) : 0));
}
export function verCmp(a, b) {
    const x = verNum(a), y = verNum(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
// An AI's **bold** runs become bold elements; everything else stays text.
export function boldSpans(text) {
    const out = [];
    const s = String(text ?? '');
    const re = /\*\*([^*\n]+)\*\*/g;
    let at = 0, m;
    while ((m = re.exec(s))) { if (m.index > at) out.push(s.slice(at, m.index)); out.push(h('b', { text: m[1] })); at = m.index + m[0].length; }
    if (at < s.length) out.push(s.slice(at));
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Page storage: best effort, per computer and per account. Every failure is ignored.

const COMPUTER_KEYS = new Set(['theme', 'screenLook', 'reaperKeys', 'appUpdateSeen', 'orvekBar', 'pianoMin']);
const isComputerKey = (key) => COMPUTER_KEYS.has(String(key).split(':')[0]);
const LABEL = /^[0-9a-f]{6,32}$/;

function makeStore() {
    let label = null;
    let backend = null;
    const hooks = [];
    const ls = () => {
        if (backend) return backend;
        try { return globalThis.localStorage || null; } catch { return null; }
    };
    const full = (key) => (isComputerKey(key) ? 'kyt.' + key : label ? 'kyt.@' + label + '.' + key : null);
    const api = {
        get(key) {
            const k = full(key);
            if (!k) return null;
            try { const raw = ls()?.getItem(k); return raw === null || raw === undefined ? null : JSON.parse(raw); } catch { return null; }
        },
        set(key, value) {
            const k = full(key);
            if (!k) return;
            try { if (value === null || value === undefined) ls()?.removeItem(k); else ls()?.setItem(k, JSON.stringify(value)); } catch { /* the page works without it */ }
        },
        useAccount(tag) {
            const next = typeof tag === 'string' && LABEL.test(tag) ? tag : null;
            if (next) {
                try {
                    const s = ls();
                    if (s && s.getItem('kyt.labelled') === null) {
                        const names = [];
                        if (typeof s.keys === 'function') names.push(...s.keys());
                        else for (let i = 0; i < s.length; i++) names.push(s.key(i));
                        for (const n of names) {
                            if (!n || !n.startsWith('kyt.') || n === 'kyt.labelled' || n.startsWith('kyt.@')) continue;
                            if (!isComputerKey(n.slice(4))) s.removeItem(n);
                        }
                        s.setItem('kyt.labelled', '1');
                    }
                } catch { /* ignored */ }
            }
            if (next === label) return;
            label = next;
            for (const hook of hooks) { try { hook(label); } catch { /* one module's reset never stops the others */ } }
        },
        onAccount(hook) { hooks.push(hook); },
        account() { return label; },
        // The native page storage (getItem, setItem, removeItem, keys) or another Storage-like object.
        setBackend(b) { backend = b; },
        // The look script reads the web view's own storage before anything can reach the native one.
        mirrorTheme(theme) { try { if (backend && globalThis.localStorage) globalThis.localStorage.setItem('kyt.theme', JSON.stringify(theme)); } catch { /* best effort */ } },
    };
    return api;
}

export const store = makeStore();
