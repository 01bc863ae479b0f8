#pragma once

#include <juce_core/juce_core.h>

/** Why nobody is signed in, for the page: empty while the sign-in record holds a token, else the
    reason of the last sign-out here ("refused", "removed" or empty). Message thread. */
juce::String signedOutReason();
