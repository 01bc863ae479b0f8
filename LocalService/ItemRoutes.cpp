// Racks and presets of the local stand-in: the account's copies under /api/racks and /api/presets,
// with the service's versions ("updated"), idempotent creates and If-Match on changes.
#include "LocalService/Replies.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"

namespace LocalService
{
namespace
{
// Counted in bytes: a body of exactly 65536 is accepted and one more byte gets 413.
constexpr size_t maxItemBody = 65536;

juce::var wrapped (const char* name, const juce::var& value)
{
    auto* o = new juce::DynamicObject();
    o->setProperty (name, value);
    return juce::var (o);
}

bool isItemId (const std::string& id)
{
    return id.size() >= 6 && id.size() <= 40 && id.find_first_not_of ("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

/** The cleaned name, or empty when it is not 1 to 60 characters of text. */
juce::String nameOf (const juce::var& body)
{
    const auto name = body.getProperty ("name", {});
    if (! name.isString())
        return {};
    // The limit is applied after trimming. A name of 61 characters comes back empty like a missing
    // one, so checkFields gives both the same message.
    const auto trimmed = name.toString().trim();
    return trimmed.length() <= 60 ? trimmed : juce::String();
}

/** What a body may change: the error text, empty when the fields are good. */
juce::String checkFields (const std::string& feature, const juce::var& body, bool create)
{
    if (! body.isObject())
        return "the body is not an object";
    if (nameOf (body).isEmpty())
        return "a name of 1 to 60 characters is needed";
    if (feature == "racks")
    {
        const auto kind = body.getProperty ("kind", {}).toString();
        // Checked on create alone, because a change keeps the stored kind whatever the body says.
        if (create && kind != "effect" && kind != "synth")
            return "kind is effect or synth";
        const auto* slots = body.getProperty ("slots", {}).getArray();
        // An empty array is accepted; a missing one or one of five is not.
        if (slots == nullptr || slots->size() > 4)
            return "slots is an array of at most four";
        return {};
    }
    if (create && ! isValidPluginId (body.getProperty ("plugin", {}).toString()))
        return "plugin is a plug-in id";
    if (! body.getProperty ("values", {}).isObject())
        return "values is an object";
    return {};
}
}

// Status 0 turns the feature on again, since the readers of this map test for a value other than
// 0.
void Server::refuseFeature (const std::string& feature, int status)
{
    std::lock_guard<std::mutex> guard (lock);
    refusedFeatures[feature] = status;
}

void Server::delayItems (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    itemDelayMs = ms;
}

// Returns deep copies in order of creation, so the caller can keep them without the lock. Removed
// items are included as their short removal records, because order never loses an id.
juce::var Server::items (const std::string& feature, const std::string& accountId) const
{
    std::lock_guard<std::mutex> guard (lock);
    juce::Array<juce::var> list;
    if (const auto a = accountItems.find (accountId); a != accountItems.end())
        if (const auto f = a->second.find (feature); f != a->second.end())
            for (const auto& id : f->second.order)
                list.add (f->second.byId.at (id).record.clone());
    return juce::var (list);
}

void Server::joinAs (const Person& person)
{
    std::lock_guard<std::mutex> guard (lock);
    account = person;
}

// Takes the lock itself, and the mutex is not recursive, so it must not be called with the lock
// held. A token without a person of its own falls back to the account set by joinAs.
Person Server::personFor (const httplib::Request& req) const
{
    const auto header = req.get_header_value ("Authorization");
    std::lock_guard<std::mutex> guard (lock);
    if (header.rfind ("Bearer ", 0) == 0)
        if (const auto it = tokenPeople.find (header.substr (7)); it != tokenPeople.end())
            return it->second;
    return account;
}

// Takes no lock although it reads maps the other methods guard, so the caller has to hold it.
void Server::addItemsToSync (juce::DynamicObject& answer, const std::string& accountId, bool full, juce::int64 since) const
{
    for (const auto* feature : { "racks", "presets" })
    {
        // A feature that is switched off leaves its key out of the answer, which differs from the
        // empty list of an account without items.
        if (const auto r = refusedFeatures.find (feature); r != refusedFeatures.end() && r->second != 0)
            continue;
        // A full sync lists what still exists; a partial one lists what changed after since,
        // removals included. With items at 3, 5 (removed) and 7, full gives 3 and 7, while since 4
        // gives 5 and 7.
        juce::Array<juce::var> list;
        if (const auto a = accountItems.find (accountId); a != accountItems.end())
            if (const auto f = a->second.find (feature); f != a->second.end())
                for (const auto& id : f->second.order)
                    if (const auto& item = f->second.byId.at (id); full ? ! item.removed : item.seq > since)
                        list.add (item.record);
        answer.setProperty (feature, list);
    }
}

void Server::addItemRoutes()
{
    for (const std::string feature : { "racks", "presets" })
    {
        const auto one = feature == "racks" ? "rack" : "preset";

        // Runs the handler for the signed-in account's items of the feature, after the delay and the
        // feature switch; the lock is held while it runs.
        const auto handle = [this, feature] (std::function<void (const httplib::Request&, httplib::Response&, Items&)> body) {
            return [this, feature, body] (const httplib::Request& req, httplib::Response& res) {
                int delay = 0;
                {
                    // The delay is copied under a short lock, so other requests are not held up
                    // during the wait.
                    std::lock_guard<std::mutex> guard (lock);
                    delay = itemDelayMs;
                }
                // When the wait reports a release, the handler leaves without doing any of the
                // work.
                if (delay > 0 && waitReleased (delay))
                    return;
                if (! signedIn (req, res))
                    return;
                // Has to come before the lock below, which personFor takes too.
                const auto person = personFor (req);
                std::lock_guard<std::mutex> guard (lock);
                if (const auto r = refusedFeatures.find (feature); r != refusedFeatures.end() && r->second != 0)
                {
                    sendError (res, r->second, "not_found", "This service keeps no " + feature + ".");
                    return;
                }
                if (req.body.size() > maxItemBody)
                {
                    sendError (res, 413, "too_large", "That is too big.");
                    return;
                }
                // Indexing creates an empty set of items on an account's first use, so handlers
                // need no case for a missing one.
                body (req, res, accountItems[person.id][feature]);
            };
        };

        // Call with the lock held. Versions are the clock in milliseconds but always rise: if the
        // last was 1000 and the clock still says 1000, the next is 1001. itemsSeq rises with it,
        // and callers store that value in the item before letting go of the lock.
        const auto nextVersion = [this] {
            lastUpdated = std::max (juce::Time::currentTimeMillis(), lastUpdated + 1);
            ++itemsSeq;
            nudge();
            return lastUpdated;
        };

        serve ("GET", "/api/" + feature, handle ([feature] (const httplib::Request&, httplib::Response& res, Items& items) {
            juce::Array<juce::var> list;
            for (const auto& id : items.order)
                list.add (items.byId.at (id).record);
            sendJson (res, 200, wrapped (feature.c_str(), list));
        }));

        serve ("POST", "/api/" + feature, handle ([this, feature, one, nextVersion] (const httplib::Request& req, httplib::Response& res, Items& items) {
            const auto idem = req.get_header_value ("Idempotency-Key");
            if (! idem.empty())
            {
                // Must precede the replay check, because the stored 201 answer outlives the item
                // and would otherwise present a removed item as existing.
                if (const auto made = items.createdBy.find (idem); made != items.createdBy.end() && items.byId.at (made->second).removed)
                {
                    sendJson (res, 200, wrapped ("removed", true));
                    return;
                }
                // A repeated key gets the first answer again, with no new item or version; the new
                // body is not looked at.
                if (const auto replay = items.replays.find (idem); replay != items.replays.end())
                {
                    res.status = replay->second.first;
                    res.set_content (replay->second.second, "application/json");
                    return;
                }
            }
            const auto body = OutsideJson::parse (juce::String::fromUTF8 (req.body.c_str()));
            // Refused before nextVersion, so a bad body neither moves the versions nor nudges. Its
            // key is not recorded either, and a corrected body may use it again.
            if (const auto error = checkFields (feature, body, true); error.isNotEmpty())
            {
                sendError (res, 400, "invalid", error.toStdString());
                return;
            }
            const auto id = randomId (24);
            const auto time = nextVersion();
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", juce::String (id));
            if (feature == "racks")
                o->setProperty ("kind", body["kind"]);
            else
                o->setProperty ("plugin", body["plugin"]);
            o->setProperty ("name", nameOf (body));
            if (feature == "racks")
                o->setProperty ("slots", body["slots"]);
            else
                o->setProperty ("values", body["values"]);
            o->setProperty ("created", time);
            o->setProperty ("updated", time);
            items.order.push_back (id);
            items.byId[id] = Item { juce::var (o), itemsSeq, false };
            // The text is made once and kept under the key, so a replay is identical to the first
            // answer even after the item has been changed.
            const auto answer = juce::JSON::toString (wrapped (one, juce::var (o)), true, 15).toStdString();
            if (! idem.empty())
            {
                items.replays[idem] = { 201, answer };
                items.createdBy[idem] = id;
            }
            res.status = 201;
            res.set_content (answer, "application/json");
        }));

        // Builds the handler for PATCH or DELETE; both share the lookup and the version check, so
        // neither can act on an outdated copy.
        const auto change = [this, one, nextVersion, feature] (bool remove) {
            return [this, one, nextVersion, feature, remove] (const httplib::Request& req, httplib::Response& res, Items& items) {
                const auto id = req.matches[1].str();
                const auto it = items.byId.find (id);
                // A removed item is answered like an unknown one, so deleting twice gives 200 and
                // then 404.
                if (! isItemId (id) || it == items.byId.end() || it->second.removed)
                {
                    sendError (res, 404, "not_found", "There is no such " + std::string (one) + ".");
                    return;
                }
                const auto match = req.get_header_value ("If-Match");
                if (match.empty())
                {
                    sendError (res, 428, "precondition_required", "If-Match is needed.");
                    return;
                }
                auto& item = it->second;
                // The header is compared as bare digits, without quotes. If the item is at 1005
                // and the client sends 1001, it gets 409 with the current record, from which it
                // can take the version for another try.
                if (match != item.record["updated"].toString().toStdString())
                {
                    sendJson (res, 409, wrapped (one, item.record));
                    return;
                }
                // The item is replaced, not erased: its id stays in byId and order, with a new
                // sequence number, so a partial sync can report the removal.
                if (remove)
                {
                    auto* gone = new juce::DynamicObject();
                    gone->setProperty ("id", juce::String (id));
                    if (feature == "presets")
                        gone->setProperty ("plugin", item.record["plugin"]);
                    gone->setProperty ("removed", true);
                    // This raises itemsSeq, which the next line stores, so the order of the two
                    // matters.
                    gone->setProperty ("updated", nextVersion());
                    item = Item { juce::var (gone), itemsSeq, true };
                    sendJson (res, 200, wrapped ("removed", true));
                    return;
                }
                const auto body = OutsideJson::parse (juce::String::fromUTF8 (req.body.c_str()));
                if (const auto error = checkFields (feature, body, false); error.isNotEmpty())
                {
                    sendError (res, 400, "invalid", error.toStdString());
                    return;
                }
                // Lists hand out the stored record by reference, so the change is made on a clone
                // and swapped in; an answer that already holds the old record keeps it unchanged.
                auto record = item.record.clone();
                record.getDynamicObject()->setProperty ("name", nameOf (body));
                // Just the name, the slots or values, and the version change; id, kind or plugin,
                // and created come from the old record.
                record.getDynamicObject()->setProperty (feature == "racks" ? "slots" : "values", body[feature == "racks" ? "slots" : "values"]);
                record.getDynamicObject()->setProperty ("updated", nextVersion());
                item = Item { record, itemsSeq, false };
                sendJson (res, 200, wrapped (one, record));
            };
        };
        serve ("PATCH", "/api/" + feature + "/([^/]+)", handle (change (false)));
        serve ("DELETE", "/api/" + feature + "/([^/]+)", handle (change (true)));
    }
}
}
