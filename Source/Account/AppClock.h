#pragma once

#include <juce_core/juce_core.h>

/** The one clock of the account core: milliseconds since 1970, the wall clock unless a test has set
    its own time, so that pauses of minutes are followed without waiting. Any thread. */
namespace AppClock
{
    /** The current time: the wall clock, or the time a test set. */
    juce::int64 now();

    /** Sets the clock to a fixed time (0: back to the wall clock). Tests only. */
    void setForTests (juce::int64 ms);

    /** Moves a fixed time on by ms (from the wall clock's now when none is set). Tests only. */
    void advanceForTests (juce::int64 ms);
}
