// Presets of the playing plug-in: the page shell reads them again on each state and model, and other
// features ask whether one is known.
import { provide } from '../../core/registry.js';
import { presetKnown, presetsModel, renderPresetBar } from '../../services/presets.js';

provide('presetKnown', (id) => presetKnown(id));
provide('presetsFromModel', (m) => presetsModel(m));
provide('renderPresetBar', () => renderPresetBar());
