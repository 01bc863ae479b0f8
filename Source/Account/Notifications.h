#pragma once

#include "Account/NotificationItem.h"
#include "Foundation/ServiceHost.h"

/** The account's notifications for the page's bell: a page of them, and marking them read. Every
    item is checked and trimmed, and every number bounded, before the page sees it.
*/
namespace Notifications
{
    constexpr int maxItems = 100;
    constexpr int maxReadIds = 200;

    /** The "notifications" answer for a service answer: {ok, status, items, unread, dropped}, where
        dropped counts the items left out (dropped already by the parse, plus those refused here). */
    juce::var listAnswer (int status, const juce::var& json, int dropped = 0);

    /** The one-line body for a "notificationsRead" request text: {"all":true} or {"ids":[...]};
        empty when nothing would be marked. */
    juce::String readBody (const juce::String& request);

    /** Page command "notifications": after below 1 asks from 0; limit is kept within 1 to 100.
        Signed out: {ok: false, status: 401, items: [], unread: 0} without a request. Message thread. */
    void fetchNotifications (ServiceHost& host, int after, int limit, ServiceHost::Reply reply);

    /** Page command "notificationsRead": {ok, status, unread}. Message thread. */
    void markNotificationsRead (ServiceHost& host, const juce::String& request, ServiceHost::Reply reply);
}
