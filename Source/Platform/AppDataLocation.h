#pragma once

#include <juce_core/juce_core.h>

namespace Platform
{
    /** The user's data home: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
        The folder may not exist yet. Any thread. */
    juce::File userDataHome();
}
