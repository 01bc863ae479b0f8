// Identifiers, each rule written once.

// A release hash: 64 lower-case hexadecimal digits.
export const HASH = /^[0-9a-f]{64}$/;
export const isHash = (v) => typeof v === 'string' && HASH.test(v);

// A plug-in's public id on the service: 1 to 40 of A-Z a-z 0-9 "_" "-"; anything else is empty.
export const pubId = (v) => (typeof v === 'string' && /^[A-Za-z0-9_-]{1,40}$/.test(v) ? v : '');

// A catalogue entry's public id counts only as the program's own check takes it (4 to 40 of the same).
export const catalogueId = (v) => (typeof v === 'string' && /^[A-Za-z0-9_-]{4,40}$/.test(v) ? v : '');
