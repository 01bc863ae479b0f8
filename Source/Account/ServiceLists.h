#pragma once

#include "Foundation/ServiceHost.h"

/** The marketplace catalogue and the account's library as the service lists them. The items go to
    the page unchanged; on the way the release facts they carry (which plug-in a package belongs to,
    whether the account may edit it) are noted in a process-wide map and in the account store.
*/
namespace ServiceLists
{
    /** At most this many items of one list are noted. */
    constexpr int maxNotedItems = 2000;
    /** At most this many shas of one item are noted. */
    constexpr int maxShasPerItem = 200;
    /** The map takes items only while it holds fewer entries than this. */
    constexpr size_t maxKnownShas = 20000;

    /** Notes the items of one list (library items when fromLibrary, else marketplace items): the
        walk ends after maxNotedItems items or at the first item that is not an object. Any thread. */
    void parseServerPluginItem (const juce::var& items, bool fromLibrary);

    /** The marketplace plug-in id noted for a package sha; empty when none. Any thread. */
    juce::String publicIdForSha (const juce::String& sha);

    /** Page command "marketList": {ok: true, base, signedIn, plugins} or {ok: false, error}. The
        request, its parse and the notes run on the pool; a refused key signs out on the message
        thread before the answer. Message thread. */
    void fetchMarket (ServiceHost& host, ServiceHost::Reply reply);

    /** Page command "libraryList": {ok, library, error}; signed out {ok: false, library: []}.
        Message thread. */
    void fetchLibrary (ServiceHost& host, ServiceHost::Reply reply);

    /** The marketplace answer for a result (pool thread); refused is set for a 401 to a signed-in
        request, whose sign-out the caller does on the message thread. */
    juce::var marketAnswer (const juce::String& base, bool signedIn, const Net::Result& result, bool& refused);
}
