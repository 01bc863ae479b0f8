#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

/** The newest real input of the process as the web views report it (a left press or a key, with its
    time and place in the page's window coordinates), so that a plug-in's screen cannot fake a click:
    the page asks whether the newest input was over a screen's frame, and a proof is used once.
    Message thread. */
namespace InputProofs
{
    /** How long a press or key counts as the newest real input. */
    constexpr double proofMs = 1500.0;

    /** A left press (pressed true) or its release in the window at the point. */
    void press (const void* window, juce::Point<float> at, bool pressed, double timeMs);
    /** A key typed in the window; enter is the Enter key. */
    void key (const void* window, bool enter, double timeMs);
    /** Forgets everything (a test's start). */
    void reset();

    /** The pick's press test: the newest input was a left press inside the frame of that window,
        nothing since, at most proofMs ago; used up when true. */
    bool takePressInside (const void* window, juce::Rectangle<float> frame, double nowMs);
    /** A screen's save: the newest input was a click inside the frame, or Enter typed while the last
        click was inside it, at most proofMs ago; used up when true. */
    bool takeClickOrEnter (const void* window, juce::Rectangle<float> frame, double nowMs);
    /** Real input over the frame: a press inside it, or a key while the last press was inside it, at
        most proofMs ago; each input answers true once. */
    bool takeEditInput (const void* window, juce::Rectangle<float> frame, double nowMs);

    /** The frame a command names as (left, top, width, height) at args[from..]: finite, positive
        width and height under 100000; empty when not. */
    juce::Rectangle<float> frameOf (const juce::Array<juce::var>& args, int from);
}
