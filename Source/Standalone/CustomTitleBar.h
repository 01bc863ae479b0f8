#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <vector>

/** The custom title bar of the main window. On Linux the window is not subclassed: install answers
    false, so the title bar mode stays "plain", title areas are accepted and ignored and "leaveFull"
    does nothing; with the setting on, JUCE draws the window's own title bar instead of the system's.
    The hit-test decision is kept as a pure function for a platform that routes it.
    Message thread only. */
namespace CustomTitleBar
{
    /** What a point of the window acts as. */
    enum class Hit { client, caption, left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight };

    /** False when settings.json of the app-data folder holds customTitleBar "on" or "true" (as text);
        true otherwise, also when the file is missing or unreadable. */
    bool useNativeTitleBar();

    /** Takes over the window with that native handle; false when it cannot (always here). */
    bool install (void* handle);
    void uninstall (void* handle);
    void setTitleAreas (void* handle, const juce::Array<juce::Rectangle<int>>& areas);
    bool isFull (void* handle);
    void leaveFull (void* handle);
    /** The function called when a window's full-monitor state changes. */
    void setChangeHook (std::function<void()> hook);

    /** The resize border width for a display scale: 6 × scale rounded half to even, at least 4. */
    int borderWidth (double scale);

    /** The hit test of a screen point in a window rectangle: resize borders (unless maximised or
        full), then title areas in page pixels, else client. */
    Hit hitTest (juce::Rectangle<int> window, juce::Point<int> point, double scale, bool maximised, bool full,
                 const std::vector<juce::Rectangle<int>>& titleAreas);
}
