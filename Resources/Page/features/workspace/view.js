// The build workspace (sessions, chat, publishing). This first cut keeps the names the rest of the
// page calls; the workspace itself comes with its own part.
import { state } from '../../core/store.js';
import { go } from '../../core/nav.js';

export function renderWorkspace() {}
export function onBuild() {}
export function onSync() {}
export function sessionsFromModel() {}
export function resumeSession(id) { go({ session: id, tab: 'build' }); }
export function sessionBusy() { return false; }
export function openWorkspace() { if (!state.plugin) return; }
export function onSessionChanged() {}
export function leaveSession() {}
