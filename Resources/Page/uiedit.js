// The screen editor's layer: the visual edits of a plug-in's screen (clean them, turn them into one
// stylesheet, install them) and the editing layer that runs at the top of the screen's page. The same
// text is loaded by the page (to clean what fine-tune saves) and put into every plug-in screen. It
// exposes one global, OrvekEdit. Everything from a manifest or a screen is a stranger's data.
(function () {
    'use strict';
    var G = typeof window !== 'undefined' ? window : globalThis;

    // ---------------------------------------------------------------------------------------------
    // Tables and patterns

    var NAME = /^[a-z][a-z0-9-]{0,31}$/;
    var KIND = /^[a-z][a-z0-9-]{0,23}$/;
    var WORD = KIND;
    var PID = /^[A-Za-z0-9_.-]{1,40}$/;
    var VAR = /^--[A-Za-z0-9_-]{1,40}$/;
    var HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/;
    var NUM_UNIT = /^-?[0-9]{1,5}(?:\.[0-9]{1,3})?(?:px|%|deg|em|rem|vh|vw|ms|s)?$/;
    var SEL_CHARS = /^[A-Za-z0-9_\-#.:>\s()+~*,]+$/;
    var PART_ATTR = /\[data-part="([^"\]]*)"\]/g;
    var UNITS = ['px', '%', 'deg', 'em', 'rem', 'vh', 'vw', 'ms', 's', ''];
    var TYPES = ['color', 'number', 'text', 'font', 'choice'];
    var CASES = ['uppercase', 'lowercase', 'capitalize'];
    var ALIGNS = ['left', 'center', 'right'];
    // The screen's sandbox has no font files: families of the system only (others fall back to the generic one).
    var FONTS = {
        system: { label: 'System', family: '-apple-system, BlinkMacSystemFont, "Helvetica Neue", system-ui, sans-serif' },
        rounded: { label: 'Rounded', family: 'ui-rounded, "SF Pro Rounded", "Arial Rounded MT Bold", system-ui, sans-serif' },
        geometric: { label: 'Geometric', family: '"Avenir Next", "Futura", "Century Gothic", "Gill Sans", sans-serif' },
        condensed: { label: 'Condensed', family: '"Avenir Next Condensed", "Helvetica Neue Condensed", "Arial Narrow", sans-serif' },
        serif: { label: 'Serif', family: 'Georgia, "Times New Roman", serif' },
        didone: { label: 'Fashion serif', family: 'Didot, "Bodoni 72", "Bodoni MT", Georgia, serif' },
        mono: { label: 'Mono', family: 'ui-monospace, "SF Mono", Menlo, Monaco, monospace' },
        typewriter: { label: 'Typewriter', family: '"American Typewriter", "Courier New", Courier, monospace' },
        display: { label: 'Display', family: 'Impact, "Arial Black", "Helvetica Neue", sans-serif' },
        script: { label: 'Handwritten', family: '"Bradley Hand", "Snell Roundhand", "Segoe Script", "Comic Sans MS", cursive' },
    };
    var ANIMS = ['pulse', 'breathe', 'float', 'spin', 'glow', 'shimmer', 'wobble'];
    var KEYFRAMES = {
        pulse: '0%,100%{opacity:1}50%{opacity:.45}',
        breathe: '0%,100%{transform:scale(1)}50%{transform:scale(1.06)}',
        float: '0%,100%{transform:translateY(0)}50%{transform:translateY(-5px)}',
        spin: 'from{transform:rotate(0deg)}to{transform:rotate(360deg)}',
        glow: '0%,100%{filter:drop-shadow(0 0 0 currentColor)}50%{filter:drop-shadow(0 0 8px currentColor)}',
        shimmer: '0%,100%{filter:brightness(1)}50%{filter:brightness(1.5)}',
        wobble: '0%,100%{transform:rotate(-3deg)}50%{transform:rotate(3deg)}',
    };
    var LIMITS = { vars: 64, kinds: 32, values: 24, parts: 200, items: 200, names: 64 };
    var own = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };
    var isObj = function (o) { return !!o && typeof o === 'object' && !Array.isArray(o); };
    var keysOf = function (o, n) { return isObj(o) ? Object.keys(o).slice(0, n) : []; };

    // ---------------------------------------------------------------------------------------------
    // Cleaning

    function colour(v) {
        if (typeof v !== 'string' || v.length > 12) return '';
        if (HEX.test(v)) return v;
        var c = v.trim().toLowerCase();
        return HEX.test(c) ? c : '';
    }
    function round2(n) { return Math.round(n * 100) / 100; }
    function num(v, lo, hi) {
        if (typeof v !== 'number' || !isFinite(v)) return null;
        return round2(Math.min(hi, Math.max(lo, v)));
    }
    // Text with control characters, "<" and ">" removed, white space folded, at most n characters.
    var DIRTY = /[\u0000-\u001f\u007f-\u009f<>]|\s\s|[^\S ]|^ | $/;
    function cleanText(v, n) {
        if (typeof v !== 'string') return '';
        // Text that is already clean (most of it, read again) is kept as it is.
        if (v.length <= n && !DIRTY.test(v)) return v;
        return v.replace(/[\u0000-\u001f\u007f-\u009f<>]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, n);
    }
    function propVal(v) {
        if (typeof v === 'number') return isFinite(v) ? String(round2(Math.min(99999, Math.max(-99999, v)))) : '';
        if (typeof v !== 'string' || v.length > 32) return '';
        if (HEX.test(v) || NUM_UNIT.test(v)) return v;
        var t = v.trim();
        var c = colour(t);
        if (c) return c;
        if (NUM_UNIT.test(t)) return t;
        if (t.indexOf('font:') === 0 && own(FONTS, t.slice(5))) return t;
        if (WORD.test(t)) return t;
        return '';
    }
    function selOk(sel) {
        if (typeof sel !== 'string' || sel.length < 1 || sel.length > 300) return false;
        var bad = false;
        var rest = sel.replace(PART_ATTR, function (m, name) { if (!NAME.test(name)) bad = true; return ''; });
        if (bad) return false;
        if (rest === '') return true;
        return SEL_CHARS.test(rest) && /\S/.test(sel);
    }
    var ITEM_NUMS = [['x', -100, 100, 0], ['y', -100, 100, 0], ['s', 0.2, 4, 1], ['sx', 0.2, 4, 1], ['sy', 0.2, 4, 1],
        ['r', -180, 180, 0], ['o', 0, 1, 1], ['ls', -0.1, 1, 0]];
    var COLOURS = ['color', 'bg', 'fill', 'stroke'];
    function cleanItem(raw) {
        var out = {};
        if (!isObj(raw)) return out;
        for (var i = 0; i < ITEM_NUMS.length; i++) {
            var f = ITEM_NUMS[i], n = num(raw[f[0]], f[1], f[2]);
            if (n !== null && n !== f[3]) out[f[0]] = n;
        }
        var z = num(raw.z, -99, 99);
        if (z !== null && Math.round(z) !== 0) out.z = Math.round(z);
        if (raw.hide === true) out.hide = true;
        for (var j = 0; j < COLOURS.length; j++) { var c = colour(raw[COLOURS[j]]); if (c) out[COLOURS[j]] = c; }
        var text = cleanText(raw.text, 60);
        if (text) out.text = text;
        if (typeof raw.font === 'string' && own(FONTS, raw.font)) out.font = raw.font;
        var fs = num(raw.fs, 6, 160);
        if (fs !== null) out.fs = fs;
        var fw = num(raw.fw, 100, 900);
        if (fw !== null) out.fw = Math.min(900, Math.max(100, Math.round(fw / 100) * 100));
        if (raw.fi === true) out.fi = true;
        if (CASES.indexOf(raw.tt) >= 0) out.tt = raw.tt;
        if (ALIGNS.indexOf(raw.ta) >= 0) out.ta = raw.ta;
        if (ANIMS.indexOf(raw.anim) >= 0) {
            out.anim = raw.anim;
            var sp = num(raw.speed, 0.4, 12);
            if (sp !== null && sp !== 2.5) out.speed = sp;
        }
        return out;
    }
    function cleanValues(raw) {
        var out = {}, n = 0;
        var ks = keysOf(raw, LIMITS.values);
        for (var i = 0; i < ks.length; i++) {
            if (!WORD.test(ks[i])) continue;
            var v = propVal(raw[ks[i]]);
            if (v !== '') { out[ks[i]] = v; n++; }
        }
        return n ? out : null;
    }
    function cleanNames(raw) {
        var out = {}, n = 0;
        var ks = keysOf(raw, LIMITS.names);
        for (var i = 0; i < ks.length; i++) {
            var e = raw[ks[i]];
            if (!PID.test(ks[i]) || !isObj(e)) continue;
            var rec = {};
            if (typeof e.n === 'string') { var nm = cleanText(e.n, 24); if (nm && e.n.trim().length <= 24) rec.n = nm; }
            if (Array.isArray(e.l) && e.l.length >= 2 && e.l.length <= 64) {
                var labels = e.l.map(function (l) { return typeof l === 'string' && l.trim().length <= 16 ? cleanText(l, 16) : ''; });
                if (labels.every(function (l) { return l; })) rec.l = labels;
            }
            if (rec.n || rec.l) { out[ks[i]] = rec; n++; }
        }
        return n ? out : null;
    }
    function sanitize(raw) {
        var out = { v: 2, vars: {}, kinds: {}, parts: {}, items: {} };
        if (!isObj(raw)) return out;
        keysOf(raw.vars, LIMITS.vars).forEach(function (k) { var c = colour(raw.vars[k]); if (VAR.test(k) && c) out.vars[k] = c; });
        keysOf(raw.kinds, LIMITS.kinds).forEach(function (k) { var v = KIND.test(k) ? cleanValues(raw.kinds[k]) : null; if (v) out.kinds[k] = v; });
        keysOf(raw.parts, LIMITS.parts).forEach(function (k) {
            if (!NAME.test(k) || !isObj(raw.parts[k])) return;
            var item = cleanItem(raw.parts[k]);
            var props = cleanValues(raw.parts[k].props);
            if (props) item.props = props;
            if (Object.keys(item).length) out.parts[k] = item;
        });
        keysOf(raw.items, LIMITS.items).forEach(function (k) {
            if (!selOk(k)) return;
            var item = cleanItem(raw.items[k]);
            if (Object.keys(item).length) out.items[k] = item;
        });
        var names = cleanNames(raw.names);
        if (names) out.names = names;
        return out;
    }
    function isEmpty(e) {
        var c = sanitize(e);
        return !Object.keys(c.vars).length && !Object.keys(c.kinds).length && !Object.keys(c.parts).length && !Object.keys(c.items).length;
    }

    // ---------------------------------------------------------------------------------------------
    // The stylesheet

    var IMP = ' !important';
    function valueCss(v) { return v.indexOf('font:') === 0 ? FONTS[v.slice(5)].family : v; }
    function valuesCss(values) {
        var ks = Object.keys(values), t = '';
        for (var i = 0; i < ks.length; i++) t += (i ? ';--part-' : '--part-') + ks[i] + ':' + valueCss(values[ks[i]]) + IMP;
        return t;
    }
    function itemRules(sel, it, rules) {
        var d = [], deep = [];
        var s = it.s || 1, sx = (it.sx || 1) * s, sy = (it.sy || 1) * s;
        var turns = it.x || it.y || sx !== 1 || sy !== 1 || it.r || it.anim;
        if (it.x || it.y) d.push('translate:' + (it.x || 0) + 'vw ' + (it.y || 0) + 'vh');
        if (sx !== 1 || sy !== 1) d.push('scale:' + round2(sx * 1000) / 1000 + ' ' + round2(sy * 1000) / 1000);
        if (it.r) d.push('rotate:' + it.r + 'deg');
        if (turns) { d.push('transform-box:fill-box'); d.push('transform-origin:center'); }
        if (own(it, 'o')) d.push('opacity:' + it.o);
        if (it.hide) d.push('visibility:hidden');
        if (it.color) d.push('color:' + it.color);
        if (it.bg) d.push('background:' + it.bg);
        if (it.font) { d.push('font-family:' + FONTS[it.font].family); deep.push('font-family:' + FONTS[it.font].family); }
        if (it.fs) d.push('font-size:' + it.fs + 'px');
        if (it.fw) d.push('font-weight:' + it.fw);
        if (it.fi) d.push('font-style:italic');
        if (own(it, 'ls')) d.push('letter-spacing:' + it.ls + 'em');
        if (it.tt) d.push('text-transform:' + it.tt);
        if (it.ta) d.push('text-align:' + it.ta);
        if (own(it, 'z')) d.push('z-index:' + it.z);
        if (it.fill) { d.push('fill:' + it.fill); deep.push('fill:' + it.fill); }
        if (it.stroke) { d.push('stroke:' + it.stroke); deep.push('stroke:' + it.stroke); }
        if (d.length) rules.push(sel + '{' + d.join(IMP + ';') + IMP + '}');
        if (deep.length) rules.push(sel.split(',').map(function (x) { return x + ' *'; }).join(',') + '{' + deep.join(IMP + ';') + IMP + '}');
        if (it.anim) rules.push('@media (prefers-reduced-motion:no-preference){' + sel + '{animation:orvekanim-' + it.anim + ' ' + (it.speed || 2.5) + 's ease-in-out infinite' + IMP + '}}');
        if (it.hide) rules.push(sel.split(',').map(function (x) { return '.orvek-editing ' + x; }).join(',') + '{visibility:visible' + IMP + ';opacity:.25' + IMP + '}');
        return rules;
    }
    var partSel = function (name) { return '[data-part="' + name + '"]'; };
    function css(raw) {
        var e = sanitize(raw), out = [], used = {};
        var all = Object.keys(e.parts).map(function (k) { return e.parts[k]; }).concat(Object.keys(e.items).map(function (k) { return e.items[k]; }));
        all.forEach(function (it) { if (it.anim) used[it.anim] = true; });
        ANIMS.forEach(function (a) { if (used[a]) out.push('@keyframes orvekanim-' + a + '{' + KEYFRAMES[a] + '}'); });
        if (Object.keys(used).length) out.push('@media (prefers-reduced-motion:reduce){[data-orvek-anim]{animation:none' + IMP + '}}');
        var vars = Object.keys(e.vars);
        if (vars.length) out.push(':root,html body{' + vars.map(function (k) { return k + ':' + e.vars[k] + IMP; }).join(';') + '}');
        Object.keys(e.kinds).forEach(function (k) { out.push('[data-kind="' + k + '"]{' + valuesCss(e.kinds[k]) + '}'); });
        Object.keys(e.parts).forEach(function (k) {
            var it = e.parts[k], sel = partSel(k);
            if (it.props) out.push(sel + '{' + valuesCss(it.props) + '}');
            itemRules(sel, it, out);
        });
        Object.keys(e.items).forEach(function (k) { itemRules(k, e.items[k], out); });
        return out.join('\n');
    }

    // ---------------------------------------------------------------------------------------------
    // Reading a screen

    var SKIP = { SCRIPT: 1, STYLE: 1, TEMPLATE: 1, NOSCRIPT: 1 };
    function inSvg(el) { for (var p = el; p; p = p.parentElement) if (p.tagName && p.tagName.toLowerCase() === 'svg') return true; return false; }
    function isIdent(id) { return /^[A-Za-z][A-Za-z0-9_-]*$/.test(id); }
    // A selector for an element that survives a reload: it ends at a unique named part or a unique #id.
    function pathTo(el) {
        if (!el || el.nodeType !== 1) return '';
        var doc = el.ownerDocument, steps = [], anchored = false;
        for (var n = el, depth = 0; n && depth < 10 && n !== doc.body && n !== doc.documentElement; n = n.parentElement, depth++) {
            var part = n.getAttribute('data-part');
            if (part && NAME.test(part) && doc.querySelectorAll(partSel(part)).length === 1) { steps.unshift(partSel(part)); anchored = true; break; }
            if (n.id && isIdent(n.id) && doc.querySelectorAll('#' + n.id).length === 1) { steps.unshift('#' + n.id); anchored = true; break; }
            var i = 1;
            for (var s = n.previousElementSibling; s; s = s.previousElementSibling) i++;
            steps.unshift(n.tagName.toLowerCase() + ':nth-child(' + i + ')');
        }
        return (anchored ? '' : 'body > ') + steps.join(' > ');
    }
    // The screen's fixed texts (its html parsed without running): {path: text}, at most 500.
    function staticTexts(html) {
        var out = {}, n = 0;
        if (typeof html !== 'string' || typeof G.DOMParser !== 'function') return out;
        var doc = new G.DOMParser().parseFromString(html, 'text/html');
        var all = doc.body ? doc.body.querySelectorAll('*') : [];
        for (var i = 0; i < all.length && n < 500; i++) {
            var el = all[i];
            if (el.firstElementChild || SKIP[el.tagName] || inSvg(el)) continue;
            var skip = false;
            for (var p = el.parentElement; p; p = p.parentElement) if (SKIP[p.tagName]) { skip = true; break; }
            if (skip) continue;
            var t = el.textContent.trim();
            if (t.length >= 1 && t.length <= 80) { out[pathTo(el)] = t; n++; }
        }
        return out;
    }
    // The screen's declaration of its parts, cleaned.
    function cleanDecl(raw) {
        var out = { kinds: {}, parts: {}, vars: {} };
        if (typeof raw === 'string') { if (raw.length > 20000) return out; try { raw = JSON.parse(raw); } catch (e) { return out; } }
        if (!isObj(raw)) return out;
        var label = function (v) { return cleanText(v, 24); };
        var lim = function (v) { return typeof v === 'number' && isFinite(v) ? Math.min(99999, Math.max(-99999, v)) : undefined; };
        var entry = function (x) {
            var o = { label: label(x && x.label), props: {} };
            keysOf(x && x.props, LIMITS.values).forEach(function (k) {
                var p = x.props[k];
                if (!WORD.test(k) || !isObj(p)) return;
                var q = { type: TYPES.indexOf(p.type) >= 0 ? p.type : '', label: label(p.label) };
                ['min', 'max', 'step'].forEach(function (f) { var v = lim(p[f]); if (v !== undefined) q[f] = v; });
                if (UNITS.indexOf(p.unit) >= 0 && p.unit) q.unit = p.unit;
                if (Array.isArray(p.options)) q.options = p.options.filter(function (w) { return typeof w === 'string' && WORD.test(w); }).slice(0, 16);
                o.props[k] = q;
            });
            return o;
        };
        keysOf(raw.kinds, LIMITS.kinds).forEach(function (k) { if (KIND.test(k)) out.kinds[k] = entry(raw.kinds[k]); });
        keysOf(raw.parts, LIMITS.parts).forEach(function (k) { if (NAME.test(k)) out.parts[k] = entry(raw.parts[k]); });
        keysOf(raw.vars, 40).forEach(function (k) { if (VAR.test(k)) out.vars[k] = { label: label(raw.vars[k] && raw.vars[k].label) }; });
        return out;
    }

    // ---------------------------------------------------------------------------------------------
    // Applying edits in the screen's page

    var L = { edits: sanitize({}), orig: new WeakMap(), over: new Map(), released: new WeakSet(), obs: null, moved: [], later: 0 };
    var STYLE_ID = 'orvek-edit-style';
    function findAll(sel) { try { return Array.from(document.querySelectorAll(sel)); } catch (e) { return []; } }
    function styleEl() {
        var root = document.documentElement;
        var st = document.getElementById(STYLE_ID);
        if (!st) { st = document.createElement('style'); st.id = STYLE_ID; }
        if (root.lastElementChild !== st) root.appendChild(st);
        return st;
    }
    // Where each edit's text goes: a part's data-text element, or the part when it holds only text; a
    // selector's element only when it has no child elements.
    function textTargets() {
        var out = [], e = L.edits;
        Object.keys(e.parts).forEach(function (name) {
            var t = e.parts[name].text;
            if (t) findAll(partSel(name)).forEach(function (el) { var to = el.querySelector('[data-text]') || (el.firstElementChild ? null : el); if (to) out.push([to, t]); });
        });
        Object.keys(e.items).forEach(function (sel) {
            var t = e.items[sel].text;
            if (t) findAll(sel).forEach(function (el) { if (!el.firstElementChild) out.push([el, t]); });
        });
        return out;
    }
    function quiet() { if (L.obs) L.obs.takeRecords(); }
    function applyTexts() {
        var want = new Map();
        textTargets().forEach(function (p) { want.set(p[0], p[1]); });
        L.over.forEach(function (t, el) {
            if (want.has(el)) return;
            if (el.textContent === t && L.orig.has(el)) el.textContent = L.orig.get(el);
            L.over.delete(el);
        });
        want.forEach(function (t, el) {
            if (L.released.has(el) || (Ed && Ed.typing && Ed.typing.el === el)) return;
            if (!L.orig.has(el)) L.orig.set(el, el.textContent);
            if (el.textContent !== t) el.textContent = t;
            L.over.set(el, t);
        });
        quiet();
    }
    // A text the screen's script rewrote is left to the screen from then on.
    function watchTexts() {
        if (L.obs || typeof MutationObserver !== 'function') return;
        L.obs = new MutationObserver(function () {
            L.over.forEach(function (t, el) { if (el.textContent !== t && !(Ed && Ed.typing && Ed.typing.el === el)) { L.released.add(el); L.over.delete(el); } });
            clearTimeout(L.later);
            L.later = setTimeout(applyTexts, 60);
        });
        L.obs.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
    }
    function stacking() {
        L.moved.forEach(function (el) { el.style.removeProperty('position'); });
        L.moved = [];
        var e = L.edits, els = [];
        Object.keys(e.parts).forEach(function (k) { if (own(e.parts[k], 'z')) els = els.concat(findAll(partSel(k))); });
        Object.keys(e.items).forEach(function (k) { if (own(e.items[k], 'z')) els = els.concat(findAll(k)); });
        els.forEach(function (el) { if (G.getComputedStyle(el).position === 'static') { el.style.position = 'relative'; L.moved.push(el); } });
        findAll('[data-orvek-anim]').forEach(function (el) { el.removeAttribute('data-orvek-anim'); });
        Object.keys(e.parts).forEach(function (k) { if (e.parts[k].anim) findAll(partSel(k)).forEach(function (el) { el.setAttribute('data-orvek-anim', ''); }); });
        Object.keys(e.items).forEach(function (k) { if (e.items[k].anim) findAll(k).forEach(function (el) { el.setAttribute('data-orvek-anim', ''); }); });
        quiet();
    }
    function install(edits) {
        if (typeof document === 'undefined' || !document.documentElement) return;
        L.edits = sanitize(edits);
        styleEl().textContent = css(L.edits);
        var go = function () { applyTexts(); stacking(); };
        if (document.body) go(); else document.addEventListener('DOMContentLoaded', go);
        watchTexts();
        [200, 800, 2000].forEach(function (ms) { setTimeout(applyTexts, ms); });
        quiet();
    }

    // ---------------------------------------------------------------------------------------------
    // The editing layer

    var Ed = null;
    var armed = false;
    var OVERLAY_ID = 'orvek-edit-overlay';
    function post(m) { try { G.parent.postMessage(m, '*'); } catch (e) { /* no parent */ } }
    function rectOf(el) { var r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height, r: r.right, b: r.bottom }; }
    function visible(el) {
        var r = el.getBoundingClientRect();
        if (r.width < 1 || r.height < 1) return false;
        var cs = G.getComputedStyle(el);
        return cs.display !== 'none' && cs.visibility !== 'hidden';
    }
    function ours(el) { return !!el && (el.id === OVERLAY_ID || el.id === OVERLAY_ID + '-guides' || el.id === STYLE_ID || (el.closest && !!el.closest('#' + OVERLAY_ID))); }
    function declOf() {
        var s = document.getElementById('orvek-parts');
        return cleanDecl(s ? String(s.textContent || '') : '');
    }
    var CONTROL = 'input,button,select,textarea,[data-param],[data-orvek-param]';
    function paramOf(el) { var p = el.getAttribute('data-param') || el.getAttribute('data-orvek-param') || ''; return PID.test(p) ? p : ''; }

    // What a press can pick, in page order, at most 400; recomputed at most every 400 ms.
    function parts() {
        var now = Date.now();
        if (Ed.parts && now - Ed.partsAt < 400) return Ed.parts;
        var vw = G.innerWidth, vh = G.innerHeight, area = vw * vh;
        var list = [], seen = new Set();
        var add = function (el, named) { if (list.length < 400 && !seen.has(el) && !ours(el)) { seen.add(el); list.push({ el: el, named: named }); } };
        var counts = {};
        findAll('[data-part]').forEach(function (el) { var n = el.getAttribute('data-part'); counts[n] = (counts[n] || 0) + 1; });
        findAll('[data-part]').forEach(function (el) { var n = el.getAttribute('data-part'); if (NAME.test(n) && counts[n] === 1 && visible(el)) add(el, true); });
        var named = list.map(function (p) { return p.el; });
        var inferred = [];
        var big = function (el) { var r = rectOf(el); return r.w * r.h > area * 0.25; };
        findAll('[data-param],[data-orvek-param]').forEach(function (el) { if (visible(el)) inferred.push(el); });
        findAll('svg').forEach(function (svg) {
            if (svg.parentElement && svg.parentElement.closest('svg')) return;
            if (!visible(svg)) return;
            var r = rectOf(svg), p = svg.parentElement;
            if (r.w * r.h > area * 0.6) { Array.from(svg.children).forEach(function (g) { if (g.tagName.toLowerCase() === 'g' && visible(g)) inferred.push(g); }); return; }
            if (p && p !== document.body && p.children.length <= 4 && p.querySelectorAll('svg').length === 1 && !big(svg) && r.w < vw / 2) inferred.push(p);
            else inferred.push(svg);
        });
        (function walk(el, depth) {
            Array.from(el.children).forEach(function (c) {
                if (SKIP[c.tagName] || ours(c) || !visible(c)) return;
                var r = rectOf(c);
                if (!c.firstElementChild && /^(CANVAS|IMG|VIDEO|PICTURE)$/.test(c.tagName) && r.w * r.h > area * 0.9) return;
                inferred.push(c);
                if (depth < 4 && c.firstElementChild && big(c)) walk(c, depth + 1);
            });
        })(document.body, 0);
        inferred.forEach(function (el) {
            if (named.length && named.some(function (n) { return n === el || n.contains(el) || el.contains(n); })) return;
            add(el, false);
        });
        var words = 0;
        findAll('body *').forEach(function (el) {
            if (words >= 120 || el.firstElementChild || SKIP[el.tagName] || inSvg(el) || seen.has(el) || ours(el)) return;
            var t = el.textContent.trim();
            if (!t || t.length > 200 || el.closest(CONTROL) || !visible(el)) return;
            for (var i = 0; i < list.length; i++) if (list[i].el.contains(el)) return;
            add(el, false);
            words++;
        });
        list.sort(function (a, b) { return a.el === b.el ? 0 : a.el.compareDocumentPosition(b.el) & 4 ? -1 : 1; });
        list.forEach(function (p) { p.key = keyOf(p.el); });
        Ed.parts = list;
        Ed.partsAt = now;
        return list;
    }
    function keyOf(el) {
        var n = el.getAttribute('data-part');
        if (n && NAME.test(n) && findAll(partSel(n)).length === 1) return 'p:' + n;
        return 's:' + pathTo(el);
    }
    function byKey(key) {
        if (typeof key !== 'string' || key.length > 320) return null;
        if (key.indexOf('p:') === 0) return NAME.test(key.slice(2)) ? document.querySelector(partSel(key.slice(2))) : null;
        if (key.indexOf('s:') === 0 && selOk(key.slice(2))) { try { return document.querySelector(key.slice(2)); } catch (e) { return null; } }
        return null;
    }
    function ownWords(el) {
        var t = '';
        Array.from(el.childNodes).forEach(function (n) { if (n.nodeType === 3) t += n.textContent; });
        t = t.replace(/\s+/g, ' ').trim();
        return t ? '\u201c' + t.slice(0, 32) + '\u201d' : '';
    }
    function labelOf(el) {
        var n = el.getAttribute('data-part'), d = Ed.decl;
        if (n && NAME.test(n)) return (d.parts[n] && d.parts[n].label) || n;
        var w = ownWords(el);
        if (w) return w;
        var p = paramOf(el);
        if (p) return p + ' control';
        var tag = el.tagName.toLowerCase();
        if (/^(svg|g|canvas)$/.test(tag)) return 'drawing';
        if (/^(img|picture)$/.test(tag)) return 'picture';
        var cls = (el.getAttribute('class') || '').trim().split(/\s+/).filter(Boolean).slice(0, 2).join(' ');
        return cls || el.id || tag;
    }
    function partOf(el) {
        var ps = parts();
        for (var i = 0; i < ps.length; i++) if (ps[i].el === el) return ps[i];
        return null;
    }
    function holdsParts(el) { return parts().some(function (p) { return p.el !== el && el.contains(p.el); }); }
    // Of every part under the pointer, the smallest; inside an entered part, the element itself.
    function pick(x, y) {
        var stack = (document.elementsFromPoint ? document.elementsFromPoint(x, y) : []).filter(function (el) { return !ours(el); }).slice(0, 40);
        if (Ed.scope) {
            var inner = stack.filter(function (el) { return el !== Ed.scope && Ed.scope.contains(el); })[0];
            return inner || null;
        }
        var best = null, bestArea = Infinity;
        parts().forEach(function (p) {
            if (!stack.some(function (el) { return p.el === el || p.el.contains(el); })) return;
            var r = rectOf(p.el);
            if (r.w * r.h < bestArea) { best = p.el; bestArea = r.w * r.h; }
        });
        return best;
    }
    function outermost(els) { return els.filter(function (el) { return !els.some(function (o) { return o !== el && o.contains(el); }); }); }
    function unionOf(els) {
        var u = null;
        els.forEach(function (el) { var r = rectOf(el); u = u ? { x: Math.min(u.x, r.x), y: Math.min(u.y, r.y), r: Math.max(u.r, r.r), b: Math.max(u.b, r.b) } : { x: r.x, y: r.y, r: r.r, b: r.b }; });
        if (u) { u.w = u.r - u.x; u.h = u.b - u.y; }
        return u;
    }
    // Something the plug-in draws itself with no box of its own cannot be moved here.
    function hasBox(el) {
        var cs = G.getComputedStyle(el), r = rectOf(el);
        if (el.textContent.trim() && cs.color !== 'rgba(0, 0, 0, 0)' && cs.visibility !== 'hidden') return true;
        if ((cs.backgroundColor && cs.backgroundColor !== 'rgba(0, 0, 0, 0)' && cs.backgroundColor !== 'transparent') || (cs.backgroundImage && cs.backgroundImage !== 'none')) return true;
        if (/^(IMG|SVG|CANVAS|VIDEO)$/i.test(el.tagName) || el.querySelector('img,svg,canvas,video')) return true;
        return !el.firstElementChild && !el.textContent.trim() && r.w >= 8 && r.h >= 8;
    }
    // Words the plug-in paints itself: text with no box of its own (see-through, over its drawing).
    function isPainted(el) { return !!el.textContent.trim() && !hasBox(el); }
    // The name a person knows a part by: its declared label or name, else its own words.
    function nameOf(el) {
        var n = el.getAttribute('data-part'), d = Ed.decl;
        if (n && NAME.test(n)) return (d.parts[n] && d.parts[n].label) || n;
        return cleanText(el.textContent, 60) || labelOf(el).slice(0, 60);
    }
    function itemFor(key) {
        var e = L.edits;
        if (key.indexOf('p:') === 0) return e.parts[key.slice(2)] || {};
        return e.items[key.slice(2)] || {};
    }
    function preview(el, key, dx, dy) {
        var it = itemFor(key);
        el.style.setProperty('translate', 'calc(' + (it.x || 0) + 'vw + ' + dx + 'px) calc(' + (it.y || 0) + 'vh + ' + dy + 'px)', 'important');
        Ed.previews.add(el);
    }
    function clearPreviews() {
        Ed.previews.forEach(function (el) { el.style.removeProperty('translate'); });
        Ed.previews.clear();
        clearTimeout(Ed.previewT);
    }
    function selKeys() { return Ed.sel.map(keyOf); }

    // ----- describing
    var hex2 = function (n) { return ('0' + Math.max(0, Math.min(255, Math.round(n))).toString(16)).slice(-2); };
    function toHex(v) {
        var m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:[,\s/]+([\d.]+%?))?\s*\)$/.exec(String(v || '').trim());
        if (!m) return colour(String(v || '').trim());
        var a = m[4] === undefined ? 1 : m[4].slice(-1) === '%' ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
        return '#' + hex2(+m[1]) + hex2(+m[2]) + hex2(+m[3]) + (a < 1 ? hex2(a * 255) : '');
    }
    function textKindOf(el) {
        var t = el.textContent.trim();
        if (!t || el.firstElementChild) return '';
        if (Ed.pnames.some(function (n) { return n.toLowerCase() === t.toLowerCase(); })) return 'param';
        if (L.over.has(el) || Ed.statics[pathTo(el)] === t || Object.keys(Ed.statics).some(function (k) { return Ed.statics[k] === L.orig.get(el); })) return 'text';
        return Ed.statics[pathTo(el)] !== undefined ? 'text' : '';
    }
    function textHolder(el) { return el.querySelector('[data-text]') || (el.firstElementChild ? null : el); }
    function propsOf(el) {
        var name = el.getAttribute('data-part'), kind = el.getAttribute('data-kind') || '';
        var d = Ed.decl, out = [], seen = {};
        var declared = {};
        if (kind && d.kinds[kind]) Object.keys(d.kinds[kind].props).forEach(function (k) { declared[k] = d.kinds[kind].props[k]; });
        if (name && d.parts[name]) Object.keys(d.parts[name].props).forEach(function (k) { declared[k] = d.parts[name].props[k]; });
        var cs = G.getComputedStyle(el);
        var names = Object.keys(declared);
        for (var i = 0; i < el.style.length; i++) if (el.style[i].indexOf('--part-') === 0) names.push(el.style[i].slice(7));
        Array.from(document.styleSheets).forEach(function (sheet) {
            if (sheet.ownerNode && sheet.ownerNode.id === STYLE_ID) return;
            var rules; try { rules = sheet.cssRules; } catch (e) { return; }
            Array.from(rules || []).forEach(function (r) {
                if (!r.style || !r.selectorText) return;
                var hit = false; try { hit = el.matches(r.selectorText); } catch (e) { hit = false; }
                if (!hit) return;
                for (var j = 0; j < r.style.length; j++) if (r.style[j].indexOf('--part-') === 0) names.push(r.style[j].slice(7));
            });
        });
        names.forEach(function (k) {
            if (seen[k] || out.length >= 24 || !WORD.test(k)) return;
            seen[k] = true;
            var dec = declared[k] || {};
            if (dec.type === 'text') return;
            var value = cs.getPropertyValue('--part-' + k).trim();
            var type = dec.type || (colour(toHex(value)) ? 'color' : NUM_UNIT.test(value) ? 'number' : 'choice');
            if (type === 'color') value = toHex(value) || value;
            Object.keys(FONTS).forEach(function (f) { if (value === FONTS[f].family) { type = 'font'; value = 'font:' + f; } });
            out.push({ name: k, label: dec.label || k, type: type, value: value.slice(0, 64), min: dec.min, max: dec.max, step: dec.step, unit: dec.unit || '', options: dec.options || [] });
        });
        return out;
    }
    function describeOne(el) {
        var r = rectOf(el), cs = G.getComputedStyle(el), name = el.getAttribute('data-part') || '', kind = el.getAttribute('data-kind') || '';
        var holder = textHolder(el);
        var text = holder ? holder.textContent.trim().slice(0, 60) : '';
        var tk = holder ? textKindOf(holder) : '';
        var sc = cs.scale && cs.scale !== 'none' ? parseFloat(cs.scale) : 1;
        var ro = cs.rotate && cs.rotate !== 'none' ? parseFloat(cs.rotate) : 0;
        return {
            key: keyOf(el), name: NAME.test(name) ? name : '', kind: KIND.test(kind) ? kind : '', kindLabel: kind && Ed.decl.kinds[kind] ? Ed.decl.kinds[kind].label : '',
            param: paramOf(el), label: labelOf(el).slice(0, 40), leaf: !el.firstElementChild, inner: !!Ed.scope, text: text, textKind: tk, textEditable: !!tk,
            box: { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) }, vw: G.innerWidth, vh: G.innerHeight,
            computed: { color: toHex(cs.color), bg: toHex(cs.backgroundColor), fill: toHex(cs.fill), stroke: toHex(cs.stroke), opacity: +cs.opacity,
                fs: parseFloat(cs.fontSize) || 0, fw: parseInt(cs.fontWeight, 10) || 400, fi: cs.fontStyle === 'italic', ls: (parseFloat(cs.letterSpacing) || 0) / (parseFloat(cs.fontSize) || 16),
                scale: isFinite(sc) ? sc : 1, rotate: isFinite(ro) ? ro : 0, hidden: !!itemFor(keyOf(el)).hide },
            painted: isPainted(el), props: name ? propsOf(el) : [],
        };
    }
    function describe() {
        var scope = Ed.scope ? keyOf(Ed.scope) : '';
        if (!Ed.sel.length) post({ type: 'edit-none', scope: scope });
        else post({ type: 'edit-selected', scope: scope, items: Ed.sel.slice(0, 50).map(describeOne) });
    }
    function layers() {
        var items = parts().slice(0, 200).map(function (p) {
            var depth = 0;
            parts().forEach(function (o) { if (o.el !== p.el && o.el.contains(p.el)) depth++; });
            return { key: p.key, label: labelOf(p.el).slice(0, 40), depth: Math.min(8, depth), named: p.named, param: paramOf(p.el), kind: p.el.getAttribute('data-kind') || '' };
        });
        var labels = {};
        Object.keys(L.edits.items).forEach(function (sel) { var el = findAll(sel)[0]; if (el) labels['s:' + sel] = labelOf(el).slice(0, 40); });
        post({ type: 'edit-layers', items: items, decl: Ed.decl, labels: labels });
    }
    function vars() {
        var out = [], seen = {};
        var probe = document.createElement('i');
        Array.from(document.styleSheets).forEach(function (sheet) {
            if (sheet.ownerNode && sheet.ownerNode.id === STYLE_ID) return;
            var rules; try { rules = sheet.cssRules; } catch (e) { return; }
            Array.from(rules || []).forEach(function (r) {
                if (!r.style || !/^\s*(:root|html)\s*$/.test(r.selectorText || '')) return;
                for (var i = 0; i < r.style.length && out.length < 40; i++) {
                    var k = r.style[i];
                    if (!VAR.test(k) || k.indexOf('--part-') === 0 || seen[k]) continue;
                    seen[k] = true;
                    var v = G.getComputedStyle(document.documentElement).getPropertyValue(k).trim();
                    probe.style.color = '';
                    probe.style.color = v;
                    if (!probe.style.color) continue;
                    document.body.appendChild(probe);
                    var hex = toHex(G.getComputedStyle(probe).color);
                    probe.remove();
                    if (hex) out.push({ name: k, value: hex, label: (Ed.decl.vars[k] && Ed.decl.vars[k].label) || '' });
                }
            });
        });
        post({ type: 'edit-vars', vars: out });
    }
    function partsAnswer(sels) {
        var names = [], kinds = [], found = {};
        findAll('[data-part]').forEach(function (el) { var n = el.getAttribute('data-part'); if (NAME.test(n) && names.indexOf(n) < 0 && names.length < 400) names.push(n); });
        findAll('[data-kind]').forEach(function (el) { var k = el.getAttribute('data-kind'); if (KIND.test(k) && kinds.indexOf(k) < 0 && kinds.length < 400) kinds.push(k); });
        (Array.isArray(sels) ? sels.slice(0, 200) : []).forEach(function (s) { if (selOk(s)) found[s] = findAll(s).length > 0; });
        post({ type: 'edit-parts', names: names, kinds: kinds, sels: found });
    }

    // ----- the overlay
    function box(r, style) {
        var d = document.createElement('div');
        d.style.cssText = 'position:fixed;box-sizing:border-box;pointer-events:none;left:' + r.x + 'px;top:' + r.y + 'px;width:' + r.w + 'px;height:' + r.h + 'px;' + style;
        Ed.overlay.appendChild(d);
        return d;
    }
    function handles() {
        if (Ed.sel.length !== 1 || Ed.locked || isPainted(Ed.sel[0])) return [];
        var r = rectOf(Ed.sel[0]), out = [];
        [[0, 0], [0.5, 0], [1, 0], [1, 0.5], [1, 1], [0.5, 1], [0, 1], [0, 0.5]].forEach(function (f) {
            out.push({ fx: f[0], fy: f[1], x: r.x + f[0] * r.w - 5, y: r.y + f[1] * r.h - 5, w: 10, h: 10 });
        });
        return out;
    }
    function draw() {
        if (!Ed) return;
        var a = Ed.accent, o = Ed.overlay;
        while (o.firstChild) o.removeChild(o.firstChild);
        if (o.parentNode !== document.documentElement) document.documentElement.insertBefore(o, document.getElementById(STYLE_ID));
        Ed.sel = Ed.sel.map(function (el, i) { return el.isConnected ? el : byKey(Ed.selKeys[i]); }).filter(Boolean);
        if (Ed.hover && Ed.hover.isConnected && Ed.sel.indexOf(Ed.hover) < 0) box(rectOf(Ed.hover), 'border:1px solid ' + a + ';opacity:.6');
        if (Ed.scope && Ed.scope.isConnected) box(rectOf(Ed.scope), 'border:1px dotted ' + a);
        Ed.sel.forEach(function (el) { box(rectOf(el), 'border:2px ' + (isPainted(el) ? 'dashed ' : 'solid ') + a); });
        if (Ed.sel.length === 1) {
            var r = rectOf(Ed.sel[0]);
            var tag = box({ x: r.x, y: Math.max(0, r.y - 18), w: 'auto', h: 16 }, 'width:auto;padding:0 5px;font:11px/16px system-ui,sans-serif;color:#fff;background:' + a + ';border-radius:3px');
            tag.textContent = labelOf(Ed.sel[0]).slice(0, 40);
        }
        handles().forEach(function (hd) { box(hd, 'background:#fff;border:2px solid ' + a + ';border-radius:2px'); });
        if (Ed.box) box(Ed.box, 'border:1px dashed ' + a + ';background:' + a + '22');
        drawGuides(Ed.guides || []);
    }
    function drawGuides(guides) {
        var gl = Ed.guideLayer;
        if (gl.parentNode !== document.documentElement) document.documentElement.insertBefore(gl, document.getElementById(STYLE_ID));
        var text = JSON.stringify(guides);
        if (text === Ed.guidesDrawn) return;
        Ed.guidesDrawn = text;
        while (gl.firstChild) gl.removeChild(gl.firstChild);
        guides.forEach(function (g) {
            var d = document.createElement('div');
            d.style.cssText = 'position:fixed;pointer-events:none;background:' + Ed.accent + ';' + (g.v ? 'left:' + g.at + 'px;top:0;width:1px;height:100vh' : 'top:' + g.at + 'px;left:0;height:1px;width:100vw');
            gl.appendChild(d);
        });
    }
    function select(els, quietly) {
        Ed.sel = els.filter(Boolean).slice(0, 400);
        Ed.selKeys = Ed.sel.map(keyOf);
        draw();
        if (!quietly) describe();
    }

    // ----- pointer
    function onDown(ev) {
        if (ev.button !== 0) return;
        if (Ed.typing) { if (ev.target === Ed.typing.el || Ed.typing.el.contains(ev.target)) return; keepText(); }
        var x = ev.clientX, y = ev.clientY;
        var hd = handles().filter(function (h) { return x >= h.x && x <= h.x + h.w && y >= h.y && y <= h.y + h.h; })[0];
        Ed.press = { x: x, y: y, shift: ev.shiftKey, moved: false, handle: hd || null, hit: null };
        if (hd) { Ed.press.kind = 'resize'; Ed.press.rect = rectOf(Ed.sel[0]); return; }
        var hit = pick(x, y);
        Ed.press.hit = hit;
        var inSel = !ev.shiftKey && !Ed.locked && Ed.sel.some(function (el) { var r = rectOf(el); return x >= r.x && x <= r.r && y >= r.y && y <= r.b; });
        if (inSel) { Ed.press.kind = 'move'; return; }
        if (!hit || (!Ed.scope && holdsParts(hit))) { Ed.press.kind = 'box'; return; }
        if (ev.shiftKey) {
            var i = Ed.sel.indexOf(hit);
            select(i >= 0 ? Ed.sel.filter(function (el) { return el !== hit; }) : Ed.sel.concat([hit]));
            Ed.press.kind = 'none';
            return;
        }
        select([hit]);
        Ed.press.kind = Ed.locked ? 'none' : 'move';
        Ed.press.picked = true;
    }
    function startMove() {
        var p = Ed.press, els = outermost(Ed.sel);
        if (!els.some(hasBox)) {
            p.kind = 'none';
            if (!p.unseen && els.length) { p.unseen = true; post({ type: 'edit-unseen', words: els.every(isPainted), name: nameOf(els[0]) }); }
            return false;
        }
        p.els = els;
        p.keys = els.map(keyOf);
        p.start = unionOf(els);
        // Lines to snap to: the other parts' edges and centres, and the screen's centre.
        var xs = [G.innerWidth / 2], ys = [G.innerHeight / 2];
        parts().forEach(function (q) {
            if (els.some(function (el) { return el === q.el || el.contains(q.el) || q.el.contains(el); })) return;
            var r = rectOf(q.el);
            xs.push(r.x, r.x + r.w / 2, r.r);
            ys.push(r.y, r.y + r.h / 2, r.b);
        });
        p.xs = xs; p.ys = ys;
        return true;
    }
    function snap(lines, edges) {
        var best = null;
        lines.forEach(function (l) { edges.forEach(function (e) { var d = l - e; if (Math.abs(d) <= 5 && (!best || Math.abs(d) < Math.abs(best.d))) best = { d: d, at: l }; }); });
        return best;
    }
    // Cut a move so that the box stays inside the screen (a box larger than the screen keeps its top left inside).
    function keepInside(u, dx, dy) {
        var vw = G.innerWidth, vh = G.innerHeight;
        var hiX = u.w <= vw ? vw - u.r : vw - u.x, hiY = u.h <= vh ? vh - u.b : vh - u.y;
        return [Math.min(Math.max(0, hiX), Math.max(Math.min(0, -u.x), dx)), Math.min(Math.max(0, hiY), Math.max(Math.min(0, -u.y), dy))];
    }
    function onMove(ev) {
        var x = ev.clientX, y = ev.clientY, p = Ed.press;
        if (!p) {
            var h = pick(x, y);
            if (h !== Ed.hover) { Ed.hover = h; post({ type: 'edit-hover', key: h ? keyOf(h) : '' }); draw(); }
            return;
        }
        var dx = x - p.x, dy = y - p.y;
        if (!p.moved && Math.abs(dx) < 3 && Math.abs(dy) < 3) return;
        if (!p.moved) {
            p.moved = true;
            if (p.kind === 'move' && !startMove()) return;
        }
        if (p.kind === 'move') {
            var u = p.start, guides = [];
            if (!ev.altKey) {
                var sx = snap(p.xs, [u.x + dx, u.x + u.w / 2 + dx, u.r + dx]);
                var sy = snap(p.ys, [u.y + dy, u.y + u.h / 2 + dy, u.b + dy]);
                if (sx) { dx += sx.d; guides.push({ v: true, at: sx.at }); }
                if (sy) { dy += sy.d; guides.push({ v: false, at: sy.at }); }
            }
            p.dx = dx; p.dy = dy;
            p.els.forEach(function (el, i) { preview(el, p.keys[i], dx, dy); });
            // The drawn boxes follow as one; only the guides are drawn again.
            if (!p.drawn) { Ed.hover = null; draw(); p.drawn = true; }
            Ed.overlay.style.translate = dx + 'px ' + dy + 'px';
            drawGuides(guides);
        } else if (p.kind === 'resize') {
            p.dx = dx; p.dy = dy;
            var rz = resizeOf(p);
            var el = Ed.sel[0];
            preview(el, keyOf(el), rz.mx, rz.my);
            el.style.setProperty('scale', rz.sx + ' ' + rz.sy, 'important');
            draw();
        } else if (p.kind === 'box') {
            Ed.box = { x: Math.min(p.x, x), y: Math.min(p.y, y), w: Math.abs(dx), h: Math.abs(dy) };
            draw();
        }
    }
    // The resize of a press on a handle: factors, the move that keeps the opposite edge, the preview scale.
    function resizeOf(p) {
        var r = p.rect, hd = p.handle, it = itemFor(keyOf(Ed.sel[0]));
        var s = it.s || 1, bx = (it.sx || 1), by = (it.sy || 1);
        var w = Math.max(4, r.w), hh = Math.max(4, r.h);
        var fx = hd.fx === 0.5 ? 1 : (w + (hd.fx === 1 ? p.dx : -p.dx)) / w;
        var fy = hd.fy === 0.5 ? 1 : (hh + (hd.fy === 1 ? p.dy : -p.dy)) / hh;
        fx = Math.max(4 / w, fx); fy = Math.max(4 / hh, fy);
        var uni = !!(Ed.shift && hd.fx !== 0.5 && hd.fy !== 0.5);
        if (uni) { var f = Math.abs(fx - 1) > Math.abs(fy - 1) ? fx : fy; fx = fy = f; }
        var lim = function (f, base) { return Math.min(4 / base, Math.max(0.2 / base, f)); };
        if (uni) { fx = fy = lim(fx, s); } else { fx = lim(fx, bx); fy = lim(fy, by); }
        var mx = (hd.fx === 1 ? 1 : hd.fx === 0 ? -1 : 0) * w * (fx - 1) / 2, my = (hd.fy === 1 ? 1 : hd.fy === 0 ? -1 : 0) * hh * (fy - 1) / 2;
        return { fx: fx, fy: fy, uni: uni, mx: mx, my: my, sx: s * bx * fx, sy: s * by * fy };
    }
    function onUp(ev) {
        var p = Ed.press;
        Ed.press = null;
        if (!p) return;
        Ed.overlay.style.translate = '';
        drawGuides([]);
        if (p.kind === 'move' && p.moved && p.els) {
            var d = keepInside(p.start, p.dx || 0, p.dy || 0);
            p.els.forEach(function (el, i) { preview(el, p.keys[i], d[0], d[1]); });
            Ed.guides = [];
            clearTimeout(Ed.previewT);
            Ed.previewT = setTimeout(clearPreviews, 700);
            if (Math.round(d[0]) || Math.round(d[1])) post({ type: 'edit-move', keys: p.keys, dx: Math.round(d[0]), dy: Math.round(d[1]), w: G.innerWidth, h: G.innerHeight });
        } else if (p.kind === 'move' && !p.moved && !p.picked && p.hit) {
            select([p.hit]);
        } else if (p.kind === 'resize' && p.moved) {
            var rz = resizeOf(p);
            clearTimeout(Ed.previewT);
            Ed.previewT = setTimeout(clearPreviews, 700);
            post({ type: 'edit-resize', keys: [keyOf(Ed.sel[0])], fx: Math.round(rz.fx * 1000) / 1000, fy: Math.round(rz.fy * 1000) / 1000, dx: Math.round(rz.mx), dy: Math.round(rz.my), w: G.innerWidth, h: G.innerHeight, uni: rz.uni });
        } else if (p.kind === 'box') {
            if (p.moved && Ed.box) {
                var b = Ed.box, at = parts().filter(function (q) {
                    if (Ed.scope ? !Ed.scope.contains(q.el) : false) return false;
                    var r = rectOf(q.el);
                    return r.x < b.x + b.w && r.r > b.x && r.y < b.y + b.h && r.b > b.y && !holdsParts(q.el);
                }).map(function (q) { return q.el; });
                select(p.shift ? Ed.sel.concat(at.filter(function (el) { return Ed.sel.indexOf(el) < 0; })) : at);
            } else if (p.hit) select(p.shift ? Ed.sel.concat([p.hit]) : [p.hit]);
            else if (!p.shift) select([]);
            Ed.box = null;
            draw();
        }
        draw();
    }

    // ----- text in place
    function pnameOf(t) { t = t.trim().toLowerCase(); return Ed.pnames.filter(function (n) { return n.toLowerCase() === t; })[0] || ''; }
    function onDbl(ev) {
        var x = ev.clientX, y = ev.clientY;
        var stack = (document.elementsFromPoint ? document.elementsFromPoint(x, y) : []).filter(function (el) { return !ours(el); });
        var leaf = stack.filter(function (el) { return !el.firstElementChild && el.textContent.trim() && !SKIP[el.tagName]; })[0];
        var hit = pick(x, y);
        if (leaf && (!Ed.scope || Ed.scope.contains(leaf))) {
            var kind = textKindOf(leaf);
            if (kind) { if (!Ed.locked) startText(leaf, kind); return; }
            if (!leaf.closest(CONTROL) || !hit || !hit.firstElementChild) { hint('This text follows the plugin\'s controls. Change the control instead.', leaf); return; }
        }
        if (hit && hit.firstElementChild) { Ed.scope = hit; select([]); }
    }
    function hint(text, el) {
        var r = rectOf(el);
        var d = box({ x: r.x, y: r.b + 4, w: 'auto', h: 'auto' }, 'width:auto;height:auto;max-width:260px;padding:4px 8px;font:12px system-ui,sans-serif;color:#fff;background:#222;border-radius:4px');
        d.textContent = text;
        Ed.hintT = setTimeout(draw, 2600);
    }
    function startText(el, kind) {
        Ed.typing = { el: el, kind: kind, was: el.textContent };
        el.setAttribute('contenteditable', 'plaintext-only');
        if (el.contentEditable !== 'plaintext-only') el.setAttribute('contenteditable', 'true');
        el.focus();
        try { var range = document.createRange(); range.selectNodeContents(el); var s = G.getSelection(); s.removeAllRanges(); s.addRange(range); } catch (e) { /* no selection */ }
    }
    function endText() {
        var t = Ed.typing;
        Ed.typing = null;
        t.el.removeAttribute('contenteditable');
        quiet();
        return t;
    }
    function renameAll(from, to) {
        var f = from.trim().toLowerCase();
        // A renamed control's name is a control's name from now on.
        Ed.pnames = Ed.pnames.map(function (n) { return n.toLowerCase() === f ? to : n; });
        findAll('body *').forEach(function (el) { if (!el.firstElementChild && !ours(el) && el.textContent.trim().toLowerCase() === f) el.textContent = to; });
        quiet();
    }
    function keepText() {
        var t = endText(), el = t.el;
        var now = cleanText(el.textContent, 60);
        if (!now || now === t.was.trim()) { el.textContent = t.was; quiet(); return; }
        if (t.kind === 'param') {
            var from = pnameOf(t.was) || t.was.trim();
            renameAll(from, now);
            post({ type: 'edit-rename', from: from.slice(0, 60), to: now, key: keyOf(el) });
            return;
        }
        var part = el.closest('[data-part]');
        var key = part && textHolder(part) === el ? keyOf(part) : 's:' + pathTo(el);
        el.textContent = now;
        quiet();
        var own = L.orig.has(el) ? L.orig.get(el).trim() : t.was.trim();
        post({ type: 'edit-set', changes: [{ key: key, props: { text: now === own ? '' : now } }] });
    }
    function dropText() { var t = endText(); t.el.textContent = t.was; quiet(); }

    // ----- keys
    function onKey(ev) {
        var k = ev.key, mod = ev.ctrlKey || ev.metaKey;
        if (Ed.typing) {
            if (k === 'Enter') { ev.preventDefault(); keepText(); } else if (k === 'Escape') { ev.preventDefault(); dropText(); }
            return;
        }
        ev.preventDefault();
        if (k === 'Escape') {
            if (Ed.scope) { var s = Ed.scope; Ed.scope = null; select([s]); } else if (Ed.sel.length) select([]); else post({ type: 'edit-escape' });
            return;
        }
        if (Ed.locked) return;
        var low = String(k).toLowerCase();
        if (mod && low === 'z') { post({ type: ev.shiftKey ? 'edit-redo' : 'edit-undo' }); return; }
        if (mod && low === 'y') { post({ type: 'edit-redo' }); return; }
        if ((k === 'Delete' || k === 'Backspace') && Ed.sel.length) { post({ type: 'edit-set', changes: selKeys().map(function (key) { return { key: key, props: { hide: true } }; }) }); return; }
        var step = ev.shiftKey ? 10 : 1;
        var dir = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[k];
        if (dir && Ed.sel.length) {
            var els = outermost(Ed.sel);
            var d = keepInside(unionOf(els), dir[0], dir[1]);
            if (d[0] || d[1]) post({ type: 'edit-move', keys: els.map(keyOf), dx: d[0], dy: d[1], w: G.innerWidth, h: G.innerHeight });
        }
    }

    // While the editor is on, every input goes to it: the screen's own handlers never fire.
    var INPUTS = ['pointerdown', 'pointermove', 'pointerup', 'pointercancel', 'pointerout', 'mousedown', 'mousemove', 'mouseup', 'click', 'dblclick', 'auxclick',
        'touchstart', 'touchmove', 'touchend', 'wheel', 'contextmenu', 'dragstart', 'keydown', 'keyup', 'keypress', 'input', 'beforeinput'];
    function onInput(ev) {
        if (!Ed) return;
        var typingHere = Ed.typing && (ev.target === Ed.typing.el || Ed.typing.el.contains(ev.target));
        ev.stopImmediatePropagation();
        // A press still focuses the screen (its keys come here), nothing else of the input gets through.
        if (!typingHere || ev.type === 'keydown' && (ev.key === 'Enter' || ev.key === 'Escape')) { if (ev.cancelable && ev.type !== 'input' && ev.type !== 'mousedown' && ev.type !== 'pointerdown') ev.preventDefault(); }
        Ed.shift = ev.shiftKey;
        switch (ev.type) {
        case 'pointerdown': onDown(ev); if (Ed.press) Ed.press.id = ev.pointerId; break;
        case 'pointermove':
            // Released where the screen could not see it: the drag ends here.
            if (Ed.press && ev.buttons === 0) onUp(ev); else onMove(ev);
            break;
        case 'pointerout':
            // Out of the screen while dragging: the move ends at the edge.
            if (Ed.press && !ev.relatedTarget) onUp(ev);
            break;
        case 'pointerup': case 'pointercancel': onUp(ev); break;
        case 'dblclick': onDbl(ev); break;
        case 'keydown': onKey(ev); break;
        default: break;
        }
    }
    function makeEditor(opts) {
        if (Ed) return Ed;
        var o = isObj(opts) ? opts : {};
        Ed = {
            sel: [], selKeys: [], hover: null, scope: null, press: null, box: null, guides: [], typing: null, previews: new Set(), previewT: 0,
            locked: !!o.locked, accent: colour(o.accent) || '#3b82f6', statics: isObj(o.statics) ? o.statics : {},
            pnames: Array.isArray(o.pnames) ? o.pnames.filter(function (n) { return typeof n === 'string' && n.length <= 60; }).slice(0, 400) : [],
            decl: declOf(), parts: null, partsAt: 0,
        };
        Ed.overlay = document.createElement('div');
        Ed.overlay.id = OVERLAY_ID;
        Ed.overlay.style.cssText = 'position:fixed;inset:0;pointer-events:none;z-index:2147483647';
        Ed.guideLayer = document.createElement('div');
        Ed.guideLayer.id = OVERLAY_ID + '-guides';
        Ed.guideLayer.style.cssText = Ed.overlay.style.cssText;
        Ed.guidesDrawn = '[]';
        document.documentElement.classList.add('orvek-editing');
        document.documentElement.style.setProperty('cursor', 'default', 'important');
        Ed.tick = setInterval(draw, 250);
        Ed.onResize = function () { Ed.parts = null; draw(); };
        G.addEventListener('resize', Ed.onResize);
        draw();
        post({ type: 'edit-ready' });
        Ed.varsT = [setTimeout(vars, 300), setTimeout(vars, 1500)];
        return Ed;
    }
    function stopEditor() {
        if (!Ed) return;
        if (Ed.typing) dropText();
        clearPreviews();
        clearInterval(Ed.tick);
        Ed.varsT.forEach(clearTimeout);
        G.removeEventListener('resize', Ed.onResize);
        Ed.overlay.remove();
        Ed.guideLayer.remove();
        document.documentElement.classList.remove('orvek-editing');
        document.documentElement.style.removeProperty('cursor');
        Ed = null;
    }
    function onPageMessage(ev) {
        if (ev.source !== G.parent) return;
        var m = ev.data;
        if (!isObj(m) || typeof m.type !== 'string' || m.type.indexOf('edit-') !== 0) return;
        if (m.type === 'edit-parts?') { partsAnswer(m.sels); return; }
        if (m.type === 'edit-on') { if (Ed) { post({ type: 'edit-ready' }); describe(); } else makeEditor(m); return; }
        if (m.type === 'edit-apply') { install(m.edits); if (Ed) { clearPreviews(); Ed.parts = null; draw(); describe(); } return; }
        if (!Ed) return;
        switch (m.type) {
        case 'edit-off': stopEditor(); break;
        case 'edit-select': select((Array.isArray(m.keys) ? m.keys.slice(0, 200) : []).map(byKey)); break;
        case 'edit-out': if (Ed.scope) { var s = Ed.scope; Ed.scope = null; select([s]); } break;
        case 'edit-retext': {
            var from = cleanText(m.from, 60), to = cleanText(m.to, 60);
            if (from && to) renameAll(from, to);
            break;
        }
        case 'edit-vars?': vars(); break;
        case 'edit-describe': describe(); break;
        case 'edit-layers?': Ed.parts = null; layers(); break;
        case 'edit-lock':
            Ed.locked = !!m.on;
            if (Ed.locked) { if (Ed.typing) dropText(); if (Ed.press && Ed.press.kind !== 'box') Ed.press = null; clearPreviews(); }
            draw();
            break;
        default: break;
        }
    }
    function arm() {
        if (armed || typeof document === 'undefined' || G.parent === G) return;
        armed = true;
        INPUTS.forEach(function (t) { G.addEventListener(t, onInput, { capture: true, passive: false }); });
        G.addEventListener('message', onPageMessage);
        post({ type: 'edit-armed' });
    }

    var api = {
        v: 2, sanitize: sanitize, css: css, isEmpty: isEmpty, propVal: propVal, selOk: selOk, pathTo: pathTo,
        staticTexts: staticTexts, cleanDecl: cleanDecl, cleanText: cleanText, install: install, arm: arm, makeEditor: makeEditor,
        ANIMS: ANIMS, KEYFRAMES: KEYFRAMES, FONTS: FONTS, CASES: CASES, ALIGNS: ALIGNS, TYPES: TYPES, NAME: NAME, KIND: KIND, PID: PID,
    };
    try { Object.defineProperty(G, 'OrvekEdit', { value: api, configurable: false, writable: false }); } catch (e) { /* already there */ }
})();
