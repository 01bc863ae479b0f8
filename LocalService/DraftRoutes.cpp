// Drafts on the account in the local stand-in: new plug-ins with their first working copy (replayed by
// the Idempotency-Key), working copies of published plug-ins, deleting copies, drafts and unpublished
// plug-ins, the kept source archives of releases, the plug-ins' conversations, and the account's
// working copies as /api/sync carries them.
#include "LocalService/CopyState.h"
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/Replies.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"

#include <set>

namespace LocalService
{
namespace
{
// Both limits are checked before anything of a post is kept. The text limit counts characters, not
// bytes.
constexpr size_t maxConversationBatch = 50;
constexpr int maxConversationText = 32000;

// The fields that the creating routes and the sync have in common. Each call makes a new object,
// so accountCopiesForSync can add to it without touching the copy.
juce::var copyObject (const Server::WorkingCopy& copy)
{
    return OutsideJson::objectOf ({ { "id", juce::String (copy.id) }, { "number", copy.number },
                       { "state", copy.published ? "published" : "active" }, { "plugin", juce::String (copy.plugin) } });
}
}

// Guarded by the server's lock and created in addDraftRoutes, which must run before the handles
// below are used.
struct Server::DraftState
{
    std::map<std::string, std::pair<int, std::string>> replays;  // account + Idempotency-Key: the first answer
    // Public ids whose forks are refused: POST /api/plugins looks here for forked_from.
    std::set<std::string> noCopies;
    std::vector<std::string> made;
    int loseAnswers = 0;
    std::map<std::string, std::pair<std::string, std::string>> archives;  // plugin|release: zip, header
    bool accountFull = false;
    // The body of every signed-in conversation post, including those that were then refused.
    std::vector<juce::var> posts;
};

void Server::closeCopies (const std::string& publicId)
{
    std::lock_guard<std::mutex> guard (lock);
    drafts->noCopies.insert (publicId);
}

// The next count creations are carried out but their answers are cut off. A replayed answer does
// not use up the count.
void Server::losePluginAnswers (int count)
{
    std::lock_guard<std::mutex> guard (lock);
    drafts->loseAnswers = count;
}

std::vector<std::string> Server::pluginsMade() const
{
    std::lock_guard<std::mutex> guard (lock);
    return drafts->made;
}

// Marks the copy published and keeps it, so the sync can still report it with its closing release.
// The release is named by the package's SHA-256, which is also returned; an unknown number changes
// nothing and returns an empty string.
std::string Server::publishCopyElsewhere (int number, const juce::MemoryBlock& package, Releases* releases)
{
    std::string sha;
    {
        std::lock_guard<std::mutex> guard (lock);
        const auto it = copies->copies.find (number);
        if (it == copies->copies.end())
            return {};
        sha = Crypto::sha256Hex (package.getData(), package.getSize()).toStdString();
        it->second.published = true;
        it->second.closedRelease = sha;
        copies->closed.insert (number);
        if (auto* items = plugins.getArray())
            for (auto& item : *items)
                if (item["publicId"].toString().toStdString() == it->second.plugin)
                    if (auto* entry = item.getDynamicObject())
                    {
                        entry->setProperty ("stage", "published");
                        entry->setProperty ("hash", juce::String (sha));
                    }
        if (releases != nullptr)
            releases->add (it->second.plugin, package);
    }
    // Comes after the block so that the lock is already released, as with the other nudges in this
    // file.
    nudge();
    return sha;
}

void Server::setSourceArchive (const std::string& plugin, const std::string& release, const std::string& zip, const std::string& headerRelease)
{
    std::lock_guard<std::mutex> guard (lock);
    // The archive is found under the release asked for, but its header may name another one, which
    // lets a test serve a mismatch. The route's id pattern has no "|", so the joined key splits in
    // one way only.
    drafts->archives[plugin + "|" + release] = { zip, headerRelease.empty() ? release : headerRelease };
}

void Server::fillAccount (bool on)
{
    std::lock_guard<std::mutex> guard (lock);
    drafts->accountFull = on;
}

std::vector<juce::var> Server::conversationPosts() const
{
    std::lock_guard<std::mutex> guard (lock);
    return drafts->posts;
}

// Takes no lock, so the caller must hold it while the copies are read.
juce::var Server::accountCopiesForSync() const
{
    juce::Array<juce::var> list;
    for (const auto& [number, copy] : copies->copies)
    {
        auto entry = copyObject (copy);
        auto* o = entry.getDynamicObject();
        o->setProperty ("publicId", juce::String (copy.id));
        o->setProperty ("title", juce::String (copy.title));
        o->setProperty ("rev", copy.rev);
        o->setProperty ("type", juce::String (copy.type));
        // The snapshot is described by its size and origin; its bytes are not part of the sync. A
        // copy without a snapshot has bytes 0.
        o->setProperty ("snapshot", OutsideJson::objectOf ({ { "bytes", (juce::int64) copy.snapshot.size() }, { "at", copy.snapshotAt },
                                                { "device", juce::String (copy.device) }, { "via", juce::String (copy.via) } }));
        if (copy.published)
            o->setProperty ("closed", OutsideJson::objectOf ({ { "plugin", juce::String (copy.plugin) }, { "release", juce::String (copy.closedRelease) } }));
        list.add (entry);
    }
    // Deleted copies are listed as removed, so a computer can tell a deletion from a copy it has
    // not heard of.
    for (const auto& id : copies->removedIds)
        list.add (OutsideJson::objectOf ({ { "id", juce::String (id) }, { "removed", true } }));
    return list;
}

// Creates drafts but not copies, which must exist by the time a request arrives.
void Server::addDraftRoutes()
{
    drafts = std::make_shared<DraftState>();

    // The account's plug-in entry of the id; null when there is none of this account.
    const auto ownEntry = [this] (const std::string& publicId) -> juce::DynamicObject* {
        if (auto* items = plugins.getArray())
            for (auto& item : *items)
                if (item["publicId"].toString().toStdString() == publicId && item["handle"].toString().toStdString() == account.handle)
                    return item.getDynamicObject();
        return nullptr;
    };

    serve ("POST", "/api/plugins", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto person = personFor (req);
        std::lock_guard<std::mutex> guard (lock);
        const auto key = req.get_header_value ("Idempotency-Key");
        // The account is part of the key, so two accounts sending the same Idempotency-Key do not
        // get each other's answers.
        const auto replayKey = person.id + "|" + key;
        // Looked up before the body is read: a repeated key gets the first answer even if its body
        // differs. Refusals return before anything is stored, so a request that failed can be sent
        // again with the same key.
        if (! key.empty())
            if (const auto it = drafts->replays.find (replayKey); it != drafts->replays.end())
            {
                res.status = it->second.first;
                res.set_content (it->second.second, "application/json");
                return;
            }
        const auto body = OutsideJson::parse (juce::String (req.body));
        if (! body.isObject())
            return sendError (res, 400, "bad_request", "The plugin needs a title.");
        const auto title = body["title"].toString().substring (0, 80).toStdString();
        const auto forkedFrom = body["forked_from"].toString().toStdString();
        if (! forkedFrom.empty() && drafts->noCopies.count (forkedFrom) > 0)
        {
            sendJson (res, 403, OutsideJson::objectOf ({ { "error", "This plugin does not allow copies." }, { "code", "no_copy" } }));
            return;
        }

        const auto publicId = "p_" + randomId (10);
        // Starts from an empty list when plugins is not an array yet, so the first plug-in needs
        // no special case.
        juce::Array<juce::var> list;
        if (const auto* items = plugins.getArray())
            list = *items;
        list.add (OutsideJson::objectOf ({ { "publicId", juce::String (publicId) }, { "handle", juce::String (person.handle) },
                              { "author", juce::String (person.handle) }, { "name", juce::String (title) }, { "stage", "draft" } }));
        plugins = juce::var (list);
        drafts->made.push_back (publicId);
        // The reference stays valid while the answer is built, because std::map does not move its
        // elements.
        const auto& copy = copies->add (publicId, title);
        sendJson (res, 201, OutsideJson::objectOf ({ { "plugin", OutsideJson::objectOf ({ { "publicId", juce::String (publicId) } }) }, { "workingCopy", copyObject (copy) } }));
        // Must stand after sendJson, which fills the answer, and before the cut below, which
        // empties the body. A client that lost its answer and repeats the key then gets the full
        // one, and no second plug-in is made.
        if (! key.empty())
            drafts->replays[replayKey] = { res.status, res.body };
        if (drafts->loseAnswers > 0)
        {
            // Made, then the connection is cut before the answer's body.
            --drafts->loseAnswers;
            const auto size = res.body.size();
            res.body.clear();
            // The full size is announced but the provider fails at once, so the client sees a
            // broken transfer rather than a short, complete answer.
            res.set_content_provider (size, "application/json", [] (size_t, size_t, httplib::DataSink&) { return false; });
        }
    });

