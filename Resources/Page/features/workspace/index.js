// The build workspace: its view, its streams and what other features ask of it.
import { V } from '../../core/store.js';
import { registerView, onNative, onStream, provide, contribute } from '../../core/registry.js';
import { renderWorkspace, onBuild, onSync, openWorkspace, leaveSession } from './view.js';
import { onAgent, onAiActivity, onAiPreloaded, onDraftPublished } from './aiflow.js';
import { onAssetDrag, onAssets, renderDropTarget } from './assets.js';

registerView({ id: 'view-build', shows: () => V.tab === 'build' || V.tab === 'aiwait' || !!V.returnSession, repaints: () => V.tab === 'build', draw: () => renderWorkspace() });
onStream('build', onBuild);
onStream('agent', onAgent);
onStream('aiActivity', onAiActivity);
onNative('aiPreloaded', onAiPreloaded);
onNative('assetDrag', onAssetDrag);
onNative('assets', onAssets);
onNative('sync', onSync);
onNative('draftPublished', onDraftPublished);
provide('openWorkspace', (plugin, options) => openWorkspace(plugin, options));
provide('leaveSession', () => leaveSession());
contribute('shown', () => renderDropTarget());
