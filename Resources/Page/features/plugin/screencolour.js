// The colour a plug-in screen paints its page with, read from its html, and that colour as rgb for the
// window's paper (the native side reads only "#hex" and rgb()).

const SKIP = new Set(['transparent', 'inherit', 'initial', 'unset', 'none', 'var', 'currentcolor', 'revert', 'revert-layer']);
const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNC = /^(rgba?|hsla?)\(\s*[-+0-9.%\s,/a-z]*\)$/i;
// The colour words of CSS.
const WORDS = new Set('aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime limegreen linen magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen mediumslateblue mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin navajowhite navy oldlace olive olivedrab orange orangered orchid palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru pink plum powderblue purple rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue slateblue slategray slategrey snow springgreen steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke yellow yellowgreen'.split(' '));

// An accepted colour value, else ''.
export function colourValue(v) {
    const t = String(v || '').replace(/!important\s*$/i, '').trim();
    if (!t || SKIP.has(t.toLowerCase())) return '';
    if (HEX.test(t) || FUNC.test(t)) return t;
    return WORDS.has(t.toLowerCase()) ? t.toLowerCase() : '';
}

// The rules for html, body or :root in the first 200000 characters: their declarations in order.
function rootDeclarations(html) {
    const text = String(html || '').slice(0, 200000).replace(/\/\*[\s\S]*?\*\//g, ' ');
    const out = [];
    const styles = text.match(/<style\b[^>]*>[\s\S]*?(?:<\/style>|$)/gi) || [];
    for (const style of styles) {
        const css = style.replace(/^<style\b[^>]*>/i, '').replace(/<\/style>$/i, '');
        const rule = /([^{}]+)\{([^{}]*)\}/g;
        let m;
        while ((m = rule.exec(css))) {
            const selectors = m[1].split(',').map((s) => s.trim().toLowerCase());
            if (!selectors.some((s) => s === 'html' || s === 'body' || s === ':root' || s === 'html body')) continue;
            for (const decl of m[2].split(';')) {
                const at = decl.indexOf(':');
                if (at < 0) continue;
                out.push([decl.slice(0, at).trim().toLowerCase(), decl.slice(at + 1).trim()]);
            }
        }
    }
    return out;
}

// Resolves var(--x[, fallback]) through the custom properties, at most 4 steps.
function resolve(value, props, depth = 0) {
    const v = String(value || '').replace(/!important\s*$/i, '').trim();
    const m = /^var\(\s*(--[\w-]+)\s*(?:,\s*([\s\S]*))?\)$/.exec(v);
    if (!m) return v;
    if (depth >= 4) return '';
    const own = props.get(m[1]);
    if (own !== undefined) { const r = resolve(own, props, depth + 1); if (colourValue(r)) return r; }
    return m[2] !== undefined ? resolve(m[2], props, depth + 1) : '';
}

// The screen's background colour (the last accepted value of html, body or :root), else ''.
export function screenBg(html) {
    const decls = rootDeclarations(html);
    const props = new Map(decls.filter(([k]) => k.startsWith('--')));
    let found = '';
    for (const [k, v] of decls) {
        if (k !== 'background' && k !== 'background-color') continue;
        // A background shorthand: its colour is the part that reads as one.
        const clean = v.replace(/!important\s*$/i, '').replace(/url\([^)]*\)/gi, ' ');
        const parts = k === 'background' ? clean.match(/#[0-9a-f]+|(?:rgba?|hsla?)\([^)]*\)|var\([^()]*(?:\([^)]*\))?[^()]*\)|[a-z]+/gi) || [] : [clean];
        for (const part of parts) {
            const c = colourValue(resolve(part, props));
            if (c) found = c;
        }
    }
    return found;
}

// hsl(h, s%, l%[, a]) as [r, g, b, a], or null.
export function hslToRgb(text) {
    const m = /^hsla?\(\s*([-+0-9.]+)(deg|turn|rad)?\s*[, ]\s*([0-9.]+)%\s*[, ]\s*([0-9.]+)%\s*(?:[,/]\s*([0-9.]+)(%)?\s*)?\)$/i.exec(String(text).trim());
    if (!m) return null;
    let hue = Number(m[1]);
    if (m[2] === 'turn') hue *= 360; else if (m[2] === 'rad') hue *= 180 / Math.PI;
    hue = ((hue % 360) + 360) % 360;
    const s = Math.min(1, Number(m[3]) / 100), l = Math.min(1, Number(m[4]) / 100);
    const a = m[5] === undefined ? 1 : Math.min(1, Number(m[5]) / (m[6] ? 100 : 1));
    const k = (n) => (n + hue / 30) % 12;
    const f = (n) => l - s * Math.min(l, 1 - l) * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
    return [f(0), f(8), f(4)].map((x) => Math.round(x * 255)).concat([a]);
}

// The colour as "#rrggbb" or "rgb(r, g, b)" for the native side; '' when it cannot be read. Colour words
// go through the document's own reading of them.
export function paperOf(colour) {
    const c = colourValue(colour);
    if (!c) return '';
    if (HEX.test(c) || /^rgba?\(/i.test(c)) return c;
    const hsl = /^hsla?\(/i.test(c) ? hslToRgb(c) : null;
    if (hsl) return hsl[3] < 1 ? `rgba(${hsl[0]}, ${hsl[1]}, ${hsl[2]}, ${hsl[3]})` : `rgb(${hsl[0]}, ${hsl[1]}, ${hsl[2]})`;
    if (typeof document === 'undefined' || !document.body) return '';
    const probe = document.createElement('i');
    probe.style.color = c;
    if (!probe.style.color) return '';
    probe.hidden = true;
    document.body.appendChild(probe);
    const read = getComputedStyle(probe).color;
    probe.remove();
    return /^rgba?\(/.test(read) && !/,\s*0\)$/.test(read) ? read : '';
}
