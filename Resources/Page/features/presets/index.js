// Presets of the playing plug-in: nothing to register yet.
