// Demo sounds and their tag rules (to come).
export const DEMO_KINDS = [];
