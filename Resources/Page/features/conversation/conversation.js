// A plug-in's conversation kept by the service: reads, follow, epoch and delete (to come).
export function loadConversation() { return Promise.resolve(null); }
export function deleteConversation() { return Promise.resolve({ ok: false, error: 'not here yet' }); }
