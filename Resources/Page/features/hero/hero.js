// The welcome picture of an empty page (to come).
export function hero() { return null; }
