// The demo sounds: the test sounds effects play on and the note patterns of instruments, in the order
// people see them, and which one plays first for a plug-in from its tags.
import { isInstrumentType as isInstrument } from '../../core/store.js';

export const SOUNDS = [
    ['drums', 'drums'], ['kick', 'kick'], ['snare', 'snare'], ['hats', 'hats'], ['808', '808'], ['bass', 'bass'],
    ['pad', 'pad'], ['keys', 'keys'], ['vocal', 'vocal'], ['guitar', 'guitar'], ['full-mix', 'full mix'],
].map(([id, label]) => ({ id, label }));
export const PATTERNS = [['chords', 'chords'], ['bassline', 'bassline'], ['melody', 'melody'], ['arp', 'arp'], ['drum-pattern', 'drum pattern']]
    .map(([id, label]) => ({ id, label }));
export const DEMO_KINDS = [...SOUNDS, ...PATTERNS];

const SOUND_RULES = [
    ['808', '808 sub trap'], ['hats', 'hat hats hihat hihats cymbal cymbals'], ['kick', 'kick kicks bassdrum'],
    ['snare', 'snare snares clap claps'], ['drums', 'drum drums perc percussion transient transients beat beats groove'],
    ['bass', 'bass low-end lowend'], ['vocal', 'vocal vocals voice vox formant autotune deesser de-esser sibilance singer'],
    ['guitar', 'guitar guitars amp pedal fuzz pluck plucked'], ['keys', 'keys piano rhodes ep organ'],
    ['pad', 'pad pads reverb ambient ambience shimmer space atmosphere drone texture'],
];
const PATTERN_RULES = [
    ['drum-pattern', 'drum drums perc percussion kick snare hat hats beat beats drum-machine'], ['bassline', 'bass 808 sub low-end'],
    ['arp', 'arp arpeggio arpeggiator sequence sequencer pluck'], ['melody', 'lead leads melody solo flute whistle'],
    ['chords', 'pad pads chord chords keys piano strings organ poly'],
];
const FALLBACKS = {
    vocal: ['keys', 'full-mix'], guitar: ['keys', 'full-mix'], hats: ['drums', 'full-mix'], kick: ['drums', 'full-mix'], snare: ['drums', 'full-mix'],
    808: ['bass', 'full-mix'], bass: ['808', 'full-mix'], drums: ['full-mix'], keys: ['pad', 'full-mix'], pad: ['keys', 'full-mix'],
};

export const kindsFor = (type) => (isInstrument(type) ? PATTERNS : SOUNDS);

// {first, sounds}: the kinds of the type that are available (all when not given) and the first one
// to play by the tags: the first rule a tag (or a hyphen part of it) matches, then its fallbacks, then
// the base ("chords" for an instrument, "pad" for a keyed effect, else "full-mix").
export function defaultDemo(type, tags, keyed, available) {
    const kinds = kindsFor(type);
    const here = (id) => !Array.isArray(available) || available.includes(id);
    const sounds = kinds.filter((k) => here(k.id));
    const words = new Set();
    for (const t of Array.isArray(tags) ? tags : []) {
        if (typeof t !== 'string') continue;
        const w = t.toLowerCase();
        words.add(w);
        for (const part of w.split('-')) if (part) words.add(part);
    }
    const base = isInstrument(type) ? 'chords' : keyed ? 'pad' : 'full-mix';
    const rule = (isInstrument(type) ? PATTERN_RULES : SOUND_RULES).find(([, list]) => list.split(' ').some((x) => words.has(x)));
    const wanted = rule ? rule[0] : base;
    const first = [wanted, ...(isInstrument(type) ? [] : FALLBACKS[wanted] || []), base].find(here) || (sounds[0] && sounds[0].id) || base;
    return { first, sounds };
}
