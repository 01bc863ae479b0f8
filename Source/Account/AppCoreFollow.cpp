// Following the own AI's drafts: each window tells the core which draft it shows and whether it holds
// it; a "built" event of that draft fetches the package by its hash into Live/ and plays it in the
// windows that may take it, before the session's project catches up. "aiOpen" finds or pulls the
// draft and plays its newest build in the window meanwhile.
#include "Account/AccountSyncState.h"
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"

namespace
{
// Two routes bring a build into a window, and both check the hash and parse the package before
// anything is written. With a session open, aiFollow records the window in follows,
// followCandidates picks who may take a build, and fetchOwnDraft downloads it. Without a session,
// aiOpen starts preloadDraft beside the slower pull of the draft. Windows can change while a
// download runs, so the answer handlers test them again instead of relying on what held at the
// start. Raising followGeneration makes answers still under way be dropped.
constexpr int packageTimeoutMs = 30000;
// Requests pass this plus one as their reply limit, and checkedPackage refuses a body larger than
// this.
constexpr auto maxPackageBytes = (juce::int64) PackageReader::maxPackageBytes;
constexpr int keptLivePackages = 8;
constexpr int openWaitMs = 10000;
const char* const notOnAccount = "This plugin is not on your account yet. It shows up after its first passing build";

juce::var failure (const juce::String& error)
{
    return OutsideJson::objectOf ({ { "ok", false }, { "error", error } });
}

// Both are needed before a package request: a token, and a service address that passes the check.
// Without them the fetches quietly do nothing.
bool canAskService()
{
    return Account::readAuth().token.isNotEmpty() && isAcceptableServerUrl (marketplaceBase());
}

juce::String packageAddress (const juce::String& draft, const juce::String& sha)
{
    return marketplaceBase() + "/api/ai/drafts/" + draft + "/package/" + sha;
}

/** The package of a download answer, when it is whole and the one asked for. */
std::shared_ptr<const Package> checkedPackage (const Net::Result& r, const juce::String& sha)
{
    const auto size = (juce::int64) r.body.getSize();
    if (r.status != 200 || size < 1 || size > maxPackageBytes)
        return nullptr;
    // Hashing comes before parsing, so a cut off or different body never reaches the package
    // reader.
    if (Crypto::sha256Hex (r.body.getData(), r.body.getSize()) != sha)
        return nullptr;
    juce::String error;
    return PackageReader::readPackage (r.body, error);
}

/** Keeps the bytes as Live/<sha>.orvek and the newest 8 files there (never the one of this sha);
    answers the file, or an empty File when it could not be kept. */
juce::File keepLivePackage (const juce::MemoryBlock& bytes, const juce::String& sha)
{
    const auto folder = AppCore::liveFolder();
    // A link or a plain file in the place of the folder is left alone and nothing is kept, so no
    // bytes are written through it to somewhere else.
    if (FileUtil::isLink (folder) || (folder.exists() && ! folder.isDirectory()))
        return {};
    if (! folder.isDirectory() && ! FileUtil::createPrivateFolder (folder))
        return {};
    const auto file = folder.getChildFile (sha + ".orvek");
    // A regular file of the same size under this hash name counts as whole and is not written
    // again.
    const bool whole = ! FileUtil::isLink (file) && file.existsAsFile() && file.getSize() == (juce::int64) bytes.getSize();
    if (! whole)
    {
        // The false keeps the delete from following a link: the link itself goes, not what it
        // points to.
        if (FileUtil::isLink (file) || file.isDirectory())
            (void) file.deleteRecursively (false);
        if (! FileUtil::writeFileReplacing (file, bytes.getData(), bytes.getSize()))
            return {};
    }
    (void) file.setLastModificationTime (juce::Time::getCurrentTime());

    // Listed only after the file got the current time, so a package loaded again counts as new in
    // later rounds too.
    const auto found = folder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, "*", juce::File::FollowSymlinks::no);
    if (found.size() > keptLivePackages)
    {
        std::vector<std::pair<juce::int64, juce::File>> files;
        for (const auto& f : found)
            if (f != file)
                files.emplace_back (f.getLastModificationTime().toMilliseconds(), f);
        std::sort (files.begin(), files.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
        // This file is not in the list but takes one of the 8 places, so deleting starts at index
        // 7. With 10 files there are 9 others, newest first; indexes 7 and 8 go, and 7 plus this
        // one stay.
        for (size_t i = keptLivePackages - 1; i < files.size(); ++i)
            (void) files[i].second.deleteFile();
    }
    return file;
}

// The text becomes part of an address and a file name, so its shape is checked before use. Upper
// case is refused, as checkedPackage compares hashes letter by letter.
bool isShaText (const juce::String& text)
{
    return text.length() == 64 && text.containsOnly ("0123456789abcdef");
}
}

