#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The entry of the VST3 instrument and effect: what JUCE's VST3 client asks of each new instance.
    Main.cpp of this folder, built into each bundle, calls it with the bundle's kind. */
namespace PluginEntry
{
    /** A new container for the host (the caller owns it): made with (instrument, standalone) =
        (instrument, false), the editor maker installed, the plug-in start on its account core, the
        account's library lists asked for once per process while signed in, and waiting for the host's
        state. The lists and the start work run when the host first uses the plug-in, never while it
        only scans. Message thread. */
    juce::AudioProcessor* createPluginFilter (bool instrument);

    /** Whether this process has started the library lists. */
    bool libraryListsStarted();
}
