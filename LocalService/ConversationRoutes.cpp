// The plug-ins' conversations in the local stand-in, as the page reads them: GET
// /api/plugins/<id>/conversation (the newest page, "?since=" a version, "?before=" a seq) and DELETE,
// over what the computers' POST keeps; every delete moves the plug-in's epoch on by one, and the sync
// carries each own plug-in's marker {count, last, epoch}. Also GET /api/connector/status and the test
// switches of these routes.
#include "LocalService/Replies.h"
#include "Foundation/OutsideJson.h"

#include <algorithm>
#include <set>

namespace LocalService
{
namespace
{
// A plain or before= request gets at most this many entries, and a request with since= at most
// sincePageSize below. Since entries are kept in rising ver order, a since= answer that reaches
// its limit holds the lowest matching versions, and asking again with the last ver received
// continues from there.
constexpr size_t pageSize = 50;
constexpr size_t sincePageSize = 200;

// A version or seq as the relay lets it through: digits, perhaps with a fraction.
bool isNumber (const std::string& s)
{
    // The text must begin with a digit and hold at most one dot: "12" and "12.5" pass, while "",
    // ".5", "-1", "1e5" and "1.2.3" fail. The GET route relies on this, because std::stod would
    // throw on text without a number.
    return ! s.empty() && s.size() < 20 && s.find_first_not_of ("0123456789.") == std::string::npos && s.find_first_of ("0123456789") == 0
           && std::count (s.begin(), s.end(), '.') <= 1;
}

// An entry as the page reads it, from what a computer posted.
juce::var pageEntry (const juce::var& kept)
{
    const auto who = kept["who"].toString();
    const auto program = kept["program"].toString();
    const auto said = kept.getProperty ("said_at", {});
    auto* o = new juce::DynamicObject();
    o->setProperty ("seq", kept["seq"]);
    o->setProperty ("ver", kept["ver"]);
    o->setProperty ("kind", kept["kind"].toString());
    // An "own-ai" entry carries its program after a colon, with a fixed name in place of an empty
    // one. Other values of who pass through unchanged.
    o->setProperty ("who", who == "own-ai" ? "own-ai:" + (program.isEmpty() ? juce::String ("Claude Code") : program) : who);
    o->setProperty ("text", kept["text"].toString());
    // The computer's own time wins when it is a number; otherwise the time at which the entry was
    // kept stands in.
    o->setProperty ("at", (said.isInt() || said.isInt64() || said.isDouble()) ? said : kept["at"]);
    // Optional fields are copied only when present, so an entry without a note has no "note"
    // property at all rather than an empty one.
    for (const auto* name : { "said_at", "files", "note" })
        if (kept.hasProperty (name))
            o->setProperty (name, kept[name]);
    return juce::var (o);
}
}

// Shared by the routes and the tests' handles, and guarded by the server's lock. It is created in
// addConversationRoutes, which must run before any method here that reads talks.
struct Server::ConversationState
{
    struct Kept
    {
        std::vector<juce::var> entries;  // with "seq", "ver" and "at" added, oldest first
        // What has been seen, apart from the entries, so that a resent entry is found without a
        // search. A delete clears both sets, and the same entry can then be kept again.
        std::set<std::string> clientIds, dupKeys;
        int epoch = 0;
        // Counts within one plug-in and is not reset by a delete: after three entries and a
        // delete, the next seq is 4.
        juce::int64 nextSeq = 1;
    };
    std::map<std::string, Kept> kept;
    // One counter for all plug-ins, so the versions of one conversation rise but may have gaps.
    // Two entries for A, one for B and one more for A give A the versions 1, 2, 4 with the seqs 1,
    // 2, 3.
    juce::int64 nextVer = 1;
    int refuse = 0;  // the routes answer this status (404: a service without them); 0: they work
    std::vector<std::string> apps;  // the AI apps connected to the account
};

// The caller holds the server's lock; taking it here would deadlock both POST routes. The two
// counters are added to, not reset, so callers start them at 0.
void Server::keepConversation (const std::string& plugin, const juce::Array<juce::var>& entries, int& accepted, int& duplicates)
{
    auto& kept = talks->kept[plugin];
    const auto now = juce::Time::currentTimeMillis() / 1000;
    for (const auto& e : entries)
    {
        const auto clientId = e["client_id"].toString().toStdString();
        const auto dupKey = e["dup_key"].toString().toStdString();
        // An entry is a duplicate by either key, also against an earlier one of the same batch. An
        // empty dup_key is no key and matches nothing. A duplicate leaves both sets as they were,
        // so a new client_id that came with a known dup_key is not remembered.
        if (kept.clientIds.count (clientId) > 0 || (! dupKey.empty() && kept.dupKeys.count (dupKey) > 0))
        {
            ++duplicates;
            continue;
        }
        kept.clientIds.insert (clientId);
        if (! dupKey.empty())
            kept.dupKeys.insert (dupKey);
        // Copying a juce::var shares its object, so the entry is cloned through JSON. Without
        // this, seq, ver and at would also appear in the caller's entries, including the posts
        // that DraftRoutes.cpp keeps as they were sent.
        auto entry = juce::JSON::parse (juce::JSON::toString (e));
        if (auto* o = entry.getDynamicObject())
        {
            o->setProperty ("seq", kept.nextSeq++);
            o->setProperty ("ver", talks->nextVer++);
            o->setProperty ("at", now);
        }
        kept.entries.push_back (entry);
        ++accepted;
    }
}

std::vector<juce::var> Server::conversation (const std::string& plugin) const
{
    std::lock_guard<std::mutex> guard (lock);
    const auto it = talks->kept.find (plugin);
    // Looks up with find, so asking about an unknown plug-in creates no record. The list is a
    // copy, but its objects are still shared with the kept ones.
    return it == talks->kept.end() ? std::vector<juce::var>() : it->second.entries;
}

// Takes no lock, so the caller must hold it. The marker is set on the object that the given var
// shares, which changes the caller's entry in place.
void Server::markConversations (std::map<std::string, juce::var>& entries) const
{
    for (auto& [id, entry] : entries)
    {
        const auto it = talks->kept.find (id);
        auto* o = entry.getDynamicObject();
        // A plug-in that has had neither a post nor a delete has no record and gets no marker.
        // After a delete the record stays, so the marker then says count 0, last 0 and the raised
        // epoch.
        if (it == talks->kept.end() || o == nullptr || entry["origin"].toString() != "mine")
            continue;
        const auto& kept = it->second;
        o->setProperty ("conversation", OutsideJson::objectOf ({ { "count", (int) kept.entries.size() },
                                                                 { "last", kept.entries.empty() ? juce::var (0) : kept.entries.back()["ver"] },
                                                                 { "epoch", kept.epoch } }));
    }
}

void Server::refuseConversations (int status)
{
    std::lock_guard<std::mutex> guard (lock);
    talks->refuse = status;
}

void Server::setConnectorApps (const std::vector<std::string>& apps)
{
    std::lock_guard<std::mutex> guard (lock);
    talks->apps = apps;
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
bool Server::deleteConversation (const std::string& plugin)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        // Creates the record if there is none, so deleting a conversation that never had an entry
        // still moves its epoch from 0 to 1.
        auto& kept = talks->kept[plugin];
        kept.entries.clear();
        kept.clientIds.clear();
        kept.dupKeys.clear();
        ++kept.epoch;
    }
    nudge();
    return true;
}

