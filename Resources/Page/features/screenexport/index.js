// Sounds a plug-in screen exports and drags out: nothing to register yet.
