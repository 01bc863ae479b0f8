// Presets asked for by a plug-in's own screen, and the knob view's preset control.
import { provide } from '../../core/registry.js';
import { screenPresetMessage, screenGone, knobViewPresets } from './screenpresets.js';

provide('screenPresetMessage', (msg, post, frame, mounted) => screenPresetMessage(msg, post, frame, mounted));
window.addEventListener('orvek-screen-gone', () => screenGone());
provide('knobViewPresets', (view, where) => knobViewPresets(view, where));