void Server::addConversationRoutes()
{
    talks = std::make_shared<ConversationState>();
    // Reads plugins and account without locking; the handlers call it with the lock held.
    const auto own = [this] (const std::string& publicId) {
        if (const auto* items = plugins.getArray())
            for (const auto& item : *items)
                if (item["publicId"].toString().toStdString() == publicId && item["handle"].toString().toStdString() == account.handle)
                    return true;
        return false;
    };

    serve ("GET", "/api/plugins/([A-Za-z0-9_-]{1,40})/conversation", [this, own] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto id = req.matches[1].str();
        std::lock_guard<std::mutex> guard (lock);
        // Checked before ownership, so the switched-on status is answered for any id.
        if (talks->refuse != 0)
            return sendError (res, talks->refuse, talks->refuse == 404 ? "not_found" : "refused", "The conversation cannot be read now.");
        if (! own (id))
            return sendError (res, 404, "not_found", "There is no such conversation.");
        const bool since = req.has_param ("since"), before = req.has_param ("before");
        // Without either parameter the value is "0", which passes the check and is then not used.
        // A parameter given without a value is empty and ends in the 400 below.
        const auto value = since ? req.get_param_value ("since") : before ? req.get_param_value ("before") : std::string ("0");
        if ((since && before) || ! isNumber (value))
            return sendError (res, 400, "bad_request", "Ask with since= a version or before= a seq.");
        const auto number = std::stod (value);
        const auto it = talks->kept.find (id);
        // Stands in for a plug-in without a record, which then reads as an empty conversation of
        // epoch 0 and adds nothing to the map.
        static const ConversationState::Kept none;
        const auto& kept = it == talks->kept.end() ? none : it->second;

        // These point into kept.entries, which is sound because the lock is held until the handler
        // returns.
        std::vector<const juce::var*> picked;
        bool more = false;
        if (since)
        {
            for (const auto& e : kept.entries)
                if ((double) e["ver"] > number && picked.size() < sincePageSize)
                    picked.push_back (&e);
        }
        else
        {
            // The newest page, or the page just older than the seq: oldest first.
            size_t end = kept.entries.size();
            // With seqs 1 to 120, a plain request ends at index 120 and starts at 70, giving seqs
            // 71 to 120 and more = true. before=71 then gives 21 to 70, and before=21 gives 1 to
            // 20 with more = false.
            if (before)
                while (end > 0 && (double) kept.entries[end - 1]["seq"] >= number)
                    --end;
            // The comparison comes first because size_t is unsigned: 20 - 50 would wrap to a huge
            // start.
            const size_t start = end > pageSize ? end - pageSize : 0;
            for (size_t i = start; i < end; ++i)
                picked.push_back (&kept.entries[i]);
            more = start > 0;
        }
        juce::Array<juce::var> entries;
        for (const auto* e : picked)
            entries.add (pageEntry (*e));
        // Describes the whole conversation, not the page, in the same form as the sync's marker,
        // so the two can be compared.
        const auto marker = OutsideJson::objectOf ({ { "count", (int) kept.entries.size() },
                                                     { "last", kept.entries.empty() ? juce::var (0) : kept.entries.back()["ver"] },
                                                     { "epoch", kept.epoch } });
        sendJson (res, 200, OutsideJson::objectOf ({ { "entries", entries }, { "more", more }, { "conversation", marker } }));
    });

    serve ("DELETE", "/api/plugins/([A-Za-z0-9_-]{1,40})/conversation", [this, own] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto id = req.matches[1].str();
        {
            std::lock_guard<std::mutex> guard (lock);
            if (talks->refuse != 0)
                return sendError (res, talks->refuse, "refused", "The conversation cannot be deleted now.");
            if (! own (id))
                return sendError (res, 404, "not_found", "There is no such conversation.");
        }
        // The block above has released the lock, which deleteConversation takes for itself. It is
        // taken again below to read the epoch after the delete.
        deleteConversation (id);
        std::lock_guard<std::mutex> guard (lock);
        sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true }, { "epoch", talks->kept[id].epoch } }));
    });

    serve ("GET", "/api/connector/status", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        juce::Array<juce::var> apps;
        for (const auto& a : talks->apps)
            apps.add (juce::String (a));
        sendJson (res, 200, OutsideJson::objectOf ({ { "connected", ! apps.isEmpty() }, { "apps", apps } }));
    });

    // Test switches: the conversation routes answer a status (status=404 as a service without them;
    // status=0 again); the feed's poll interval (seconds=); entries kept for a
    // plug-in as a computer posts them; a delete as the website makes it; the connected AI apps
    // (apps=a,b; empty: none); events added to the AI activity feed (an object or an array of them).
    serve ("POST", "/test/conversation-refuse", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto status = std::atoi (req.get_param_value ("status").c_str());
        // Anything outside 400 to 599 switches the refusal off, including a missing status, which
        // std::atoi reads as 0.
        refuseConversations (status >= 400 && status <= 599 ? status : 0);
        res.status = 204;
    });
    serve ("POST", "/test/activity-every", [this] (const httplib::Request& req, httplib::Response& res) {
        // Held to 1 to 60 seconds; a missing or unreadable value counts as 0 and becomes 1.
        setActivityEvery (juce::jlimit (1, 60, std::atoi (req.get_param_value ("seconds").c_str())));
        res.status = 204;
    });
    serve ("POST", "/test/conversation", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto body = OutsideJson::parse (juce::String (req.body));
        const auto* entries = body["entries"].getArray();
        const auto plugin = req.get_param_value ("plugin");
        if (entries == nullptr || plugin.empty())
            return sendError (res, 400, "bad_request", "Send {entries: [...]} for ?plugin=.");
        int accepted = 0, duplicates = 0;
        {
            std::lock_guard<std::mutex> guard (lock);
            // Goes straight to the store: neither the plug-in's owner nor the batch and text
            // limits of the computers' POST are checked here.
            keepConversation (plugin, *entries, accepted, duplicates);
        }
        nudge();
        sendJson (res, 200, OutsideJson::objectOf ({ { "accepted", accepted }, { "duplicates", duplicates } }));
    });
    serve ("POST", "/test/conversation-delete", [this] (const httplib::Request& req, httplib::Response& res) {
        deleteConversation (req.get_param_value ("plugin"));
        res.status = 204;
    });
    serve ("POST", "/test/connector", [this] (const httplib::Request& req, httplib::Response& res) {
        std::vector<std::string> apps;
        // Names are trimmed and blank ones dropped: "a, ,b" gives a and b, and an empty list makes
        // the status route answer connected = false.
        for (const auto& a : juce::StringArray::fromTokens (juce::String (req.get_param_value ("apps")), ",", ""))
            if (a.trim().isNotEmpty())
                apps.push_back (a.trim().toStdString());
        setConnectorApps (apps);
        res.status = 204;
    });
    serve ("POST", "/test/activity", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto body = OutsideJson::parse (juce::String (req.body));
        if (const auto* list = body.getArray())
            for (const auto& e : *list)
                addActivity (e);
        else if (body.isObject())
            addActivity (body);
        else
            return sendError (res, 400, "bad_request", "Send an event or a list of them.");
        res.status = 204;
    });
}
}