juce::File AppCore::liveFolder()
{
    return Account::folder().getChildFile ("Live");
}

// Looks up without inserting; an empty text means no fast load is noted for the session.
juce::String AppCore::fastLoadedSha (const juce::String& sessionId) const
{
    const auto found = fastLoaded.find (sessionId);
    return found != fastLoaded.end() ? found->second : juce::String();
}

void AppCore::resetFollowing()
{
    // Each request carries the number it started with, and its answer is dropped when the two
    // differ. The follows map stays, so windows need not register again.
    ++followGeneration;
    fastLoaded.clear();
    draftFetches.clear();
    preloadWaits.clear();
}

//==================================================================================================
// What the windows follow

void AppCore::aiFollow (Listener* listener, Client* client, const juce::String& draftText, const juce::String& pluginText, bool hold)
{
    if (listener == nullptr)
        return;
    const auto draft = idFromVar (draftText), plugin = idFromVar (pluginText);
    // A call with neither id ends the following. The syncer is told at once, or it would go on
    // treating the window's session as held.
    if (draft.isEmpty() && plugin.isEmpty())
    {
        follows.erase (listener);
        heldSessionsToSyncer();
        return;
    }

    // Compared with the old entry before it is overwritten below. A window that keeps its draft
    // but goes from hold to no hold gives same and released both true.
    bool same = false, released = false;
    if (const auto found = follows.find (listener); found != follows.end())
    {
        const auto& old = found->second;
        same = old.draft == draft && old.plugin == plugin && old.client == client;
        released = old.hold && ! hold;
    }
    follows[listener] = { draft, plugin, client, hold };
    // A window that moved to another draft gives up its pending preload; the answer then finds no
    // wait and is dropped.
    if (const auto wait = preloadWaits.find (client); wait != preloadWaits.end() && wait->second != draft)
        preloadWaits.erase (wait);
    heldSessionsToSyncer();
    // Brings the next activity poll forward to 300 ms from now at the latest and never pushes an
    // earlier one back.
    nextActivityPollAt = juce::jmin (nextActivityPollAt, AppClock::now() + 300);
    // Offers a build only when the window is new to this draft or has just let go, so repeating
    // the same call starts no download.
    if (! hold && (! same || released))
        offerNewestBuilt (draft, plugin);
}

// Rebuilds the whole list from follows on each call, so a hold that ended drops out by itself and
// an empty list releases everything.
void AppCore::heldSessionsToSyncer()
{
    juce::StringArray held;
    // The entry's client is a bare pointer, so it must be found in clientList before sessionId()
    // is called on it.
    for (const auto& [listener, entry] : follows)
        if (entry.hold && entry.client != nullptr
            && std::find (clientList.begin(), clientList.end(), entry.client) != clientList.end())
            held.addIfNotAlreadyThere (entry.client->sessionId(), false);
    // Runs backwards so that a removal does not shift entries still to be visited.
    for (int i = held.size(); --i >= 0;)
        if (held[i].trim().isEmpty())
            held.remove (i);
    draftSyncer().setHeldSessions (held);
}

// Decides whether a build may replace what the window's session has now. Holding, unsynced local
// changes, a revision already synced and the same build already in the slot each refuse it.
bool AppCore::mayFoldDraft (const Follow& entry, const juce::File& folder, const juce::var& event)
{
    if (entry.hold || entry.client == nullptr)
        return false;
    // The folder name is the session id, so one window holding the session blocks the others that
    // show it too.
    const auto id = folder.getFileName();
    for (const auto& [listener, other] : follows)
        if (other.hold && other.client != nullptr && other.client->sessionId() == id
            && std::find (clientList.begin(), clientList.end(), other.client) != clientList.end())
            return false;
    const auto meta = Sessions::readMeta (folder);
    // Only a stored print that differs from the present one refuses; a session without a stored
    // print goes on to the revision test.
    const auto print = meta.getProperty ("syncPrint", {}).toString();
    if (print.isNotEmpty() && print != syncPrintOf (folder, meta))
        return false;  // changes here the service has not seen yet
    const int rev = intFromVar (event.getProperty ("rev", {}), 0);
    const int syncRev = intFromVar (meta.getProperty ("syncRev", {}), 0);
    // For an event of rev 5, a session at syncRev 4 is behind and takes the build unless its slot
    // already has that hash; at syncRev 5 it is refused. An event without a rev is judged by the
    // hash alone.
    if (rev < 1 || syncRev < rev)
        return entry.client->editedSlotSha() != event.getProperty ("sha", {}).toString();
    return false;
}

