// The bridge client: native calls with the window key, native events, and the keyed resource addresses.

// The page's root: the folder of index.html, or the one above "u/<version>/" for a screen update.
export function pageRoot(path = location.pathname) {
    const m = /^(.*\/)u\/[^/]+\/[^/]*$/.exec(path);
    return m ? m[1] : path.replace(/[^/]*$/, '');
}

export async function createBridge() {
    // The interop module may be what makes window.__JUCE__ (the page host's), or come after it.
    let interop = null;
    if (!window.__JUCE__) { try { interop = await import('../juce/index.js'); } catch { interop = null; } }
    const J = window.__JUCE__;
    if (!J) throw new Error('no page host: the interop module made no window.__JUCE__');
    const data = J.initialisationData || {};
    const given = Array.isArray(data.__kyt_key) ? data.__kyt_key[0] : undefined;
    const key = given === undefined || given === null ? '' : String(given);
    try { delete data.__kyt_key; } catch { /* a frozen object keeps it; the key is still only ours */ }
    if (!interop) interop = await import('../juce/index.js');
    const nativeFunction = interop.getNativeFunction || J.getNativeFunction;
    const made = new Map();
    const root = pageRoot();
    return {
        real: true,
        call(name, ...args) {
            const known = data.__juce__functions;
            if (Array.isArray(known) && !known.includes(name)) {
                const e = new Error('unknown native: ' + name);
                e.code = 'unknown_native';
                return Promise.reject(e);
            }
            let f = made.get(name);
            if (!f) { f = nativeFunction(name); made.set(name, f); }
            return Promise.resolve(f(key, ...args));
        },
        on(event, callback) { J.backend.addEventListener(event, callback); },
        async asset(path) {
            try {
                const r = await fetch(root + 'capasset/' + encodeURIComponent(key) + '/' + path);
                return r.ok ? await r.arrayBuffer() : null;
            } catch { return null; }
        },
        draftAssetUrl(name, version) {
            return root + 'draftasset/' + encodeURIComponent(key) + '/' + encodeURIComponent(name) + '?v=' + encodeURIComponent(version ?? '');
        },
    };
}
