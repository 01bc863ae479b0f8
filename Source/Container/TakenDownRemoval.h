#pragma once

#include <juce_core/juce_core.h>

/** Deletes a taken-down plug-in from this computer: every library file of the sha and its release's
    rows in the package store. Answers the empty text on success, else "no such plugin" (not a sha),
    "Only a plugin that was taken down can be removed here" or "It is not on this computer any more".
    Message thread. */
juce::String removeTakenDownPlugin (const juce::String& sha);
