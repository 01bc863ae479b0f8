/*
 * Fetches the marketplace and library lists, passes them to the page and notes release facts on
 * the way. Both fetches end in the same walk over the items, which fills a process-wide map from
 * sha to plug-in id and updates the release store. The marketplace walk runs on the pool and the
 * library walk in a message-thread completion, so a mutex guards the map. A refused key is found
 * on the pool and acted on in the continuation.
 */
#include "Account/ServiceLists.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/StoreLibrary.h"

#include <map>
#include <mutex>
#include <set>

namespace
{
struct KnownShas
{
    // Held for map access alone; the store calls are made outside it.
    std::mutex lock;
    std::map<juce::String, juce::String> publicIdsBySha;
};

KnownShas& knownShas()
{
    // A local static is built once even when two threads arrive together, and it lives until the
    // process ends.
    static KnownShas known;
    return known;
}

const juce::String addressError = "The marketplace address must start with http:// or https://";

/** The item's shas: its own first, then its other releases', at most maxShasPerItem, no repeats. */
juce::StringArray shasOf (const juce::var& item, const juce::String& hash)
{
    juce::StringArray shas;
    // The item's own hash goes in first, so the limit can cut off other releases but not this one.
    if (isSha256Hex (hash))
        shas.add (hash);
    if (const auto* all = item.getProperty ("allHashes", {}).getArray())
        for (const auto& entry : *all)
        {
            if (shas.size() >= ServiceLists::maxShasPerItem)
                break;
            if (const auto sha = entry.isString() ? entry.toString() : juce::String(); isSha256Hex (sha))
                shas.addIfNotAlreadyThere (sha);
        }
    return shas;
}

// Library items state the right directly. A marketplace item needs the "remix" license and a price
// that is absent or 0, so "remix" at 500 cents gives false.
bool mayEdit (const juce::var& item, bool fromLibrary)
{
    if (fromLibrary)
        return (bool) item.getProperty ("canFork", false);
    const auto price = item.getProperty ("priceCents", 0);
    return item.getProperty ("license", {}).toString() == "remix" && (price.isVoid() || (juce::int64) price == 0);
}
}

