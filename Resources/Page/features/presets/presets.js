// Presets of the playing plug-in: the page shell reads them again on each state and model.
import { renderPresetBar as following, presetsModel } from '../../services/presets.js';

export function presetsFromModel(m) { presetsModel(m); }
export function renderPresetBar() { following(); }
