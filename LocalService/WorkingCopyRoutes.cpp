// The account's working copies in the local stand-in: numbered drafts with a "w_" id, their newest
// snapshot, the computer and way each revision came from, and asset contents by SHA-256. One model
// serves the snapshot and asset routes, the drafts list and the "workingCopies" of /api/sync.
#include "LocalService/CopyState.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Platform/SystemRandom.h"

#include <chrono>
#include <deque>
#include <set>

namespace LocalService
{
namespace
{
// Sizes are compared with >, so a snapshot of exactly 2097152 bytes (2 MiB) still passes.
constexpr size_t maxSnapshotBytes = 2097152;
// 64 MiB, for one asset rather than for a draft's assets together.
constexpr size_t maxAssetBytes = 67108864;

void sendObject (httplib::Response& res, int status, const juce::var& value)
{
    res.status = status;
    res.set_content (juce::JSON::toString (value, true).toStdString(), "application/json");
}

// The var holds a counted reference to the new object, so nothing here deletes it. A name given
// twice keeps the later value.
juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

// Gives the token after "Bearer " (7 characters), or an empty string when the header is absent or
// has another scheme. The match is case-sensitive, and rfind from position 0 tests only the start
// of the header.
std::string bearerOf (const httplib::Request& req)
{
    const auto header = req.get_header_value ("Authorization");
    return header.rfind ("Bearer ", 0) == 0 ? header.substr (7) : std::string();
}

/** The asset contents the snapshot's assets.json names; false when the zip or its list cannot be read. */
bool assetsNamed (const std::string& zip, std::vector<std::string>& shas)
{
    // The stream reads the zip's bytes in place without copying them, so the string must outlive
    // it, and the stream must be declared before the ZipFile that reads from it.
    juce::MemoryInputStream in (zip.data(), zip.size(), false);
    juce::ZipFile file (in);
    // Bytes that are no zip show up as zero entries, so an empty zip is refused along with them.
    if (file.getNumEntries() == 0)
        return false;
    const auto* entry = file.getEntry ("assets.json");
    // A snapshot without the list needs no assets: that counts as success and leaves shas as it
    // was.
    if (entry == nullptr)
        return true;
    std::unique_ptr<juce::InputStream> stream (file.createStreamForEntry (*entry));
    // The entry's recorded size is checked before its contents are read; a list over 1 MiB makes
    // the snapshot unreadable.
    if (stream == nullptr || entry->uncompressedSize > 1048576)
        return false;
    const auto list = OutsideJson::parse (stream->readEntireStreamAsString());
    if (! list.isObject())
        return false;
    // A hash listed twice, or under both "files" and "packed", is returned once, at its first
    // place. Values that are not 64 characters long are skipped without failing the snapshot, and
    // so is a key that is absent or no array.
    std::set<std::string> seen;
    for (const auto* key : { "files", "packed" })
        if (const auto* items = list.getProperty (key, {}).getArray())
            for (const auto& item : *items)
                if (const auto sha = item.getProperty ("sha256", {}).toString().toStdString(); sha.size() == 64 && seen.insert (sha).second)
                    shas.push_back (sha);
    return true;
}
}

int Server::addWorkingCopy (const std::string& plugin, const std::string& title)
{
    std::lock_guard<std::mutex> guard (lock);
    return copies->add (plugin, title).number;
}

// Returns a copy taken under the lock, so the caller can read it while requests go on. An unknown
// number gives a default WorkingCopy.
Server::WorkingCopy Server::workingCopy (int number) const
{
    std::lock_guard<std::mutex> guard (lock);
    const auto it = copies->copies.find (number);
    return it == copies->copies.end() ? WorkingCopy() : it->second;
}

// Stands for a revision made elsewhere. With a draft at revision 3 this makes it 4, so an upload
// that still sends If-Match 3 is answered with a conflict. Unlike the upload route, it checks
// neither the zip nor its assets, and an unknown number changes nothing.
void Server::reviseWorkingCopy (int number, const std::string& snapshot, const std::string& deviceLabel, bool viaConnector)
{
    std::lock_guard<std::mutex> guard (lock);
    if (const auto it = copies->copies.find (number); it != copies->copies.end())
    {
        auto& copy = it->second;
        ++copy.rev;
        copy.snapshot = snapshot;
        copy.device = viaConnector ? "orvek connector" : deviceLabel;
        copy.via = viaConnector ? "connector" : "";
        // No bearer token made this revision, so a later conflict cannot report it as coming from
        // the same install.
        copy.token.clear();
        copy.snapshotAt = juce::Time::currentTimeMillis() / 1000;
    }
}

// The copy stays in the model: its snapshot and assets can still be fetched and sync lists it as
// "published", but it leaves the drafts list and further uploads get 409.
void Server::publishWorkingCopy (int number)
{
    std::lock_guard<std::mutex> guard (lock);
    if (const auto it = copies->copies.find (number); it != copies->copies.end())
        it->second.published = true, copies->closed.insert (number);
}

void Server::deleteWorkingCopy (int number)
{
    std::lock_guard<std::mutex> guard (lock);
    // The id must be saved before the erase destroys the copy that holds it. The number is marked
    // closed even when no such copy existed.
    if (const auto it = copies->copies.find (number); it != copies->copies.end())
        copies->removedIds.insert (it->second.id);
    copies->copies.erase (number);
    copies->closed.insert (number);
}

// Files the bytes under their own hash, the same key the asset route uses, so a snapshot naming
// that hash finds them. The route's size limit is not applied here.
void Server::addWorkingCopyAsset (int number, const std::string& bytes)
{
    std::lock_guard<std::mutex> guard (lock);
    if (const auto it = copies->copies.find (number); it != copies->copies.end())
        it->second.assets[Crypto::sha256Hex (bytes.data(), bytes.size()).toStdString()] = bytes;
}

std::vector<int> Server::workingCopiesOf (const std::string& plugin) const
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<int> numbers;
    for (const auto& [number, copy] : copies->copies)
        if (copy.plugin == plugin)
            numbers.push_back (number);
    return numbers;
}

