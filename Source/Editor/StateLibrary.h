#pragma once

#include <juce_core/juce_core.h>

/** The state's "library" list: first one item per intact, visible package file of the account
    library (in the library's order), then the kept marketplace releases whose sha is not listed
    yet. A taken-down release carries "takenDown": true. origins: {sha: origin} of the account
    store. Message thread. */
juce::var stateLibrary (const juce::var& origins);
