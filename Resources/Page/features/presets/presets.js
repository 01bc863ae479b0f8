// Presets of the playing plug-in (to come).
export function presetsFromModel() {}
export function renderPresetBar() {}