// Walks from the end of the list, where the newest events are taken to be, and either id is enough
// to match. An entry with a malformed hash is passed over for an older one. rev is written only
// when a build is found.
juce::String AppCore::newestBuiltSha (const juce::String& draft, const juce::String& plugin, int* rev) const
{
    for (int i = activityEvents.size(); --i >= 0;)
    {
        const auto& e = activityEvents.getReference (i);
        if (e["kind"].toString() != "built")
            continue;
        const bool matches = (draft.isNotEmpty() && idFromVar (e["draft"]) == draft)
                             || (plugin.isNotEmpty() && idFromVar (e["plugin"]) == plugin);
        if (! matches || ! isShaText (e["sha"].toString()))
            continue;
        if (rev != nullptr)
            *rev = intFromVar (e["rev"], 0);
        return e["sha"].toString();
    }
    return {};
}

void AppCore::offerNewestBuilt (const juce::String& draft, const juce::String& plugin)
{
    for (int i = activityEvents.size(); --i >= 0;)
    {
        const auto e = activityEvents[i];
        if (e["kind"].toString() == "built"
            && ((draft.isNotEmpty() && idFromVar (e["draft"]) == draft) || (plugin.isNotEmpty() && idFromVar (e["plugin"]) == plugin)))
        {
            // Only the last matching event is offered. If fetchOwnDraft turns it down, no older
            // build is tried.
            fetchOwnDraft (e);
            return;
        }
    }
}

//==================================================================================================
// The fast load

std::vector<AppCore::Client*> AppCore::followCandidates (const juce::String& draft, const juce::String& plugin,
                                                         const juce::String& sha, const juce::var& event)
{
    std::vector<Client*> out;
    for (const auto& [listener, entry] : follows)
    {
        // The plugin must not be empty to match, or a window without a plugin id would match an
        // event without one. The draft needs no such test because fetchOwnDraft has already
        // refused an empty one.
        if (entry.client == nullptr || ! (entry.draft == draft || (plugin.isNotEmpty() && entry.plugin == plugin)))
            continue;
        // One client may be followed through several listeners; it must still be registered and is
        // listed once, so it does not load the same build twice.
        if (std::find (clientList.begin(), clientList.end(), entry.client) == clientList.end()
            || std::find (out.begin(), out.end(), entry.client) != out.end())
            continue;
        const auto folder = Sessions::folderOf (entry.client->sessionId());
        if (! Sessions::isSessionFolder (folder))
            continue;
        // A session of another plugin is left alone even when its window claims this draft. If
        // either id is unknown, the test passes.
        if (const auto own = pluginIdOfSession (folder); own.isNotEmpty() && plugin.isNotEmpty() && own != plugin)
            continue;
        if (fastLoadedSha (folder.getFileName()) == sha || ! mayFoldDraft (entry, folder, event))
            continue;
        out.push_back (entry.client);
    }
    return out;
}

void AppCore::fetchOwnDraft (const juce::var& event)
{
    const auto draft = idFromVar (event.getProperty ("draft", {}));
    const auto plugin = idFromVar (event.getProperty ("plugin", {}));
    const auto sha = event.getProperty ("sha", {}).toString();
    if (draft.isEmpty() || ! isShaText (sha))
        return;
    // No download starts when no window could take the build or when the same hash is already on
    // its way.
    if (followCandidates (draft, plugin, sha, event).empty() || draftFetches.count (sha) > 0 || ! canAskService())
        return;

    // Noted before the request goes out, because the answer takes the hash out again.
    draftFetches.insert (sha);
    const auto startedAt = AppClock::now();
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("GET", packageAddress (draft, sha), {}, {}, {}, packageTimeoutMs, maxPackageBytes + 1,
             [weak, event, draft, plugin, sha, startedAt, generation = followGeneration] (const Net::Result& r) {
                 const auto core = weak.lock();
                 if (core != nullptr && core->followGeneration == generation)
                     core->takeOwnDraftPackage (event, draft, plugin, sha, startedAt, r);
             });
}

