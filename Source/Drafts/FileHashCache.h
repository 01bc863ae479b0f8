#pragma once

#include <juce_core/juce_core.h>

/** The process-wide file-hash cache: SHA-256 texts of project and asset files keyed by full path,
    size, modification and change time and file number, so fingerprints and restores rehash only what
    changed. One lock guards the map; hashing runs outside it. Any thread. */

/** Lowercase hexadecimal SHA-256 of the file's bytes; empty for a symbolic link, a file above 16 MiB or
    one that cannot be read. A file changed less than 3 s ago (by either time) is hashed every time.
    Never fails. */
juce::String cachedFileHash (const juce::File& file);

/** cachedFileHash, or when that is empty "t" + size + ":" + modification time (ms). */
juce::String fileHashOrStamp (const juce::File& file);
