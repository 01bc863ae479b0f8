// Presets asked for by a plug-in's own screen: nothing to register yet.
