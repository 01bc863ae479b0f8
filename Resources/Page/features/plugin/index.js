// The plug-in view: its view and what other features ask of it.
import { $ } from '../../kit/dom.js';
import { state, subscribe, isInstrumentType } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { registerView, onNative, onStream, provide, contribute } from '../../core/registry.js';
import { renderPlugin, onScreenDrop, useHere } from './view.js';
import { screenParam, screenMeters, screenTransport, screenNotes, screenState, uiPost, mountedFrame } from './screen.js';
import { compat } from './layout.js';

registerView({
    id: 'view-plugin', shows: () => V.tab === 'plugin' || V.tab === 'build' || !$('#view-plugin').hidden,
    repaints: () => V.tab === 'plugin' && !!(state.missing || state.stopped), draw: () => renderPlugin(false),
});
onNative('screenDrop', onScreenDrop);
provide('useHere', (offer, old) => useHere(offer, old));
// What a plug-in's own screen hears of: parameters, meters, transport and held notes.
onStream('param', screenParam);
onStream('meters', screenMeters);
onStream('transport', screenTransport);
onStream('notes', screenNotes);
subscribe((which) => { if (which === 'state') setTimeout(screenState, 0); });
provide('screenPost', (msg) => uiPost(msg));
provide('screenFrame', () => mountedFrame());
// The parameter compatibility rule and the demo sounds' rules, for the finish sheet.
provide('paramsCompat', (before, after) => compat(before, after));
provide('demoRules', () => import('./demosounds.js').then((m) => ({ kindsFor: m.kindsFor, defaultDemo: m.defaultDemo, isInstrument: isInstrumentType })));
// The sound line under the plug-in (its player and the piano keys) loads once the page is ready.
contribute('booted', () => import('./soundline.js').then((m) => m.startSoundLine()));
