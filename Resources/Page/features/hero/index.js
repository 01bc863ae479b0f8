// The welcome picture of an empty page: nothing to register yet.
