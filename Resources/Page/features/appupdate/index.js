// The app-update notice and the required-update gate: nothing to register yet.
