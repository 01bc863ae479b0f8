/*
 * Keeps two process-wide lists of screen keys, those stopped and those off for good, under one
 * lock, so calls may come from different threads. A key that is off for good is also in the
 * stopped list; retry frees only keys that are merely stopped, and newWindow frees only those that
 * were off for good.
 */
#include "Editor/ScreenStops.h"

#include "Editor/AppLinks.h"

#include <mutex>

namespace ScreenStops
{
namespace
{
struct Lists
{
    std::mutex lock;
    juce::StringArray stopped, offForGood;
};

Lists& lists()
{
    static Lists shared;
    return shared;
}

// Stops the key, and with forGood keeps it off until the next window; the first stop is reported.
void mark (const juce::String& key, bool forGood)
{
    if (key.isEmpty())
        return;
    // Carried out of the locked block so that the report runs with the lock released, and only for
    // a key not yet stopped.
    bool added = false;
    {
        auto& l = lists();
        std::lock_guard<std::mutex> hold (l.lock);
        added = l.stopped.addIfNotAlreadyThere (key);
        if (forGood)
            l.offForGood.addIfNotAlreadyThere (key);
    }
    if (added && AppLinks::reportError)
        AppLinks::reportError ("screen_stopped", {}, {});
}
}

void newWindow()
{
    auto& l = lists();
    std::lock_guard<std::mutex> hold (l.lock);
    // A key stopped without being off for good stays stopped here until retry.
    for (const auto& key : l.offForGood)
        l.stopped.removeString (key);
    l.offForGood.clear();
}

void markStopped (const juce::String& key)
{
    mark (key, false);
}

void markOffForGood (const juce::String& key)
{
    mark (key, true);
}

bool isStopped (const juce::String& key)
{
    auto& l = lists();
    std::lock_guard<std::mutex> hold (l.lock);
    return l.stopped.contains (key);
}

bool isOffForGood (const juce::String& key)
{
    auto& l = lists();
    std::lock_guard<std::mutex> hold (l.lock);
    return l.offForGood.contains (key);
}

void retry (const juce::String& key)
{
    auto& l = lists();
    std::lock_guard<std::mutex> hold (l.lock);
    if (! l.offForGood.contains (key))
        l.stopped.removeString (key);
}
}
