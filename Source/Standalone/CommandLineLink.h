#pragma once

#include <juce_core/juce_core.h>

/** "orvek:" links on a command line (the first start's or a later start's). Message thread. */
namespace CommandLineLink
{
    /** The first token of the command line's first 4096 characters that starts with "orvek:" (exact
        case) once one pair of enclosing quotes is removed; tokens split at space, LF, CR and TAB with
        double quotes keeping stretches together. Empty when there is none. */
    juce::String findLinkToken (const juce::String& commandLine);

    /** Hands a found link token to the container's incoming-link slot, which parses it and keeps an
        accepted link for the page. */
    void receive (const juce::String& token);
}
