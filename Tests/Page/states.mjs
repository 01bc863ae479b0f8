// Recorded shapes of the native side's state, built the way the state event sends them.

const sha = (c) => c.repeat(64).slice(0, 64);

export const account = { signedIn: true, handle: 'mira', name: 'Mira', pending: false, tag: '0a1b2c3d4e5f', canSignIn: true };

export function param(slot, name, extra = {}) {
    return { slot, id: name.toLowerCase().replace(/\W+/g, '_'), name, unit: '', norm: 0.5, defNorm: 0.5, text: '50 %', ...extra };
}

export function plugin({ name = 'Tone Filter', type = 'effect', hasUi = false, params = null, layout = null, ...rest } = {}) {
    const ps = params || [
        param(0, 'Cutoff', { text: '1.2 kHz' }),
        param(1, 'Resonance', { text: '0.30' }),
        param(2, 'Drive', { text: '2.0 dB' }),
    ];
    return {
        id: 'tone.filter', name, author: 'orvek', version: '1.0.0', sha: sha('a'), hasUi, type, canEdit: false,
        manifest: { id: 'tone.filter', type, summary: 'A resonant filter with drive.', layout: layout || undefined },
        print: { sound: 's1', controls: 'c1' }, params: ps, ...rest,
    };
}

export function baseState(over = {}) {
    const p = over.plugin === undefined ? plugin() : over.plugin;
    return {
        plugin: p, safety: { nonFinite: 0, limited: 0, stops: 0 }, caps: null, presets: null, exports: null,
        rack: { count: 1, max: 4, sel: 0, name: '', saved: false, slots: [{ n: 0, name: p ? p.name : '', sha: p ? p.sha : '', bypass: false }] },
        instrument: false, dev: false, fresh: false, savedUi: '', session: null,
        library: [
            { sha: sha('a'), name: 'Tone Filter', author: 'orvek', version: '1.0.0', type: 'effect', id: 'tone.filter', tags: [], params: [] },
            { sha: sha('b'), name: 'Analog Poly', author: 'orvek', version: '1.0.0', type: 'instrument', id: 'analog.poly', tags: [], params: [] },
            { sha: sha('c'), name: 'Space Echo', author: 'lin', version: '2.1.0', type: 'effect', id: 'space.echo', tags: [], params: [] },
        ],
        status: { error: '', info: '', busy: false },
        settings: { profile: '', marketplace: 'http://127.0.0.1:9', recent: [], look: 'light', usage: true, errors: true },
        hostReaper: false, standalone: true, appHost: true, appMode: true, account, app: '0.4.1', bridge: 31,
        screen: { ui: '', embedded: '0.2.21', updates: false, safe: false },
        ...over,
    };
}

export const signedOut = () => baseState({
    plugin: null, library: [], fresh: true, session: null, caps: null, exports: null,
    account: { signedIn: false, handle: '', name: '', pending: false, tag: '', canSignIn: true },
    settings: { marketplace: 'http://127.0.0.1:9', look: 'light', usage: true, errors: true },
});

export const shaOf = sha;