void AppCore::takeOwnDraftPackage (const juce::var& event, const juce::String& draft, const juce::String& plugin,
                                   const juce::String& sha, juce::int64 startedAt, const Net::Result& result)
{
    // Taken out before the checks, so that after a failed download a later event can ask for the
    // same hash again.
    draftFetches.erase (sha);
    const auto package = checkedPackage (result, sha);
    if (package == nullptr)
        return;
    const auto file = keepLivePackage (result.body, sha);
    if (file == juce::File())
        return;
    (void) recordBuilt (sha, {});

    // The event gives seconds and the clock milliseconds: 12.5 becomes 12500. A missing or
    // non-numeric time becomes 0; it only affects the reported delay.
    const auto atMs = (juce::int64) std::llround (JsonValues::isNumber (event["at"]) ? (double) event["at"] * 1000.0 : 0.0);
    // Candidates are picked anew, as a window may have closed, taken a hold or been edited during
    // the download.
    for (auto* client : followCandidates (draft, plugin, sha, event))
    {
        const auto sessionId = client->sessionId();
        const auto error = client->loadIntoEditedSlot (sessionId, file);
        const auto folder = Sessions::folderOf (sessionId);
        Sessions::linkPackage (plugin.isNotEmpty() ? plugin : pluginIdOfSession (folder), folder);
        const auto now = AppClock::now();
        const auto ms = now - atMs, fetchMs = now - startedAt;
        juce::Logger::writeToLog ("orvek: fast load " + sha.substring (0, 12) + " " + juce::String (ms) + " ms after the event (fetch "
                                  + juce::String (fetchMs) + " ms)");
        // Noted only after a load without error, so a later event may try a failed one again. The
        // page is told either way, with the error in the message.
        if (error.isEmpty())
            fastLoaded[sessionId] = sha;
        const auto loaded = OutsideJson::objectOf ({ { "type", "loaded" }, { "via", "connector" }, { "fast", true },
                                                     { "text", package->name }, { "hasUi", package->uiHtml.isNotEmpty() },
                                                     { "sha", sha }, { "error", error }, { "active", true },
                                                     { "ms", ms }, { "fetchMs", fetchMs } });
        sendEvent ("build", OutsideJson::objectOf ({ { "id", sessionId }, { "events", juce::Array<juce::var> { loaded } } }));
    }
    ++changeCount;
}

//==================================================================================================
// Opening a draft of the own AI

void AppCore::aiOpen (const juce::String& draftText, const juce::String& pluginText, std::function<void (const juce::var&)> reply, Client* client)
{
    const auto draft = idFromVar (draftText);
    auto plugin = idFromVar (pluginText);
    if (draft.isEmpty() && plugin.isEmpty())
        return reply (failure ("no such plugin"));

    int number = 0;
    // A draft given alone gets its number and plugin id from the working copies, which the search
    // for an existing session needs.
    if (draft.isNotEmpty())
        for (const auto& [key, copy] : state.workingCopies)
            if (idFromVar (copy["id"]) == draft)
            {
                number = intFromVar (copy["number"], 0);
                if (plugin.isEmpty())
                    plugin = idFromVar (copy["plugin"]);
                break;
            }

    auto folder = plugin.isNotEmpty() ? latestSessionOfPlugin (plugin) : juce::File();
    if (! Sessions::isSessionFolder (folder))
        folder = findSessionForDraft (number, plugin);
    // A session already on this computer answers at once, without a preload or a pull.
    if (Sessions::isSessionFolder (folder))
        return reply (OutsideJson::objectOf ({ { "ok", true }, { "id", folder.getFileName() } }));

    // Started before the sync or pull below, so the window need not wait for either to play the
    // build.
    if (client != nullptr)
        preloadDraft (client, draft, plugin);
    const bool listed = std::any_of (state.workingCopies.begin(), state.workingCopies.end(), [&] (const auto& entry) {
        const auto& copy = entry.second;
        return (draft.isNotEmpty() && idFromVar (copy["id"]) == draft) || (plugin.isNotEmpty() && idFromVar (copy["plugin"]) == plugin);
    });
    // A draft the account state already lists is opened now. Otherwise the search is repeated
    // after a sync, and only then may it fail.
    if (listed)
        return openFromAccount (draft, plugin, std::move (reply));
    std::weak_ptr<AppCore> weak = weak_from_this();
    whenSynced ([weak, draft, plugin, reply = std::move (reply)] {
        if (const auto core = weak.lock())
            core->openFromAccount (draft, plugin, reply);
    }, openWaitMs);
}

