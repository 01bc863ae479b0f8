// The standalone program's sound line and computer keyboard (to come).
export function startSoundLine() {}
export const soundLineKeep = (el) => !!(el && el.classList && el.classList.contains('soundline'));
