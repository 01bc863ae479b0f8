// The code view of a draft (to come).
export function renderCodeHead() {}
