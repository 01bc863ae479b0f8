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
        var c = v.trim().toLowerCase();
        return HEX.test(c) ? c : '';
    }
    function round2(n) { return Math.round(n * 100) / 100; }
    function num(v, lo, hi) {
        if (typeof v !== 'number' || !isFinite(v)) return null;
        return round2(Math.min(hi, Math.max(lo, v)));
    }
    // Text with control characters, "<" and ">" removed, white space folded, at most n characters.
    function cleanText(v, n) {
        if (typeof v !== 'string') return '';
        return v.replace(/[\u0000-\u001f\u007f-\u009f<>]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, n);
    }
    function propVal(v) {
        if (typeof v === 'number') return isFinite(v) ? String(round2(Math.min(99999, Math.max(-99999, v)))) : '';
        if (typeof v !== 'string' || v.length > 32) return '';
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
        ['color', 'bg', 'fill', 'stroke'].forEach(function (k) { var c = colour(raw[k]); if (c) out[k] = c; });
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
        return Object.keys(values).map(function (k) { return '--part-' + k + ':' + valueCss(values[k]) + IMP; }).join(';');
    }
    function itemRules(sel, it) {
        var d = [], deep = [], rules = [];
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
            var it = e.parts[k];
            if (it.props) out.push(partSel(k) + '{' + valuesCss(it.props) + '}');
            out = out.concat(itemRules(partSel(k), it));
        });
        Object.keys(e.items).forEach(function (k) { out = out.concat(itemRules(k, e.items[k])); });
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

    var api = {
        v: 2, sanitize: sanitize, css: css, isEmpty: isEmpty, propVal: propVal, selOk: selOk, pathTo: pathTo,
        staticTexts: staticTexts, cleanDecl: cleanDecl, cleanText: cleanText,
        ANIMS: ANIMS, KEYFRAMES: KEYFRAMES, FONTS: FONTS, CASES: CASES, ALIGNS: ALIGNS, TYPES: TYPES, NAME: NAME, KIND: KIND, PID: PID,
    };
    api.install = function () {};
    api.arm = function () {};
    api.makeEditor = function () { return null; };
    try { Object.defineProperty(G, 'OrvekEdit', { value: api, configurable: false, writable: false }); } catch (e) { /* already there */ }
})();
