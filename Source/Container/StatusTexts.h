#pragma once

#include <juce_core/juce_core.h>

/** Why nobody is signed in, for the page: empty while the sign-in record holds a token, else the
    reason of the last sign-out here ("refused", "removed" or empty). Message thread. */
juce::String signedOutReason();

/** The resident account's library folder of package files, "Plugins" in the account folder. With no
    resident account it lies where nothing can exist. Any thread. */
juce::File pluginsFolder();
