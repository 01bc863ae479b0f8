// The plug-in view: its view and what other features ask of it.
import { $ } from '../../kit/dom.js';
import { state } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { registerView, onNative, provide } from '../../core/registry.js';
import { renderPlugin, onScreenDrop, useHere } from './view.js';

registerView({
    id: 'view-plugin', shows: () => V.tab === 'plugin' || V.tab === 'build' || !$('#view-plugin').hidden,
    repaints: () => V.tab === 'plugin' && !!(state.missing || state.stopped), draw: () => renderPlugin(false),
});
onNative('screenDrop', onScreenDrop);
provide('useHere', (offer, old) => useHere(offer, old));
