// Presets asked for by a plug-in's own screen, and the knob view's preset control. They are a lazy
// part, loaded once the page is ready: a knob view drawn before holds a hidden place for its control.
import { provide, contribute, lazyPart } from '../../core/registry.js';

const presets = lazyPart(() => import('./screenpresets.js'));

provide('screenPresetMessage', (msg, post, frame, mounted) => presets.run('screenPresetMessage', msg, post, frame, mounted));
window.addEventListener('orvek-screen-gone', () => presets.run('screenGone'));
provide('knobViewPresets', (view, where) => {
    if (presets.now) return presets.now.knobViewPresets(view, where);
    const place = document.createElement('div');
    place.hidden = true;
    presets.ready().then((m) => { if (place.isConnected) place.replaceWith(m.knobViewPresets(view, where)); });
    return place;
});
contribute('booted', () => presets.load());