// The label is what the upload route later records as the device of a revision sent with this
// token.
std::string Server::signInComputer (const std::string& label)
{
    std::lock_guard<std::mutex> guard (lock);
    const auto token = newAccountToken();
    tokens.push_back (token);
    tokenLabels[token] = label;
    saveData();
    return token;
}

// Queues the same answer count times behind those already waiting; zero or less adds nothing. The
// assets flag picks the queue, so snapshot and asset requests can fail independently.
void Server::failUploads (int status, int count, const std::string& body, const std::string& retryAfter, bool assets)
{
    std::lock_guard<std::mutex> guard (lock);
    for (int i = 0; i < count; ++i)
        (assets ? copies->assetAnswers : copies->uploadAnswers).push_back ({ status, body, retryAfter });
}

// Replaces the count rather than adding to it. Only uploads that get stored use it up: with 2, a
// refused upload in between still leaves two answers to lose.
void Server::loseUploadAnswers (int count)
{
    std::lock_guard<std::mutex> guard (lock);
    copies->loseAnswers = count;
}

// Also set, not added. While answers remain to be lost, those go first and this count stays
// untouched.
void Server::holdUploadAnswers (int count)
{
    std::lock_guard<std::mutex> guard (lock);
    copies->holdAnswers = count;
}

void Server::limitDrafts (bool on)
{
    std::lock_guard<std::mutex> guard (lock);
    copies->draftsLimit = on;
}

void Server::tellSameInstall (bool on)
{
    std::lock_guard<std::mutex> guard (lock);
    copies->sameInstallKnown = on;
}

void Server::delayUploads (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    copies->delayMs = ms;
}

// Takes no lock itself: the caller must hold it, as the drafts route does. The mutex is not
// recursive, so locking here as well would deadlock that route.
juce::var Server::draftsList() const
{
    juce::Array<juce::var> list;
    for (const auto& [number, copy] : copies->copies)
        if (! copy.published)
            list.add (makeObject ({ { "id", number }, { "publicId", juce::String (copy.id) }, { "title", juce::String (copy.title) },
                                    { "rev", copy.rev }, { "snapshotBytes", (juce::int64) copy.snapshot.size() },
                                    { "snapshotAt", copy.snapshotAt }, { "device", juce::String (copy.device) },
                                    { "via", juce::String (copy.via) }, { "plugin", juce::String (copy.plugin) },
                                    { "type", juce::String (copy.type) } }));
    return list;
}

// Here "id" is the text id and "number" the number, while the drafts list uses "id" for the number
// and "publicId" for the text. Published copies are included. This takes no lock, so the caller
// must hold it.
juce::var Server::workingCopiesForSync() const
{
    juce::Array<juce::var> list;
    for (const auto& [number, copy] : copies->copies)
    {
        // Revision 0 means nothing has been stored yet, so the snapshot is sent as null instead of
        // an object with zero bytes.
        const auto snapshot = copy.rev > 0 ? makeObject ({ { "bytes", (juce::int64) copy.snapshot.size() }, { "at", copy.snapshotAt },
                                                           { "device", juce::String (copy.device) }, { "via", juce::String (copy.via) } })
                                           : juce::var();
        list.add (makeObject ({ { "id", juce::String (copy.id) }, { "number", number }, { "title", juce::String (copy.title) },
                                { "rev", copy.rev }, { "state", copy.published ? "published" : "active" }, { "snapshot", snapshot },
                                { "plugin", juce::String (copy.plugin) } }));
    }
    return list;
}