    serve ("POST", "/api/plugins/([A-Za-z0-9_-]{1,40})/working-copies", [this, ownEntry] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto id = req.matches[1].str();
        const auto* entry = ownEntry (id);
        if (entry == nullptr)
            return sendError (res, 404, "not_found", "There is no such plugin.");
        // The copy takes the plug-in's current name as its title. Asking again makes another copy
        // with the next number, as there is no replay key here.
        const auto& copy = copies->add (id, entry->getProperty ("name").toString().toStdString());
        sendJson (res, 201, OutsideJson::objectOf ({ { "workingCopy", copyObject (copy) } }));
    });

    serve ("DELETE", "/api/working-copies/(w_[a-z0-9]{1,40})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto id = req.matches[1].str();
        // 0 means not found, because copy numbers start at 1.
        int number = 0;
        {
            std::lock_guard<std::mutex> guard (lock);
            for (const auto& [n, copy] : copies->copies)
                if (copy.id == id)
                    number = n;
        }
        if (number == 0)
            return sendError (res, 404, "not_found", "There is no such working copy.");
        // Runs after the lock is released; the block above only turns the id into a number.
        deleteWorkingCopy (number);
        sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true } }));
    });

    serve ("DELETE", "/api/drafts/([0-9]{1,9})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        // The pattern allows at most nine digits, so the largest value, 999999999, fits an int and
        // std::stoi does not throw.
        const int number = std::stoi (req.matches[1].str());
        if (workingCopy (number).number == 0)
            return sendError (res, 404, "not_found", "There is no such draft.");
        deleteWorkingCopy (number);
        sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true } }));
    });

    serve ("DELETE", "/api/plugins/([A-Za-z0-9_-]{1,40})", [this, ownEntry] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto id = req.matches[1].str();
        {
            std::lock_guard<std::mutex> guard (lock);
            const auto* entry = ownEntry (id);
            if (entry == nullptr)
                return sendError (res, 404, "not_found", "There is no such plugin.");
            // The request must say only=draft, so a client that believes it deletes a draft cannot
            // remove a plug-in published in the meantime. Without that parameter even a draft gets
            // the 409.
            if (entry->getProperty ("stage").toString() == "published" || req.get_param_value ("only") != "draft")
            {
                sendJson (res, 409, OutsideJson::objectOf ({ { "code", "not_draft" }, { "error", "This plugin is published: it stays." } }));
                return;
            }
            juce::Array<juce::var> list;
            if (const auto* items = plugins.getArray())
                for (const auto& item : *items)
                    if (item["publicId"].toString().toStdString() != id)
                        list.add (item);
            // Replacing the list may free the object that entry points to, so entry must not be
            // used from here on.
            plugins = juce::var (list);
        }
        // The plug-in leaves the list first, then its copies go one by one with the lock released.
        for (const auto number : workingCopiesOf (id))
            deleteWorkingCopy (number);
        nudge();
        sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true } }));
    });

    // A new name for an own plug-in: {title}, 1 to 60 characters once trimmed. Visibility, copies and the
    // demo are SharingRoutes.cpp's; other changes, and names of plug-ins this stand-in does not hold, are
    // accepted as every other account request is.
    serve ("PATCH", "/api/plugins/([A-Za-z0-9_-]{1,40})", [this, ownEntry] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto body = OutsideJson::parse (juce::String::fromUTF8 (req.body.c_str()));
        if (! body.isObject())
            return sendError (res, 400, "bad_request", "The change is a JSON object.");
        // A true result means that changeOwnPlugin has already written the answer. It is asked
        // only when there is no title, so a body with a title and other fields changes the name
        // alone.
        if (! body.hasProperty ("title") && changeOwnPlugin (req.matches[1].str(), body, res))
            return;
        if (! body.hasProperty ("title"))
            return sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true } }));
        // A title that is not a string, such as the number 5, becomes empty and is refused below
        // instead of being turned into "5".
        const auto title = body["title"].isString() ? body["title"].toString().trim() : juce::String();
        if (title.isEmpty() || title.length() > 60)
            return sendError (res, 400, "bad_request", "A plugin name is 1 to 60 characters.");
        bool renamed = false;
        {
            std::lock_guard<std::mutex> guard (lock);
            if (auto* entry = ownEntry (req.matches[1].str()))
            {
                entry->setProperty ("name", title);
                renamed = true;
            }
        }
        // An unknown plug-in still gets the 200, but without a nudge, since nothing has changed.
        if (renamed)
            nudge();
        sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true }, { "publicId", juce::String (req.matches[1].str()) }, { "title", title } }));
    });

    serve ("GET", "/api/plugins/([A-Za-z0-9_-]{1,40})/source-archive", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto it = drafts->archives.find (req.matches[1].str() + "|" + req.get_param_value ("release"));
        if (it == drafts->archives.end())
            return sendError (res, 404, "not_found", "This release keeps no source.");
        res.set_header ("X-Source-Release", it->second.second);
        res.set_content (it->second.first, "application/zip");
    });

    serve ("POST", "/api/plugins/([A-Za-z0-9_-]{1,40})/conversation", [this, ownEntry] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto body = OutsideJson::parse (juce::String (req.body));
        // Recorded before the checks below, so conversationPosts also shows a test what was
        // refused.
        drafts->posts.push_back (body);
        const auto id = req.matches[1].str();
        if (ownEntry (id) == nullptr)
            return sendError (res, 404, "not_found", "There is no such plugin.");
        if (drafts->accountFull)
        {
            sendJson (res, 413, OutsideJson::objectOf ({ { "code", "account_full" }, { "error", "Your account is full." } }));
            return;
        }
        const auto* entries = body["entries"].getArray();
        if (entries == nullptr || entries->size() > (int) maxConversationBatch)
            return sendError (res, 400, "bad_request", "Send 1 to 50 entries.");
        // The whole batch is checked before any of it is kept: one bad entry among 50 refuses them
        // all, and the computer can send the corrected batch without partial results.
        for (const auto& e : *entries)
            if (e["client_id"].toString().isEmpty() || e["text"].toString().length() > maxConversationText)
                return sendError (res, 400, "bad_request", "An entry has no client id or a text too long.");
        int accepted = 0, duplicates = 0;
        // The lock taken above covers this call, as keepConversation requires. Resent entries are
        // no error: three entries of which one is already known give 200 with accepted 2 and
        // duplicates 1.
        keepConversation (id, *entries, accepted, duplicates);
        sendJson (res, 200, OutsideJson::objectOf ({ { "accepted", accepted }, { "duplicates", duplicates } }));
    });
}
}
