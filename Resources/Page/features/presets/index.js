// Presets of the playing plug-in: what other features ask of them.
import { provide } from '../../core/registry.js';
import { presetKnown } from '../../services/presets.js';

provide('presetKnown', (id) => presetKnown(id));
