// The build workspace: its view, its build log stream and what other features ask of it.
import { V } from '../../core/nav.js';
import { registerView, onNative, onStream, provide } from '../../core/registry.js';
import { renderWorkspace, onBuild, onSync, openWorkspace, leaveSession } from './view.js';

registerView({ id: 'view-build', shows: () => V.tab === 'build' || V.tab === 'aiwait' || !!V.returnSession, repaints: () => V.tab === 'build', draw: () => renderWorkspace() });
onStream('build', onBuild);
onNative('sync', onSync);
provide('openWorkspace', (plugin, options) => openWorkspace(plugin, options));
provide('leaveSession', () => leaveSession());
