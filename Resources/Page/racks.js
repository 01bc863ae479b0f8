// Saved racks and the "racks" group (to come).
export function racksFromModel() {}
