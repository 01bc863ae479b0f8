// The account sync of the local stand-in: GET /api/protocol and GET /api/sync with a change log per
// account behind an opaque cursor, and the switches tests use to refuse this app's version and to take
// releases down.
#include "LocalService/LocalService.h"
#include "Foundation/OutsideJson.h"
#include "Platform/SystemRandom.h"

#include <algorithm>

namespace LocalService
{
namespace
{
// Answers a client's poll with what changed since the cursor it sends. Each poll builds a snapshot
// of the account's plug-ins under the lock, compares it as text with the newest kept one and
// stores it under the next number if it differs. The client's cursor then picks an older snapshot
// to compare with, and a cursor that can't be matched gets the full state. The switches for tests
// change fields that the next snapshot reads, so their effect reaches clients through the same
// path.
constexpr int protocolVersion = 3;
// A cursor whose snapshot has dropped out of these 32 is answered with the full state.
constexpr size_t keptSnapshots = 32;

juce::var field (const juce::var& item, const char* name) { return item.getProperty (name, {}); }

// Two values count as equal when this text is equal, so the order of the properties matters as
// well.
std::string textOf (const juce::var& v) { return juce::JSON::toString (v, true, 15).toStdString(); }

juce::var arrayOrEmpty (const juce::var& v) { return v.isArray() ? v : juce::var (juce::Array<juce::var>()); }

/** Whether version a is older than b, part by part as numbers. */
bool olderThan (const juce::String& a, const juce::String& b)
{
    // "0.9.1" is older than "0.10" because 9 < 10 as numbers. A missing part reads as 0, so "1.2"
    // and "1.2.0" are equal, and an empty version is older than "0.1".
    const auto pa = juce::StringArray::fromTokens (a.trim(), ".", ""), pb = juce::StringArray::fromTokens (b.trim(), ".", "");
    for (int i = 0; i < juce::jmax (pa.size(), pb.size()); ++i)
    {
        const auto x = pa[i].getLargeIntValue(), y = pb[i].getLargeIntValue();
        if (x != y)
            return x < y;
    }
    return false;
}

/** The sync entry of one catalogue or library item of the account. */
juce::var entryOf (const juce::var& item, const char* origin)
{
    auto* e = new juce::DynamicObject();
    e->setProperty ("publicId", field (item, "publicId"));
    e->setProperty ("origin", origin);
    // An item that does not name its stage counts as published.
    e->setProperty ("stage", item.hasProperty ("stage") ? field (item, "stage") : juce::var ("published"));
    // Fields the item lacks are left out rather than sent empty.
    for (const auto* name : { "name", "type", "listing", "sharing", "allHashes", "visibility", "license", "demo" })
        if (item.hasProperty (name))
            e->setProperty (name, field (item, name));
    // A hash directly on the item wins over the nested release.current.hash. The entry uses the
    // nested form in both cases.
    const auto hash = item.hasProperty ("hash") ? field (item, "hash") : field (field (field (item, "release"), "current"), "hash");
    auto* current = new juce::DynamicObject();
    current->setProperty ("hash", hash);
    auto* release = new juce::DynamicObject();
    release->setProperty ("current", juce::var (current));
    e->setProperty ("release", juce::var (release));
    e->setProperty ("takenDown", arrayOrEmpty (field (item, "takenDown")));
    e->setProperty ("blocked", (bool) item.getProperty ("blocked", false));
    if ((bool) item.getProperty ("removed", false))
        e->setProperty ("removed", true);
    e->setProperty ("price_cents", item.getProperty ("priceCents", 0));
    return juce::var (e);
}
}

void Server::requireApp (const std::string& version)
{
    std::lock_guard<std::mutex> guard (lock);
    // An empty version turns the refusal in the sync off.
    requiredApp = version;
}

void Server::takeDown (const std::string& publicId, const std::string& hash)
{
    std::lock_guard<std::mutex> guard (lock);
    auto& hashes = takenDown[publicId];
    // A repeated takedown adds no second copy of the hash.
    if (std::find (hashes.begin(), hashes.end(), hash) == hashes.end())
        hashes.push_back (hash);
    nudge();
}

void Server::block (const std::string& publicId)
{
    std::lock_guard<std::mutex> guard (lock);
    if (std::find (blocked.begin(), blocked.end(), publicId) == blocked.end())
        blocked.push_back (publicId);
    nudge();
}

void Server::own (const std::string& publicId)
{
    std::lock_guard<std::mutex> guard (lock);
    // This marks the id only; syncSnapshot applies it when the plug-in is in the snapshot.
    if (std::find (owned.begin(), owned.end(), publicId) == owned.end())
        owned.push_back (publicId);
    nudge();
}

void Server::lift (const std::string& publicId, const std::string& hash)
{
    std::lock_guard<std::mutex> guard (lock);
    // The block is lifted whatever the hash says. With hashes h1 and h2 taken down, lifting h1
    // leaves h2 down but still unblocks the plug-in.
    blocked.erase (std::remove (blocked.begin(), blocked.end(), publicId), blocked.end());
    if (const auto found = takenDown.find (publicId); found != takenDown.end())
    {
        auto& hashes = found->second;
        // No hash means all of them. The id stays in the map with an empty list, so syncSnapshot
        // goes on giving it an entry.
        if (hash.empty())
            hashes.clear();
        else
            hashes.erase (std::remove (hashes.begin(), hashes.end(), hash), hashes.end());
    }
    nudge();
}

void Server::setProtocolFields (const juce::var& fields)
{
    std::lock_guard<std::mutex> guard (lock);
    // Going through text makes a deep copy, so later changes to the caller's object don't reach
    // the protocol answer. Anything but an object clears the extra fields.
    protocolFields = fields.isObject() ? juce::JSON::parse (juce::JSON::toString (fields)) : juce::var();
}

void Server::approveWithoutAccount (bool on)
{
    std::lock_guard<std::mutex> guard (lock);
    pollNamesNoAccount = on;
}

void Server::setQuota (const juce::var& value)
{
    std::lock_guard<std::mutex> guard (lock);
    // The quota is not part of the snapshot comparison, so a new value alone does not move the
    // cursor; it goes out with the next answer that isn't "unchanged".
    quota = value;
}

void Server::setLive (juce::int64 untilSeconds, int everySeconds)
{
    std::lock_guard<std::mutex> guard (lock);
    liveUntil = untilSeconds;
    liveEvery = everySeconds;
}

Server::SyncSnapshot Server::syncSnapshot() const
{
    // Runs under the caller's lock. The steps build on each other: the items, then the switches
    // over them, then the texts that later comparisons use.
    SyncSnapshot snap;
    const auto add = [&snap] (const juce::var& list, const char* origin, const std::function<bool (const juce::var&)>& take) {
        if (const auto* items = list.getArray())
            for (const auto& item : *items)
                if (const auto id = field (item, "publicId").toString().toStdString(); ! id.empty() && take (item)
                                                                                       && snap.plugins.find (id) == snap.plugins.end())
                    snap.plugins[id] = entryOf (item, origin);
    };
    add (plugins, "mine", [this] (const juce::var& item) { return field (item, "handle").toString().toStdString() == account.handle; });
    add (library, "library", [] (const juce::var&) { return true; });

    // The takedown switches, over what the items say of themselves.
    const auto entryFor = [&snap] (const std::string& id) -> juce::DynamicObject& {
        // A switch may name an id that neither list has; the lookup then creates a void value,
        // which is replaced by a minimal library entry. The switch therefore shows in the sync
        // anyway.
        auto& entry = snap.plugins[id];
        if (entry.getDynamicObject() == nullptr)
            entry = OutsideJson::objectOf ({ { "publicId", juce::String (id) }, { "origin", "library" }, { "takenDown", juce::Array<juce::var>() } });
        return *entry.getDynamicObject();
    };
    for (const auto& [id, hashes] : takenDown)
    {
        auto& e = entryFor (id);
        auto list = arrayOrEmpty (e.getProperty ("takenDown"));
        // A copy is extended, so the array held by the catalogue item does not change and lifting
        // the takedown later brings back the item's own list.
        juce::Array<juce::var> out (*list.getArray());
        for (const auto& h : hashes)
            out.addIfNotAlreadyThere (juce::String (h));
        e.setProperty ("takenDown", out);
    }
    for (const auto& id : blocked)
    {
        auto& e = entryFor (id);
        e.setProperty ("blocked", true);
        e.setProperty ("removed", true);
    }
    // Comes after the takedown switches so that entries they created can be marked too. An id
    // without an entry is skipped.
    for (const auto& id : owned)
        if (const auto found = snap.plugins.find (id); found != snap.plugins.end() && found->second.getDynamicObject() != nullptr)
            found->second.getDynamicObject()->setProperty ("origin", "mine");
    markConversations (snap.plugins);
    // The texts are taken last. A change made to an entry after this would be sent but not noticed
    // as a change.
    for (const auto& [id, entry] : snap.plugins)
        snap.pluginTexts[id] = textOf (entry);
    snap.notificationsText = textOf (notifications);
    return snap;
}

std::string Server::cursorFor (juce::int64 seq) const { return cursorEpoch + "." + std::to_string (seq); }

void Server::addSyncRoutes()
{
    // Six random bytes give six hex digits, each from the low four bits: 0xAB & 15 is 11, so 'b'.
    // A cursor from another run then normally fails the prefix test and gets the full state. If no
    // random bytes are to be had, the prefix is just "s".
    std::vector<unsigned char> bytes (6);
    cursorEpoch.assign (1, 's');  // (a string literal here trips a GCC 12 overflow false alarm)
    if (systemRandomBytes (bytes.data(), bytes.size()))
        for (const auto b : bytes)
            cursorEpoch += "0123456789abcdef"[b & 15];

    // The takedown switches for a test that runs this service as its own program:
    // POST /test/takedown?publicId=&hash=, /test/block?publicId=, /test/lift?publicId=[&hash=],
    // /test/own?publicId= (the account counts the plug-in as its own).
    for (const auto* name : { "takedown", "block", "lift", "own" })
        serve ("POST", std::string ("/test/") + name, [this, name = std::string (name)] (const httplib::Request& req, httplib::Response& res) {
            const auto id = req.get_param_value ("publicId"), hash = req.get_param_value ("hash");
            // A takedown needs a hash; for lift it is optional, and block and own ignore it.
            if (id.empty() || (name == "takedown" && hash.empty()))
                return (void) (res.status = 400);
            // The lock is left to the called methods, which take it themselves; holding it here as
            // well would block the request for good.
            name == "takedown" ? takeDown (id, hash) : name == "block" ? block (id) : name == "own" ? own (id) : lift (id, hash);
            res.status = 204;
        });

    serve ("GET", "/api/protocol", [this] (const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> guard (lock);
        auto* o = new juce::DynamicObject();
        o->setProperty ("protocol", protocolVersion);
        o->setProperty ("min_app", juce::String (requiredApp.empty() ? "0.1.0" : requiredApp));
        // Written after the defaults, so an extra field named "protocol" or "min_app" replaces
        // them in the body. The header keeps the built-in number.
        if (auto* extra = protocolFields.getDynamicObject())
            for (const auto& p : extra->getProperties())
                o->setProperty (p.name, p.value);
        res.set_header ("X-Orvek-Proto", std::to_string (protocolVersion));
        res.set_content (juce::JSON::toString (juce::var (o), true).toStdString(), "application/json");
    });

    serve ("GET", "/api/sync", [this] (const httplib::Request& req, httplib::Response& res) {
        // Set before the first return, so refused requests carry the protocol number too.
        res.set_header ("X-Orvek-Proto", std::to_string (protocolVersion));
        if (! signedIn (req, res))
            return;
        const auto person = personFor (req);
        std::lock_guard<std::mutex> guard (lock);
        // A request without the app header counts as an empty version and is refused by any
        // requirement above zero. This return comes before the log can move.
        if (! requiredApp.empty() && olderThan (juce::String (req.get_header_value ("X-Orvek-App")), juce::String (requiredApp)))
        {
            res.status = 426;
            res.set_content (errorObject ("update_needed", "This version of orvek is too old: update it.", requiredApp), "application/json");
            return;
        }

        // Jobs are advanced before the snapshot is taken, so that their new state is part of this
        // very answer.
        advancePublishJobs();
        auto now = syncSnapshot();
        // syncSnapshot leaves these three parts unset; they must be filled in before the
        // comparison below.
        now.itemsSeq = itemsSeq;
        now.jobsText = textOf (publishJobsForSync ({}));
        now.copiesText = textOf (accountCopiesForSync());
        // The log moves on only when something changed since the newest snapshot.
        if (snapshots.empty() || snapshots.rbegin()->second.pluginTexts != now.pluginTexts
            || snapshots.rbegin()->second.notificationsText != now.notificationsText || snapshots.rbegin()->second.itemsSeq != now.itemsSeq
            || snapshots.rbegin()->second.jobsText != now.jobsText || snapshots.rbegin()->second.copiesText != now.copiesText)
        {
            // The number goes up first, so the newest snapshot has the highest key and is last in
            // the map, and the oldest is first. Polls without a change add nothing and get the
            // same cursor again.
            snapshots[++cursorSeq] = now;
            while (snapshots.size() > keptSnapshots)
                snapshots.erase (snapshots.begin());
        }

        const auto since = req.get_param_value ("since");
        // Looked up after the old snapshots are dropped, because the pointer leads into the map
        // and an erase could leave it dangling.
        const SyncSnapshot* from = nullptr;
        const auto prefix = cursorEpoch + ".";
        if (since.rfind (prefix, 0) == 0)
        {
            const auto digits = since.substr (prefix.size());
            // At most 17 digits fit in a long long, so std::stoll can't throw. Text such as "12x",
            // or a number no longer kept, leaves from null.
            if (! digits.empty() && digits.size() < 18 && digits.find_first_not_of ("0123456789") == std::string::npos)
                if (const auto it = snapshots.find (std::stoll (digits)); it != snapshots.end())
                    from = &it->second;
        }

        auto* answer = new juce::DynamicObject();
        answer->setProperty ("protocol", protocolVersion);
        answer->setProperty ("cursor", juce::String (cursorFor (cursorSeq)));
        auto* who = new juce::DynamicObject();
        who->setProperty ("id", juce::String (person.id));
        who->setProperty ("handle", juce::String (person.handle));
        answer->setProperty ("account", juce::var (who));
        // Sent with each answer that gets this far, also with an "unchanged" one, so a client
        // learns of new live values without a change in the log.
        auto* liveObject = new juce::DynamicObject();
        liveObject->setProperty ("until", liveUntil);
        liveObject->setProperty ("every", liveEvery);
        answer->setProperty ("live", juce::var (liveObject));

        // Compares with the client's own snapshot, not with the newest number: if something
        // changed and changed back since, the answer is "unchanged" but brings a newer cursor.
        if (from != nullptr && from->pluginTexts == now.pluginTexts && from->notificationsText == now.notificationsText
            && from->itemsSeq == now.itemsSeq && from->jobsText == now.jobsText && from->copiesText == now.copiesText)
        {
            answer->setProperty ("unchanged", true);
        }
        else
        {
            juce::Array<juce::var> entries;
            if (from == nullptr)
            {
                // Marks the list as the whole state, as opposed to a list of differences.
                answer->setProperty ("full", true);
                for (const auto& [id, entry] : now.plugins)
                    entries.add (entry);
            }
            else
            {
                // New plug-ins and those whose text differs are sent as whole entries, not field
                // by field.
                for (const auto& [id, entry] : now.plugins)
                    if (const auto old = from->pluginTexts.find (id); old == from->pluginTexts.end() || old->second != now.pluginTexts[id])
                        entries.add (entry);
                // A plug-in the client knew that is now gone from the snapshot has to be named, or
                // the client would keep it.
                for (const auto& [id, text] : from->pluginTexts)
                    if (now.plugins.find (id) == now.plugins.end())
                    {
                        auto* gone = new juce::DynamicObject();
                        gone->setProperty ("publicId", juce::String (id));
                        gone->setProperty ("removed", true);
                        entries.add (juce::var (gone));
                    }
            }
            answer->setProperty ("plugins", entries);
            // Working copies, jobs and notifications go out whole even in a partial answer. Items
            // are asked for from the client's itemsSeq on, or from 0 for a full one.
            answer->setProperty ("workingCopies", accountCopiesForSync());
            addItemsToSync (*answer, person.id, from == nullptr, from == nullptr ? 0 : from->itemsSeq);
            answer->setProperty ("jobs", publishJobsForSync (person.id));
            auto* notes = new juce::DynamicObject();
            juce::Array<juce::var> unreadItems;
            int unread = 0;
            if (const auto* items = notifications.getArray())
                for (const auto& item : *items)
                    if (! (bool) item.getProperty ("read", false))
                        ++unread, unreadItems.add (item);
            notes->setProperty ("items", unreadItems);
            notes->setProperty ("recent", arrayOrEmpty (notifications));
            notes->setProperty ("unread", unread);
            answer->setProperty ("notifications", juce::var (notes));
            // Without a quota object an empty one is sent, so the field is an object either way.
            answer->setProperty ("quota", quota.isObject() ? quota : juce::var (new juce::DynamicObject()));
        }
        res.set_content (juce::JSON::toString (juce::var (answer), true).toStdString(), "application/json");
    });
}
}
