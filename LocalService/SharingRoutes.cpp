// Who can get an own plug-in at the local stand-in: its invites (GET, POST, DELETE
// /api/plugins/<id>/invites), resubmitting and withdrawing its market submission, and the PATCH of its
// visibility, copies ("remix") and demo that the account's sync then carries.
#include "LocalService/Replies.h"
#include "Foundation/OutsideJson.h"

#include <algorithm>

namespace LocalService
{
// Changes who gets a plug-in of the account and where its market listing stands. Each handler
// checks the sign-in, takes the server's lock, finds the plug-in with ownPlugin, and then either
// refuses with an error reply or edits the entry in place. Edits to listing, visibility, licence
// and demo end in nudge. Invites are held apart from the plug-in entries, in this state, and their
// handlers answer with the whole list. The lock must be held for as long as the pointer from
// ownPlugin is in use.
struct Server::SharingState
{
    struct Invite
    {
        juce::String who;  // as typed: an email, or an at sign and a handle
        bool accepted = false;
    };
    // Looking up an id with [] adds an empty list for it, so the handlers confirm ownership first
    // and unknown ids leave no entries behind.
    std::map<std::string, std::vector<Invite>> invites;  // by public id
};

namespace
{
constexpr size_t maxInvites = 200;
constexpr const char* notYours = "That plugin is not one of yours on this account.";

const juce::StringArray visibilities { "private", "invite", "link", "public" };

// An invitee as typed: an email (something@something.something) or "@" and a handle, at most 120 characters.
juce::String inviteeOf (const juce::var& body)
{
    // A "who" that is text wins; otherwise "email" is tried. An empty result means there is no
    // usable invitee, and callers test for that.
    const auto raw = body["who"].isString() ? body["who"] : body["email"];
    if (! raw.isString())
        return {};
    const auto who = raw.toString().trim();
    if (who.isEmpty() || who.length() > 120 || who.containsAnyOf (" \t\r\n<>\"'"))
        return {};
    // "@ann_1" passes; "@" alone and "@ann!" do not.
    if (who.startsWithChar ('@'))
        return who.length() > 1 && who.substring (1).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ? who : juce::String();
    const auto at = who.indexOfChar ('@');
    const auto domain = who.substring (at + 1);
    return at > 0 && ! domain.containsChar ('@') && domain.indexOfChar ('.') > 0 && ! domain.endsWithChar ('.') ? who : juce::String();
}

// A missing price reads as 0, so the entry counts as free.
bool priced (const juce::DynamicObject& entry) { return (int) entry.getProperty ("priceCents") > 0; }

juce::String listingState (const juce::DynamicObject& entry)
{
    // An entry that was never submitted has no listing and reads as "none", which no review step
    // accepts as a start.
    return entry.getProperty ("listing").getProperty ("state", "none").toString();
}

void setListingState (juce::DynamicObject& entry, const juce::String& state)
{
    auto listing = entry.getProperty ("listing");
    // The listing is copied before the change because copies of a var share one object; writing
    // into it directly would also change it for any other holder. The other listing fields, such
    // as the note, are kept.
    auto* o = listing.getDynamicObject() != nullptr ? new juce::DynamicObject (*listing.getDynamicObject()) : new juce::DynamicObject();
    o->setProperty ("state", state);
    entry.setProperty ("listing", juce::var (o));
}
}

juce::DynamicObject* Server::ownPlugin (const std::string& publicId) const
{
    // Both the id and the account's handle must match, so someone else's plug-in looks the same as
    // an unknown one. The lock is not taken here: callers already hold it, and a std::mutex must
    // not be locked twice by one thread.
    if (auto* items = plugins.getArray())
        for (auto& item : *items)
            if (item["publicId"].toString().toStdString() == publicId && item["handle"].toString().toStdString() == account.handle)
                return item.getDynamicObject();
    return nullptr;
}

void Server::setListing (const std::string& publicId, const std::string& state, const std::string& note)
{
    std::lock_guard<std::mutex> guard (lock);
    if (auto* entry = ownPlugin (publicId))
    {
        setListingState (*entry, juce::String (state));
        // Read again after setListingState, which put a new object there. That also guarantees
        // that the object exists, so the note can be written without a null check. An id that is
        // not the account's changes nothing.
        auto listing = entry->getProperty ("listing");
        listing.getDynamicObject()->setProperty ("note", juce::String (note));
        nudge();
    }
}

bool Server::changeOwnPlugin (const std::string& publicId, const juce::var& body, httplib::Response& res)
{
    const bool visibility = body.hasProperty ("visibility"), remix = body.hasProperty ("remix"), demo = body.hasProperty ("demo");
    // False means that the body names none of the three fields and nothing was answered. Every
    // later return is true, also after an error reply.
    if (! visibility && ! remix && ! demo)
        return false;
    // All the checks below come before the first write, so a request with a good visibility and a
    // bad demo changes nothing at all.
    std::lock_guard<std::mutex> guard (lock);
    auto* entry = ownPlugin (publicId);
    if (entry == nullptr)
        return sendError (res, 404, "not_found", notYours), true;
    const auto to = body["visibility"].toString();
    if (visibility && (! body["visibility"].isString() || ! visibilities.contains (to)))
        return sendError (res, 400, "bad_request", "Visibility is private, invite, link or public."), true;
    // The price counts for "link" alone here; a priced plug-in may still be private, invite or
    // public.
    if (visibility && to == "link" && priced (*entry))
        return sendError (res, 400, "priced", "A priced plugin can't be shared by link."), true;
    const auto remixTo = body["remix"].toString();
    if (remix && (! body["remix"].isString() || (remixTo != "copy" && remixTo != "none")))
        return sendError (res, 400, "bad_request", "Copies are \"copy\" or \"none\"."), true;
    if (remix && remixTo == "copy" && priced (*entry))
        return sendError (res, 400, "priced", "Paid plugins can never be copied."), true;
    // These point into body, which outlives them. A demo that is void is a request to remove it,
    // so it skips the shape check below.
    const auto& d = body["demo"];
    const auto* sounds = d["sounds"].getArray();
    const auto soundsOk = sounds != nullptr && ! sounds->isEmpty() && sounds->size() <= 16
                          && std::all_of (sounds->begin(), sounds->end(), [] (const juce::var& s) { return s.isString(); });
    if (demo && ! d.isVoid() && (d.getDynamicObject() == nullptr || ! d["first"].isString() || ! soundsOk))
        return sendError (res, 400, "bad_request", "A demo is {first, sounds} with 1 to 16 sounds."), true;
    if (visibility)
    {
        entry->setProperty ("visibility", to);
        if (to == "link")
            entry->setProperty ("sharing", OutsideJson::objectOf ({ { "shareLink", juce::String (url ("/l/" + publicId)) } }));
        else
            entry->removeProperty ("sharing");
        // Leaving the public state also ends a submission: "submitted" or "approved" becomes
        // "withdrawn". Other states, such as "changes_requested", stay and can still be
        // resubmitted.
        if (to != "public" && (listingState (*entry) == "submitted" || listingState (*entry) == "approved"))
            setListingState (*entry, "withdrawn");
    }
    // The request says "copy" or "none", while the entry and the sync say "remix" or "use".
    if (remix)
        entry->setProperty ("license", remixTo == "copy" ? "remix" : "use");
    if (demo)
    {
        if (d.isVoid())
            entry->removeProperty ("demo");
        else
            entry->setProperty ("demo", d);
    }
    nudge();
    // The reply fills in the defaults for fields the entry does not have: private, and use without
    // copying.
    sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true }, { "publicId", juce::String (publicId) },
                                                 { "visibility", entry->hasProperty ("visibility") ? entry->getProperty ("visibility") : juce::var ("private") },
                                                 { "license", entry->hasProperty ("license") ? entry->getProperty ("license") : juce::var ("use") } }));
    return true;
}