namespace ServiceLists
{
void parseServerPluginItem (const juce::var& items, bool fromLibrary)
{
    const auto* list = items.getArray();
    if (list == nullptr)
        return;

    // Read once per list, so the store is not asked again for each item.
    std::set<juce::String> originShas;
    for (const auto& [sha, origin] : Store::listReleaseOrigins())
        originShas.insert (sha);

    int walked = 0;
    for (const auto& item : *list)
    {
        // The count is compared before it grows, so indexes 0 to 1999 are handled and the next
        // item ends the walk.
        if (walked++ >= maxNotedItems || ! item.isObject())
            break;
        const auto hashValue = item.getProperty ("hash", {});
        const auto hash = hashValue.isString() ? hashValue.toString() : juce::String();
        const auto idValue = item.getProperty ("publicId", {});
        // An id that is missing or not valid becomes empty, which keeps the item out of the map
        // but not out of the store calls below.
        const auto id = idValue.isString() && isValidPluginId (idValue.toString()) ? idValue.toString() : juce::String();
        const bool mine = item.getProperty (fromLibrary ? "origin" : "access", {}).toString() == "mine";
        const auto shas = shasOf (item, hash);

        if (id.isNotEmpty())
        {
            auto& known = knownShas();
            const std::lock_guard<std::mutex> guard (known.lock);
            // Tested once per item, so an item is taken whole: at 19999 entries, one with 200 new
            // shas still brings the map to 20199. At the limit, shas already known are not updated
            // either.
            if (known.publicIdsBySha.size() < maxKnownShas)
                for (const auto& sha : shas)
                    known.publicIdsBySha[sha] = id;
        }

        // An item of the account's own is noted under all the shas gathered above. Any other item
        // is noted under its own hash alone, and only when the store lists an origin for it.
        if (mine)
            for (const auto& sha : shas)
                Store::setReleasePlugin (sha, id);
        else if (isSha256Hex (hash) && originShas.count (hash) > 0)
            Store::setReleaseEdit (hash, mayEdit (item, fromLibrary), id);
    }
}

juce::String publicIdForSha (const juce::String& sha)
{
    auto& known = knownShas();
    const std::lock_guard<std::mutex> guard (known.lock);
    const auto it = known.publicIdsBySha.find (sha);
    // Copied out while the lock is held, since another thread may change the entry afterwards.
    return it == known.publicIdsBySha.end() ? juce::String() : it->second;
}

// A negative status means that no connection was made. 0 is judged by its body like 200, and
// either needs an object with a plug-in array to succeed. A 401 without a sign-in gets the general
// error and leaves refused false.
juce::var marketAnswer (const juce::String& base, bool signedIn, const Net::Result& result, bool& refused)
{
    refused = false;
    const int s = result.status;
    if (s < 0)
        return jsonObject ({ { "ok", false }, { "error", "could not connect to " + Net::hostOf (base) } });
    if (s == 200 || s == 0)
    {
        juce::var json;
        int dropped = 0;
        (void) OutsideJson::parseList (result.body, json, dropped);
        const auto plugins = json.getProperty ("plugins", {});
        if (json.isObject() && plugins.isArray())
            return jsonObject ({ { "ok", true }, { "base", base }, { "signedIn", signedIn }, { "plugins", plugins }, { "dropped", dropped } });
        return jsonObject ({ { "ok", false }, { "error", "The server did not answer like an orvek marketplace" } });
    }
    if (s == 401 && signedIn)
    {
        refused = true;
        return jsonObject ({ { "ok", false },
                             { "error", "You were signed out (the key was revoked). Sign in again from the account page." } });
    }
    return jsonObject ({ { "ok", false }, { "error", "the server answered " + juce::String (s) } });
}

void fetchMarket (ServiceHost& host, ServiceHost::Reply reply)
{
    // Base and token are read before queueing and copied into the job, so the address, the header
    // and the sign-in test all use the same values.
    const auto base = marketplaceBase();
    const auto token = Account::readAuth().token;
    const bool signedIn = token.isNotEmpty() && isAcceptableServerUrl (base);

    host.runOnPool ([base, token, signedIn, reply = std::move (reply)] (Net::CancelGroup& group) -> std::function<void()> {
        juce::var answer;
        bool refused = false;
        // Lower case serves the scheme test alone; the request uses the base as it was given.
        const auto lower = base.toLowerCase();
        if (! (lower.startsWith ("http://") || lower.startsWith ("https://")) || Net::hostOf (base).isEmpty())
            answer = jsonObject ({ { "ok", false }, { "error", addressError } });
        else
        {
            const auto headers = signedIn ? "Authorization: Bearer " + token + "\r\n" : juce::String();
            // With a key no redirect is followed, so the key goes to this base alone; without one,
            // up to two are.
            const auto result = Net::request ("GET", base + "/api/plugins" + (signedIn ? "?scope=all" : ""), headers, {},
                                              6000, 2097152, signedIn ? 0 : 2, &group);
            answer = marketAnswer (base, signedIn, result, refused);
            if ((bool) answer.getProperty ("ok", false) && signedIn)
                parseServerPluginItem (answer.getProperty ("plugins", {}), false);
        }
        return [answer, refused, reply] {
            // Signing out belongs to the message thread.
            if (refused)
                forgetAccount (SignOutReason::refused);
            if (reply)
                reply (answer);
        };
    });
}

void fetchLibrary (ServiceHost& host, ServiceHost::Reply reply)
{
    const auto token = Account::readAuth().token;
    if (token.isEmpty())
    {
        // When signed out, the reply comes before this function returns and no request is made.
        if (reply)
            reply (jsonObject ({ { "ok", false }, { "library", juce::Array<juce::var>() } }));
        return;
    }
    host.listRequest ("GET", marketplaceBase() + "/api/library", token, {},
                      [reply = std::move (reply)] (int s, const juce::var& json, int dropped) {
                          const auto library = json.getProperty ("library", {});
                          const bool ok = s == 200 && library.isArray();
                          if (ok)
                              parseServerPluginItem (library, true);
                          // A 200 without a library array is a failure too and reads "the server
                          // answered 200".
                          const auto error = ok ? juce::String() : s > 0 ? "the server answered " + juce::String (s) : juce::String ("could not connect");
                          if (reply)
                              reply (jsonObject ({ { "ok", ok }, { "library", ok ? library : juce::var (juce::Array<juce::var>()) },
                                                   { "error", error }, { "dropped", ok ? dropped : 0 } }));
                      });
}
}
