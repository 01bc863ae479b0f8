#pragma once

#include <juce_core/juce_core.h>
#include <functional>

class ContainerProcessor;

/** The page's library commands, each taking the command's arguments (an array) and answering the
    value the page receives. Message thread. */
namespace LibraryCommands
{
    /** "loadLibrary"(sha): loads the library plug-in into the active slot; answers the loader's text,
        empty on success. */
    juce::var loadLibrary (ContainerProcessor& container, const juce::var& args);

    /** "cleanupLibrary": once per account (marked by Builds/.library-cleaned-1), takes the newest
        packages of open new-plug-in builds off the library list; answers how many it took off and
        calls pushState when that is more than 0. */
    juce::var cleanupLibrary (const juce::var& args, const std::function<void()>& pushState);
}
