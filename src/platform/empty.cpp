// Keeps a platform part with no sources yet a valid library.
