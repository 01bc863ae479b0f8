#include "Account/Notifications.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

namespace
{
bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

/** The value as a 64-bit integer (fractions cut off); fallback for anything but a number. */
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

juce::String cut (const juce::var& v, int length) { return v.isString() ? v.toString().substring (0, length) : juce::String(); }

juce::var emptyArray() { return juce::var (juce::Array<juce::var>()); }

int unreadOf (const juce::var& json) { return (int) juce::jlimit<juce::int64> (0, 9999, wholeOr (json.getProperty ("unread", {}), 0)); }

bool signedOut() { return Account::readAuth().token.isEmpty(); }
}

namespace Notifications
{
juce::var notificationItem (const juce::var& item)
{
    if (! item.isObject())
        return {};
    const auto idValue = item.getProperty ("id", {});
    const auto id = wholeOr (idValue, 0);
    if (! isNumber (idValue) || id < 1 || id > maxId)
        return {};

    auto url = cut (item.getProperty ("url", {}), 300);
    if (! isAcceptableServerUrl (url))
        url.clear();  // the page must never be handed a javascript:, file: or data: address

    auto out = jsonObject ({ { "id", id },
                             { "at", juce::jlimit<juce::int64> (0, 99999999999, wholeOr (item.getProperty ("at", {}), 0)) },
                             { "kind", cut (item.getProperty ("kind", {}), 40) },
                             { "subject", cut (item.getProperty ("subject", {}), 200) },
                             { "body", cut (item.getProperty ("body", {}), 3000) },
                             { "url", url },
                             { "read", (bool) item.getProperty ("read", false) } });
    if (const auto plugin = item.getProperty ("plugin", {}); plugin.isObject())
        out.getDynamicObject()->setProperty ("plugin", jsonObject ({ { "publicId", cut (plugin.getProperty ("publicId", {}), 80) },
                                                                     { "name", cut (plugin.getProperty ("name", {}), 80) },
                                                                     { "handle", cut (plugin.getProperty ("handle", {}), 80) },
                                                                     { "slug", cut (plugin.getProperty ("slug", {}), 80) } }));
    return out;
}

juce::var listAnswer (int status, const juce::var& json, int dropped)
{
    const auto* items = json.getProperty ("items", {}).getArray();
    if (status != 200 || items == nullptr)
        return jsonObject ({ { "ok", false }, { "status", status == 200 ? 0 : status }, { "items", emptyArray() }, { "unread", 0 } });

    juce::Array<juce::var> kept;
    for (const auto& item : *items)
    {
        if (kept.size() >= maxItems)
            break;
        if (const auto page = notificationItem (item); page.isObject())
            kept.add (page);
        else
            ++dropped;
    }
    return jsonObject ({ { "ok", true }, { "status", 200 }, { "items", kept }, { "unread", unreadOf (json) }, { "dropped", dropped } });
}

juce::String readBody (const juce::String& request)
{
    const auto parsed = OutsideJson::parse (request);
    if (const auto all = parsed.getProperty ("all", {}); all.isBool() && (bool) all)
        return juce::JSON::toString (jsonObject ({ { "all", true } }), true);

    juce::Array<juce::var> ids;
    if (const auto* list = parsed.getProperty ("ids", {}).getArray())
        for (const auto& id : *list)
        {
            if (ids.size() >= maxReadIds)
                break;
            const auto value = wholeOr (id, 0);
            if (isNumber (id) && value >= 1 && value <= maxId)
                ids.add (value);
        }
    if (ids.isEmpty())
        return {};
    return juce::JSON::toString (jsonObject ({ { "ids", ids } }), true);
}

void fetchNotifications (ServiceHost& host, int after, int limit, ServiceHost::Reply reply)
{
    if (signedOut())
    {
        if (reply)
            reply (jsonObject ({ { "ok", false }, { "status", 401 }, { "items", emptyArray() }, { "unread", 0 } }));
        return;
    }
    after = juce::jmax (0, after);
    limit = juce::jlimit (1, maxItems, limit);
    host.listRequest ("GET", marketplaceBase() + "/api/notifications?after=" + juce::String (after) + "&limit=" + juce::String (limit),
                      Account::readAuth().token, {},
                      [reply = std::move (reply)] (int status, const juce::var& json, int dropped) {
                          if (reply)
                              reply (listAnswer (status, json, dropped));
                      });
}

void markNotificationsRead (ServiceHost& host, const juce::String& request, ServiceHost::Reply reply)
{
    if (signedOut())
    {
        if (reply)
            reply (jsonObject ({ { "ok", false }, { "status", 401 }, { "unread", 0 } }));
        return;
    }
    const auto body = readBody (request);
    if (body.isEmpty())
    {
        if (reply)
            reply (jsonObject ({ { "ok", false }, { "status", 0 }, { "unread", 0 } }));
        return;
    }
    host.jsonRequest ("POST", marketplaceBase() + "/api/notifications/read", Account::readAuth().token, body,
                      [reply = std::move (reply)] (int status, const juce::var& json) {
                          if (reply)
                              reply (jsonObject ({ { "ok", status == 200 }, { "status", status },
                                                   { "unread", status == 200 ? unreadOf (json) : 0 } }));
                      });
}
}