void Server::addWorkingCopyRoutes()
{
    // The methods above and the handlers below all reach their state through this pointer, so this
    // must run before any of them. Running it again would start from an empty model.
    copies = std::make_shared<CopyState>();

    serve ("GET", "/api/drafts", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        juce::Array<juce::var> closed;
        for (const auto number : copies->closed)
            closed.add (makeObject ({ { "id", number } }));
        // Without a quota object, "storage" is sent as null.
        const auto storage = quota.isObject() ? quota.getProperty ("storage", {}) : juce::var();
        sendObject (res, 200, makeObject ({ { "drafts", draftsList() }, { "closed", closed }, { "storage", storage } }));
    });

    serve ("PUT", "/api/working-copies/([0-9]{1,9})/snapshot", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        // The route admits at most nine digits, so the largest number is 999999999 and the
        // conversion cannot overflow an int.
        const int number = std::stoi (req.matches[1].str());
        const auto token = bearerOf (req);
        {
            std::lock_guard<std::mutex> guard (lock);
            // Counted before the delay, so uploads that wait together are seen. If two for draft 7
            // arrive during one delay, its count goes to 1 and then 2, and the second is recorded
            // as an overlap. Uploads refused later count too.
            const bool overlap = ++copies->running[number] > 1;
            if (const auto it = copies->copies.find (number); it != copies->copies.end())
                it->second.uploads += 1, it->second.overlaps += overlap ? 1 : 0;
        }
        // The lock is held only to read the delay. Waiting with it held would stop other requests
        // and make overlaps impossible.
        const auto delay = [this] { std::lock_guard<std::mutex> guard (lock); return copies->delayMs; }();
        if (delay > 0)
            waitReleased (delay);

        std::lock_guard<std::mutex> guard (lock);
        // Takes this upload off the running count on every return below. It is declared after the
        // guard, so it is destroyed first, while the lock is still held.
        struct Done { CopyState& s; int n; ~Done() { --s.running[n]; } } done { *copies, number };
        if (copies->answerCanned (copies->uploadAnswers, res))
            return;
        // Looked up afresh because the draft may have been deleted during the delay.
        const auto it = copies->copies.find (number);
        if (it == copies->copies.end())
        {
            sendObject (res, 404, makeObject ({ { "error", "There is no such draft." } }));
            return;
        }
        auto& copy = it->second;
        if (copy.published)
        {
            sendObject (res, 409, makeObject ({ { "code", "published" }, { "rev", copy.rev } }));
            return;
        }
        if (copies->draftsLimit)
        {
            sendObject (res, 403, makeObject ({ { "code", "drafts" }, { "error", "You are trying 5 plugins. Keep one or delete one to build this one." } }));
            return;
        }
        if (req.body.size() > maxSnapshotBytes)
        {
            sendObject (res, 413, makeObject ({ { "error", "this plugin is too large to store" } }));
            return;
        }
        const auto ifMatch = req.get_header_value ("If-Match");
        // Only plain digits pass; quotes, signs and spaces are refused. Ten digits can exceed an
        // int, hence the wider conversion below, which they cannot overflow.
        if (ifMatch.empty() || ifMatch.size() > 10 || ifMatch.find_first_not_of ("0123456789") != std::string::npos)
        {
            sendObject (res, 422, makeObject ({ { "error", "the upload names no revision" } }));
            return;
        }
        // The upload must name the revision it was built on. With revision 4 stored, If-Match 3
        // gets 409 and the details of revision 4, and nothing is changed.
        if (std::stoll (ifMatch) != copy.rev)
        {
            auto answer = makeObject ({ { "code", "conflict" }, { "rev", copy.rev }, { "device", juce::String (copy.device) },
                                        { "via", juce::String (copy.via) }, { "snapshotAt", copy.snapshotAt } });
            // True when the stored revision was uploaded with the same bearer token as this
            // request.
            if (copies->sameInstallKnown)
                answer.getDynamicObject()->setProperty ("sameInstall", ! copy.token.empty() && copy.token == token);
            sendObject (res, 409, answer);
            return;
        }
        std::vector<std::string> named;
        if (! assetsNamed (req.body, named))
        {
            sendObject (res, 422, makeObject ({ { "error", "the snapshot is not a zip this service can read" } }));
            return;
        }
        // Only this draft's own assets count; the same file sent to another draft is still missing
        // here. The sender can put the listed files and repeat the upload with the same If-Match,
        // since the revision has not moved.
        juce::Array<juce::var> missing;
        for (const auto& sha : named)
            if (copy.assets.find (sha) == copy.assets.end())
                missing.add (juce::String (sha));
        if (! missing.isEmpty())
        {
            sendObject (res, 424, makeObject ({ { "code", "missing" }, { "missing", missing } }));
            return;
        }

        // The revision check and this change happen under one lock, so of two uploads naming the
        // same revision only one can be stored.
        ++copy.rev;
        copy.snapshot = req.body;
        copy.token = token;
        // The count comes first because indexing an unknown token would add an empty label for it.
        copy.device = tokenLabels.count (token) > 0 ? tokenLabels[token] : std::string ("orvek on an unknown computer");
        copy.via.clear();
        copy.snapshotAt = juce::Time::currentTimeMillis() / 1000;
        const auto text = juce::JSON::toString (makeObject ({ { "rev", copy.rev } }), true).toStdString();
        if (copies->loseAnswers > 0)
        {
            // Stored, then the connection is cut before the answer's body.
            --copies->loseAnswers;
            // The revision has already moved on, so a sender that repeats the upload with its old
            // If-Match gets a conflict.
            res.set_content_provider (text.size(), "application/json", [] (size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (copies->holdAnswers > 0)
        {
            // Stored; the answer's body waits, so the program that sent it can be killed before it hears back.
            --copies->holdAnswers;
            // The provider runs after this handler has returned and released the lock, so the wait
            // does not block other routes. The text is captured by value because the local one is
            // gone by then.
            res.set_content_provider (text.size(), "application/json", [this, text] (size_t offset, size_t, httplib::DataSink& sink) {
                waitReleased (300000);
                return sink.write (text.data() + offset, text.size() - offset);
            });
            return;
        }
        res.set_content (text, "application/json");
    });

    serve ("GET", "/api/working-copies/([0-9]{1,9})/snapshot", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        const auto it = copies->copies.find (std::stoi (req.matches[1].str()));
        // A draft that exists but has no revision yet is answered like an unknown one.
        if (it == copies->copies.end() || it->second.rev == 0)
        {
            sendObject (res, 404, makeObject ({ { "error", "That plugin has no stored copy." } }));
            return;
        }
        // Read under the same lock as the snapshot, so the number belongs to these bytes and can
        // serve as If-Match for the next upload.
        res.set_header ("X-Draft-Rev", std::to_string (it->second.rev));
        res.set_content (it->second.snapshot, "application/zip");
    });

    serve ("PUT", "/api/working-copies/([0-9]{1,9})/assets/([0-9a-f]{64})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        if (copies->answerCanned (copies->assetAnswers, res))
            return;
        const auto it = copies->copies.find (std::stoi (req.matches[1].str()));
        if (it == copies->copies.end())
        {
            sendObject (res, 404, makeObject ({ { "error", "There is no such draft." } }));
            return;
        }
        const auto sha = req.matches[2].str();
        if (req.body.size() > maxAssetBytes)
        {
            sendObject (res, 413, makeObject ({ { "error", "that file is too large" } }));
            return;
        }
        // The route accepts lowercase hex only, and the hash is computed from the received bytes,
        // so contents are never filed under another file's name.
        if (Crypto::sha256Hex (req.body.data(), req.body.size()).toStdString() != sha)
        {
            sendObject (res, 422, makeObject ({ { "error", "the file does not match its SHA-256" } }));
            return;
        }
        // Sending the same file again just stores the same bytes. The draft's revision does not
        // change, so assets can go up ahead of the snapshot that names them.
        it->second.assets[sha] = req.body;
        sendObject (res, 200, makeObject ({ { "ok", true } }));
    });

    serve ("GET", "/api/working-copies/([0-9]{1,9})/assets/([0-9a-f]{64})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        // An unknown draft and an unknown asset both fall through to the same 404.
        if (const auto it = copies->copies.find (std::stoi (req.matches[1].str())); it != copies->copies.end())
            if (const auto asset = it->second.assets.find (req.matches[2].str()); asset != it->second.assets.end())
            {
                res.set_content (asset->second, "application/octet-stream");
                return;
            }
        sendObject (res, 404, makeObject ({ { "error", "There is no such file." } }));
    });
}
}
