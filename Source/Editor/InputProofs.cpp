#include "Editor/InputProofs.h"

#include <cmath>

namespace
{
struct Input
{
    const void* window = nullptr;
    enum Kind { none, press, release, key } kind = none;
    bool enter = false;
    juce::Point<float> at;
    double timeMs = 0;
    bool used = false;
};

Input newest;
Input lastPress;  // the newest press, which a key that follows it belongs to

bool fresh (const Input& input, const void* window, double nowMs)
{
    return input.kind != Input::none && input.window == window && ! input.used && nowMs - input.timeMs <= InputProofs::proofMs
           && nowMs >= input.timeMs - 50.0;
}

bool inside (juce::Rectangle<float> frame, juce::Point<float> at)
{
    return ! frame.isEmpty() && at.x >= frame.getX() && at.y >= frame.getY() && at.x < frame.getRight() && at.y < frame.getBottom();
}

// The newest input was over the frame: a press (or its release) inside it, or a key (only Enter when
// enterOnly) while the last press was inside it; used up when true.
bool takeOver (const void* window, juce::Rectangle<float> frame, double nowMs, bool enterOnly)
{
    if (! fresh (newest, window, nowMs))
        return false;
    const bool pointer = newest.kind != Input::key && inside (frame, newest.at);
    const bool typed = newest.kind == Input::key && (newest.enter || ! enterOnly) && lastPress.window == window && inside (frame, lastPress.at);
    if (! pointer && ! typed)
        return false;
    newest.used = true;
    return true;
}
}

namespace InputProofs
{
void press (const void* window, juce::Point<float> at, bool pressed, double timeMs)
{
    if (! std::isfinite (at.x) || ! std::isfinite (at.y))
        return;
    if (pressed)
    {
        newest = { window, Input::press, false, at, timeMs, false };
        lastPress = newest;
    }
    else if (newest.kind == Input::press && newest.window == window)
    {
        // The release of the newest press ends the same click: the press, at its place, stays the proof.
        newest.kind = Input::release;
    }
    else
        newest = { window, Input::release, false, at, timeMs, true };
}

void key (const void* window, bool enter, double timeMs)
{
    newest = { window, Input::key, enter, lastPress.at, timeMs, false };
}

void reset()
{
    newest = {};
    lastPress = {};
}

bool takePressInside (const void* window, juce::Rectangle<float> frame, double nowMs)
{
    if (! fresh (newest, window, nowMs) || (newest.kind != Input::press && newest.kind != Input::release) || ! inside (frame, newest.at))
        return false;
    newest.used = true;
    return true;
}

bool takeClickOrEnter (const void* window, juce::Rectangle<float> frame, double nowMs)
{
    return takeOver (window, frame, nowMs, true);
}

bool takeEditInput (const void* window, juce::Rectangle<float> frame, double nowMs)
{
    return takeOver (window, frame, nowMs, false);
}

juce::Rectangle<float> frameOf (const juce::Array<juce::var>& args, int from)
{
    double v[4] {};
    for (int i = 0; i < 4; ++i)
    {
        const auto& a = from + i < args.size() ? args.getReference (from + i) : juce::var();
        if (! (a.isInt() || a.isInt64() || a.isDouble()) || ! std::isfinite ((double) a) || std::abs ((double) a) >= 100000.0)
            return {};
        v[i] = (double) a;
    }
    if (! (v[2] > 0) || ! (v[3] > 0))
        return {};
    return { (float) v[0], (float) v[1], (float) v[2], (float) v[3] };
}
}
