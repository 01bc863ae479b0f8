#pragma once

#include <juce_core/juce_core.h>

/** One notification of the service as the page shows it, read alike from the bell's list and from the
    account sync answer. */
namespace Notifications
{
    constexpr juce::int64 maxId = 9007199254740991;  // 2^53 - 1: exact in the page's numbers

    /** Where the item comes from: the bell's list (GET "/api/notifications") or the sync answer. */
    enum class From { list, sync };

    /** The page's form of one service item, {id, at, kind, subject, body, url, read, plugin?}; void
        when the item is dropped (not an object, or an id that is no number from 1 to maxId). Texts are
        cut (kind 40, subject 200, body 3000, url 300, the plug-in's 80 each), and a "url" is kept only
        when it is https (or http to this computer), never javascript:, file: or data:.
        From the list: an id's fraction is cut off, "at" is held within 0 to 99999999999, texts are
        taken from strings only and a "plugin" that is no object is left out.
        From the sync: the id must be whole, an "at" outside 0 < at < 1e11 is 0, numbers and booleans
        count as texts, and a "plugin" given as a plug-in id becomes {"publicId"}. */
    juce::var notificationItem (const juce::var& item, From from = From::list);

    /** A number as a 64-bit integer (its fraction cut off, beyond the range the nearest end); the
        fallback for anything but a number. */
    juce::int64 wholeOr (const juce::var& v, juce::int64 fallback);
}