void AppCore::openFromAccount (const juce::String& draft, const juce::String& plugin, std::function<void (const juce::var&)> reply)
{
    for (const auto& [key, copy] : state.workingCopies)
    {
        // A copy without a state counts as active; any other stated value is skipped.
        const auto stateText = copy.getProperty ("state", {});
        if (! stateText.isVoid() && stateText.toString() != "active")
            continue;
        if (! ((draft.isNotEmpty() && idFromVar (copy["id"]) == draft) || (plugin.isNotEmpty() && idFromVar (copy["plugin"]) == plugin)))
            continue;
        const int number = intFromVar (copy["number"], 0);
        // Without a usable number the syncer cannot be asked, so the loop ends and the failure
        // reply below is given.
        if (number < 1)
            break;
        // The syncer gets the present working copies before it is asked to open one of them by
        // number.
        handWorkingCopiesToSyncer();
        std::weak_ptr<AppCore> weak = weak_from_this();
        draftSyncer().queueOpenDraft (number, [weak, reply = std::move (reply)] (juce::var answer) {
            const auto core = weak.lock();
            if (core == nullptr)
                return;
            core->noteSessionsChanged();
            reply (answer);
        });
        return;
    }
    reply (failure (notOnAccount));
}

void AppCore::preloadDraft (Client* client, const juce::String& draft, const juce::String& plugin)
{
    const auto sha = newestBuiltSha (draft, plugin);
    // The build may be found by plugin alone, but the address needs the draft id, so an empty
    // draft ends here.
    if (sha.isEmpty() || draft.isEmpty() || client == nullptr || ! canAskService())
        return;
    // One wait per window, and a later open replaces it. After opening A and then B, the answer
    // for A finds B here and is dropped, leaving B's wait in place.
    preloadWaits[client] = draft;
    const auto startedAt = AppClock::now();
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("GET", packageAddress (draft, sha), {}, {}, {}, packageTimeoutMs, maxPackageBytes + 1,
             [weak, client, draft, plugin, sha, startedAt, generation = followGeneration] (const Net::Result& r) {
                 const auto core = weak.lock();
                 if (core != nullptr && core->followGeneration == generation)
                     core->takePreloadedPackage (client, draft, plugin, sha, startedAt, r);
             });
}

void AppCore::takePreloadedPackage (Client* client, const juce::String& draft, const juce::String& plugin,
                                    const juce::String& sha, juce::int64 startedAt, const Net::Result& result)
{
    // The client may have gone during the download; its address is only compared here, before the
    // first call on it.
    if (std::find (clientList.begin(), clientList.end(), client) == clientList.end())
        return;
    const auto wait = preloadWaits.find (client);
    if (wait == preloadWaits.end() || wait->second != draft)
        return;
    preloadWaits.erase (wait);
    if (client->sessionId().isNotEmpty() || client->editedSlotSha() == sha)
        return;  // a window that edits a session gets the fast load
    if (checkedPackage (result, sha) == nullptr)
        return;
    const auto file = keepLivePackage (result.body, sha);
    if (file == juce::File())
        return;
    (void) recordBuilt (sha, {});
    // The event below is sent even when this gives an error, so the page learns of a failed
    // preload too.
    const auto error = client->reloadIntoEditedSlot (file);
    const auto ms = AppClock::now() - startedAt;
    juce::Logger::writeToLog ("orvek: preload " + sha.substring (0, 12) + " " + juce::String (ms) + " ms after open");
    sendEvent ("aiPreloaded", OutsideJson::objectOf ({ { "draft", draft }, { "plugin", plugin }, { "sha", sha }, { "error", error }, { "ms", ms } }));
}
