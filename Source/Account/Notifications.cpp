/*
 * Fetches the account's notifications and marks them read through the ServiceHost, with the stored
 * sign-in token. Both commands answer 401 themselves when the token is empty; otherwise they send
 * one request and shape its answer in the callback, with listAnswer for the list and unreadOf for
 * the count after marking. readBody rebuilds the page's request from checked values, so the page's
 * own text is not passed on.
 */
#include "Account/Notifications.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"

namespace
{
using JsonValues::isNumber;
using Notifications::wholeOr;

juce::var emptyArray() { return juce::var (juce::Array<juce::var>()); }

int unreadOf (const juce::var& json) { return (int) juce::jlimit<juce::int64> (0, 9999, wholeOr (json.getProperty ("unread", {}), 0)); }

bool signedOut() { return Account::readAuth().token.isEmpty(); }
}

namespace Notifications
{
juce::var listAnswer (int status, const juce::var& json, int dropped)
{
    // The pointer outlives the temporary var because json still holds the same reference-counted
    // array; it is null when items is missing or no array.
    const auto* items = json.getProperty ("items", {}).getArray();
    // A 200 without an items array is reported as status 0, so a failed answer does not carry 200.
    if (status != 200 || items == nullptr)
        return jsonObject ({ { "ok", false }, { "status", status == 200 ? 0 : status }, { "items", emptyArray() }, { "unread", 0 } });

    juce::Array<juce::var> kept;
    for (const auto& item : *items)
    {
        // Items beyond the limit are not looked at and do not count in dropped.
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
    // A true all wins over any ids sent with it. It must be a real boolean: a 1 or the text "true"
    // falls through to the ids.
    if (const auto all = parsed.getProperty ("all", {}); all.isBool() && (bool) all)
        return juce::JSON::toString (jsonObject ({ { "all", true } }), true);

    juce::Array<juce::var> ids;
    if (const auto* list = parsed.getProperty ("ids", {}).getArray())
        for (const auto& id : *list)
        {
            if (ids.size() >= maxReadIds)
                break;
            // A refused id takes no place in the limit, and a fraction is cut off, so 12.7 marks
            // 12.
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
    // The reply is moved into the callback, so it must not be used here after this call.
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