void Server::addSharingRoutes()
{
    // Every call starts with an empty set of invites. It must come before the handlers run, as
    // they use the pointer unchecked.
    sharing = std::make_shared<SharingState>();
    // Callers hold the lock. The handlers take this lambda by value, since it is a local that is
    // gone once this method returns.
    const auto list = [this] (const std::string& id) {
        juce::Array<juce::var> out;
        for (const auto& i : sharing->invites[id])
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("who", i.who);
            if (i.who.startsWithChar ('@'))
                o->setProperty ("handle", i.who.substring (1));
            else
                o->setProperty ("email", i.who);
            o->setProperty ("state", i.accepted ? "accepted" : "invited");
            o->setProperty ("accepted", i.accepted);
            out.add (juce::var (o));
        }
        return OutsideJson::objectOf ({ { "invites", out } });
    };

    serve ("GET", "/api/plugins/([A-Za-z0-9_-]{1,40})/invites", [this, list] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        if (ownPlugin (req.matches[1].str()) == nullptr)
            return sendError (res, 404, "not_found", notYours);
        sendJson (res, 200, list (req.matches[1].str()));
    });

    serve ("POST", "/api/plugins/([A-Za-z0-9_-]{1,40})/invites", [this, list] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto body = OutsideJson::parse (juce::String::fromUTF8 (req.body.c_str()));
        const auto who = body.isObject() ? inviteeOf (body) : juce::String();
        std::lock_guard<std::mutex> guard (lock);
        const auto id = req.matches[1].str();
        // Ownership is checked before the invitee, so a bad address for a foreign plug-in gets 404
        // and not 400.
        if (ownPlugin (id) == nullptr)
            return sendError (res, 404, "not_found", notYours);
        if (who.isEmpty())
            return sendError (res, 400, "bad_request", "Invite someone by email or @handle.");
        auto& people = sharing->invites[id];
        if (std::none_of (people.begin(), people.end(), [&] (const auto& i) { return i.who.equalsIgnoreCase (who); }))
        {
            if (people.size() >= maxInvites)
                return sendError (res, 400, "too_many", "A plugin has at most 200 invites.");
            people.push_back ({ who, false });
        }
        sendJson (res, 200, list (id));
    });

    serve ("DELETE", "/api/plugins/([A-Za-z0-9_-]{1,40})/invites", [this, list] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto id = req.matches[1].str();
        if (ownPlugin (id) == nullptr)
            return sendError (res, 404, "not_found", notYours);
        // The parameter is called email but takes a handle too. A missing one is empty, matches
        // nobody and ends in 404.
        const auto who = juce::String::fromUTF8 (req.get_param_value ("email").c_str()).trim();
        auto& people = sharing->invites[id];
        const auto before = people.size();
        people.erase (std::remove_if (people.begin(), people.end(), [&] (const auto& i) { return i.who.equalsIgnoreCase (who); }), people.end());
        // The size before and after tells whether anyone was removed.
        if (people.size() == before)
            return sendError (res, 404, "not_invited", "That person is not invited.");
        sendJson (res, 200, list (id));
    });

    // A submission moved on from the review states it may leave: answered {ok, state}.
    const auto moveListing = [this] (const httplib::Request& req, httplib::Response& res, const juce::StringArray& from, const char* to,
                                const char* code, const char* refusal) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        auto* entry = ownPlugin (req.matches[1].str());
        if (entry == nullptr)
            return sendError (res, 404, "not_found", notYours);
        // The match is by exact text. A listing in any other state, including "none", gets 409 and
        // stays untouched.
        if (! from.contains (listingState (*entry)))
            return sendError (res, 409, code, refusal);
        setListingState (*entry, to);
        nudge();
        sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true }, { "state", juce::String (to) } }));
    };

    // A review that asked for changes, or declined, goes back into review.
    serve ("POST", "/api/plugins/([A-Za-z0-9_-]{1,40})/submission/resubmit", [moveListing] (const httplib::Request& req, httplib::Response& res) {
        // "withdrawn" is not among the starting states, so a withdrawn submission is refused here.
        moveListing (req, res, { "changes_requested", "declined" }, "submitted", "not_resubmittable", "Only a review that asked for changes can be resubmitted.");
    });

    // Withdrawing a submission in review; a live version stays live.
    serve ("DELETE", "/api/plugins/([A-Za-z0-9_-]{1,40})/submission", [moveListing] (const httplib::Request& req, httplib::Response& res) {
        moveListing (req, res, { "submitted" }, "withdrawn", "not_in_review", "Nothing of this plugin is in review.");
    });
}
}
