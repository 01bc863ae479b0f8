// What several features read the same way from the native state, worked out from plain data.

// A plug-in's kind: an instrument (a sampler is one) or an effect.
export const isInstrumentType = (t) => t === 'instrument' || t === 'sampler';
export const kindOf = (t) => (isInstrumentType(t) ? 'instrument' : 'effect');

// The rack as the page reads it: its slot count, the most slots, the chosen slot, its name, the saved
// rack it is, its slots. Anything malformed reads as one slot.
const EMPTY_RACK = Object.freeze({ count: 1, max: 4, sel: 0, name: '', saved: '', slots: [] });
export function rackOf(r) {
    if (!r || typeof r !== 'object' || !Array.isArray(r.slots)) return EMPTY_RACK;
    const n = (v, d) => (Number.isInteger(v) && v >= 0 ? v : d);
    return { count: n(r.count, r.slots.length), max: n(r.max, 0) || 4, sel: n(r.sel, 0), name: r.name, saved: typeof r.saved === 'string' ? r.saved : '', slots: r.slots };
}

// The kind a pick must be: a new rack slot takes an effect, else the window's own kind. The standalone
// program takes both, except for a new slot.
export const wantedKind = ({ addMode, instrument }) => (addMode ? 'effect' : instrument ? 'instrument' : 'effect');
export const fitsKind = (t, { appMode, addMode, instrument }) => (!!appMode && !addMode) || kindOf(t) === wantedKind({ addMode, instrument });
// Whether a window plays a plug-in of that kind (the standalone program takes both).
export const windowTakesKind = (t, { appMode, instrument }) => !!appMode || isInstrumentType(t) === !!instrument;
