/*
 * Reads the wall clock until a positive fixed time is stored; from then on time moves when a test
 * sets it.
 */
#include "Account/AppClock.h"

#include <atomic>

namespace
{
std::atomic<juce::int64> fixedTime { 0 };
}

juce::int64 AppClock::now()
{
    const auto fixed = fixedTime.load();
    return fixed > 0 ? fixed : juce::Time::currentTimeMillis();
}

void AppClock::setForTests (juce::int64 ms) { fixedTime.store (ms > 0 ? ms : 0); }

void AppClock::advanceForTests (juce::int64 ms) { fixedTime.store (now() + ms); }
