// Release kinds and version numbers: the page's copy of the marketplace's numbering rule.

export const KINDS = ['first', 'look', 'sound', 'controls'];

export const KIND_WORDS = {
    first: 'First version.',
    look: 'New look. Sounds the same.',
    sound: 'The sound changed.',
    controls: 'Controls changed.',
};
const BREAKING_WORDS = 'Controls changed. Saved values and automation may sound different.';

const isPrint = (p) => !!p && typeof p === 'object' && typeof p.sound === 'string' && typeof p.controls === 'string';

export function kindWords(kind, breaking = false) {
    if (kind === 'controls' && breaking) return BREAKING_WORDS;
    return Object.prototype.hasOwnProperty.call(KIND_WORDS, kind) ? KIND_WORDS[kind] : '';
}

export function kindOf(prev, next) {
    if (!isPrint(prev)) return 'first';
    if (!isPrint(next)) return 'sound';
    if (prev.controls !== next.controls) return 'controls';
    if (prev.sound !== next.sound) return 'sound';
    return 'look';
}

export const isVersion = (value) => /^\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(String(value ?? ''));

export function nextVersion(prev, kind, breaking = true) {
    if (kind === 'first' || !isVersion(prev)) return '1.0.0';
    const [a, b, c] = String(prev).split('.').map(Number);
    if (kind === 'controls' && breaking) return `${a + 1}.0.0`;
    if (kind === 'controls' || kind === 'sound') return `${a}.${b + 1}.0`;
    return `${a}.${b}.${c + 1}`;
}
