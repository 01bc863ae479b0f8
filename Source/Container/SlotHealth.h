#pragma once

#include <juce_core/juce_core.h>

/** Why a slot's plug-in stopped or is held back: the number the page reads, with its word. */
namespace SlotHealth
{
    enum Code : int
    {
        fine = 0,
        slow = 1,      // ran past its time (the epoch deadline)
        crashed = 2,   // trapped
        invalid = 3,   // output not finite
        loud = 4,      // output far too loud
        dc = 5         // output stuck at a constant offset
    };
}

/** The page's word for a slot health code: "slow", "crashed", "invalid", "loud", "dc"; empty for fine
    and anything else. Any thread. */
juce::String healthWord (SlotHealth::Code code);
