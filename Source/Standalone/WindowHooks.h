#pragma once

#include <juce_graphics/juce_graphics.h>
#include <functional>

/** The seven functions through which the audio engine, and through it the page, acts on the main
    window and the operating system. Made by the application, copied into the engine. Any member may be
    empty; callers then use the answer noted beside it. Message thread only. */
struct WindowHooks
{
    /** 0 not yet decided, 1 granted, 2 refused (empty: 1). */
    std::function<int()> micPermission;
    /** Asks the person; the answer arrives later (or at once) with true when granted. */
    std::function<void (std::function<void (bool)>)> askMicPermission;
    /** Opens the system's microphone settings. */
    std::function<void()> openMicSettings;
    /** Whether a device is the computer's own microphone or speakers (empty: false). */
    std::function<bool (const juce::String& deviceName, bool isInput)> isBuiltInDevice;
    /** The page's caption rectangles of the custom title strip, in page pixels. */
    std::function<void (const juce::Array<juce::Rectangle<int>>&)> setTitleAreas;
    /** "plain", "ours" or "full" (empty: "plain"). */
    std::function<juce::String()> titleBarMode;
    /** "close" or "leaveFull"; any other text does nothing. */
    std::function<void (const juce::String&)> windowAction;
};
