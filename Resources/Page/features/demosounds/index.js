// Demo sounds and their tag rules: nothing to register yet.
