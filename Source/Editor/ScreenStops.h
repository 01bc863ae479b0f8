#pragma once

#include <juce_core/juce_core.h>

/** The plug-in screens the page watchdog switched off, process-wide: stopped (until the page asks to
    retry) and off for good (until the next window opens). Keys are package shas. Any thread. */
namespace ScreenStops
{
    /** At every new window: the keys off for good become merely stopped no more. */
    void newWindow();
    void markStopped (const juce::String& key);
    void markOffForGood (const juce::String& key);
    bool isStopped (const juce::String& key);
    bool isOffForGood (const juce::String& key);
    /** Unless the key is off for good, it is stopped no more. */
    void retry (const juce::String& key);
}
