// Presets asked for by a plug-in's own screen (to come).
export function onScreenPresets() {}
