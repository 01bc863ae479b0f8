// The preset control shared by the knob view and the screen frame (to come).
export function presetControl() { return null; }
