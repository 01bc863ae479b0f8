/*
 * Turns one raw notification from the service into the bounded object the page shows.
 * notificationItem settles the id first through idOf, since an item without a usable id is dropped
 * whole; a text or time that does not fit merely becomes empty or 0. The From value is carried
 * through idOf, atOf and the text lambda, because the list and the sync answer are read by
 * different rules. Nothing is shared between calls.
 */
#include "Account/NotificationItem.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Packages/JsonValues.h"

#include <cmath>
#include <limits>

namespace
{
using JsonValues::isNumber;
using Notifications::wholeOr;

/** The id, or 0 when the item is dropped for it. */
juce::int64 idOf (const juce::var& v, Notifications::From from)
{
    if (! isNumber (v))
        return 0;
    if (from == Notifications::From::list)
    {
        // The fraction is cut before the range test, so 7.9 becomes 7, while 0.5 becomes 0 and
        // drops the item.
        const auto id = wholeOr (v, 0);
        return id >= 1 && id <= Notifications::maxId ? id : 0;
    }
    // The sync side does not round: 7.0 gives 7, but 7.5 fails the trunc test and gives 0. The
    // range is tested before the cast, as casting a double that an int64 cannot hold is undefined.
    const auto d = (double) v;
    return std::isfinite (d) && d > 0 && d <= (double) Notifications::maxId && std::trunc (d) == d ? (juce::int64) d : 0;
}

juce::var atOf (const juce::var& v, Notifications::From from)
{
    if (from == Notifications::From::list)
        return juce::jlimit<juce::int64> (0, 99999999999, wholeOr (v, 0));
    // The value goes back as it came, so a fraction in a sync time survives, unlike in the list
    // branch.
    if (isNumber (v))
        if (const auto d = (double) v; std::isfinite (d) && d > 0 && d < 1e11)
            return v;
    return 0;
}
}

namespace Notifications
{
juce::int64 wholeOr (const juce::var& v, juce::int64 fallback)
{
    if (v.isDouble())
    {
        const double d = (double) v;
        // Out of range doubles do not fit an int64: they can only fail the range checks.
        if (! std::isfinite (d) || d >= 9.2e18 || d <= -9.2e18)
            return d > 0 ? std::numeric_limits<juce::int64>::max() : std::numeric_limits<juce::int64>::min();
        return (juce::int64) d;
    }
    return isNumber (v) ? (juce::int64) v : fallback;
}

juce::var notificationItem (const juce::var& item, From from)
{
    if (! JsonValues::isObject (item))
        return {};
    const auto id = idOf (item.getProperty ("id", {}), from);
    if (id == 0)
        return {};

    const auto text = [from] (const juce::var& v, int length) {
        const bool taken = v.isString() || (from == From::sync && (isNumber (v) || v.isBool()));
        return taken ? v.toString().substring (0, length) : juce::String();
    };
    auto url = text (item.getProperty ("url", {}), 300);
    if (! isAcceptableServerUrl (url))
        url.clear();  // the page must never be handed a javascript:, file: or data: address

    std::vector<juce::NamedValueSet::NamedValue> members;
    members.emplace_back ("id", id);
    members.emplace_back ("at", atOf (item.getProperty ("at", {}), from));
    members.emplace_back ("kind", text (item.getProperty ("kind", {}), 40));
    members.emplace_back ("subject", text (item.getProperty ("subject", {}), 200));
    members.emplace_back ("body", text (item.getProperty ("body", {}), 3000));
    members.emplace_back ("url", url);
    members.emplace_back ("read", (bool) item.getProperty ("read", false));
    // This member may be absent altogether: an id in place of the object counts for the sync
    // alone, and one that idFromVar gives back empty adds nothing.
    const auto plugin = item.getProperty ("plugin", {});
    if (JsonValues::isObject (plugin))
        members.emplace_back ("plugin", OutsideJson::objectOf ({ { "publicId", text (plugin.getProperty ("publicId", {}), 80) },
                                                                 { "name", text (plugin.getProperty ("name", {}), 80) },
                                                                 { "handle", text (plugin.getProperty ("handle", {}), 80) },
                                                                 { "slug", text (plugin.getProperty ("slug", {}), 80) } }));
    else if (const auto pid = idFromVar (plugin); from == From::sync && pid.isNotEmpty())
        members.emplace_back ("plugin", OutsideJson::objectOf ({ { "publicId", pid } }));
    return OutsideJson::objectOf (std::move (members));
}
}
