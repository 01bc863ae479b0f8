// A plug-in's conversation kept by the service: nothing to register yet.
