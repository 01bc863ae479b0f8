// Identifiers, each rule written once.

// A release hash: 64 lower-case hexadecimal digits.
export const HASH = /^[0-9a-f]{64}$/;
export const isHash = (v) => typeof v === 'string' && HASH.test(v);

// A plug-in's public id on the service: 1 to 40 of A-Z a-z 0-9 "_" "-"; anything else is empty. The rule
// of the account's own plug-ins, the library's plug-in ids, sessions, bounces and notifications.
export const pubId = (v) => (typeof v === 'string' && /^[A-Za-z0-9_-]{1,40}$/.test(v) ? v : '');

// A catalogue entry's public id counts only as the program's own check takes it (4 to 40 of the same):
// the marketplace's entries and their stars. The program keeps presets under such an id too.
export const catalogueId = (v) => (typeof v === 'string' && /^[A-Za-z0-9_-]{4,40}$/.test(v) ? v : '');
