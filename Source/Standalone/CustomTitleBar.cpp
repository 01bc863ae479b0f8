/*
 * Reads the title bar setting and works out by plain arithmetic what a point of the window acts
 * as. The window functions do nothing here, and install reports that by answering false.
 */
#include "Standalone/CustomTitleBar.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"

#include <cmath>

namespace CustomTitleBar
{
namespace
{
std::function<void()>& changeHook()
{
    static std::function<void()> hook;
    return hook;
}

// Follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5 gives 4.
int roundHalfEven (double value) { return (int) std::nearbyint (value); }
}

bool useNativeTitleBar()
{
    const auto file = appDataFolder().getChildFile ("settings.json");
    if (! file.existsAsFile())
        return true;
    const auto parsed = OutsideJson::parse (file.loadFileAsString());
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return true;
    const auto text = object->getProperty ("customTitleBar").toString();
    return ! (text == "on" || text == "true");
}

bool install (void*) { return false; }
void uninstall (void*) {}
void setTitleAreas (void*, const juce::Array<juce::Rectangle<int>>&) {}
bool isFull (void*) { return false; }
void leaveFull (void*) {}
void setChangeHook (std::function<void()> hook) { changeHook() = std::move (hook); }

// Scale 1.25 gives 7.5, rounded to 8; scale 0.5 gives 3, raised to 4.
int borderWidth (double scale) { return juce::jmax (4, roundHalfEven (6.0 * scale)); }

Hit hitTest (juce::Rectangle<int> window, juce::Point<int> point, double scale, bool maximised, bool full,
             const std::vector<juce::Rectangle<int>>& titleAreas)
{
    if (! maximised && ! full)
    {
        const int b = borderWidth (scale);
        const bool top = point.y < window.getY() + b;
        const bool bottom = point.y >= window.getBottom() - b;
        const bool left = point.x < window.getX() + b;
        const bool right = point.x >= window.getRight() - b;
        // Corners are tested before the sides, since a corner point also satisfies both side
        // tests.
        if (top && left) return Hit::topLeft;
        if (top && right) return Hit::topRight;
        if (bottom && left) return Hit::bottomLeft;
        if (bottom && right) return Hit::bottomRight;
        if (left) return Hit::left;
        if (right) return Hit::right;
        if (top) return Hit::top;
        if (bottom) return Hit::bottom;
    }
    // Title areas are in page pixels, so the window's origin is taken off before dividing by the
    // scale: x 250 in a window at 100 with scale 1.5 is page x 100.
    const juce::Point<int> page { roundHalfEven ((point.x - window.getX()) / scale),
                                  roundHalfEven ((point.y - window.getY()) / scale) };
    for (const auto& area : titleAreas)
        if (area.contains (page))
            return Hit::caption;
    return Hit::client;
}
}
