// The AI flow: agent and activity events, per-draft state, follow and the own-AI sheet (to come).
export function startAiFlow() {}
export function onAgent() {}
export function onAiActivity() {}
export function onAiPreloaded() {}
export function drainQueued() {}
export function onDraftPublished() {}
