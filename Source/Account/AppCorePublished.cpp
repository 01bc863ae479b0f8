// Drafts published while their session is open here: found after each sync answer, the session kept
// as an edit of the published plug-in with its newer local work, and the published release fetched
// (signed, from /p/<sha>) and folded into the session; the release of a published working copy.
#include "Account/AppCore.h"
#include "Account/AppClock.h"
#include "Account/PublishJob.h"
#include "Account/Takedowns.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/KeptProject.h"
#include "Drafts/Sessions.h"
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
// A release fetch that failed in a way that may pass is not tried again for this session until
// this much time has gone by. releaseFolded sets the moment and keepPublishedRelease checks it.
constexpr juce::int64 releaseRetryMs = 60000;

bool isOpen (const juce::var& meta)
{
    // A session without a state counts as open; keepAsEdit applies the same rule again inside its
    // edit.
    return JsonValues::isMissing (meta["state"]) || meta["state"].toString() == "open";
}

juce::String kindOf (const juce::var& meta)
{
    // A session that never had a kind written is treated as "new", which is what lets
    // publishedElsewhere match it to a published plug-in.
    return meta["kind"].toString().isEmpty() ? juce::String ("new") : meta["kind"].toString();
}

/** The package of the session folder (or below) whose bytes have the sha; empty when none. */
juce::File sessionPackageWithSha (const juce::File& folder, const juce::String& sha)
{
    // The match is by content: each .orvek file is read whole and hashed, so its name and place in
    // the folder don't matter. A file that can't be read is passed over.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*.orvek", juce::File::findFiles))
    {
        juce::MemoryBlock bytes;
        if (entry.getFile().loadFileAsData (bytes) && Crypto::sha256Hex (bytes.getData(), bytes.getSize()) == sha)
            return entry.getFile();
    }
    return {};
}
}

//==================================================================================================
// Published elsewhere

bool AppCore::publishedElsewhere (const juce::String& sessionId, const juce::var& meta, juce::String& pluginOut,
                                  juce::String& shaOut, bool& madeFromDraft)
{
    // The outputs are cleared here but may be partly filled when a later test returns false, so
    // callers may use them only after true. Even then shaOut can be empty, when neither the closed
    // copy nor the plug-in entry names a release.
    pluginOut = {}, shaOut = {}, madeFromDraft = false;
    // While a publish job of this session is still running here, the publishing is this app's own
    // and must not be taken for one made elsewhere.
    for (const auto& [id, job] : jobs)
        if (job != nullptr && job->session == sessionId && ! job->ended)
            return false;
    const auto serverDraft = intFromVar (meta["serverDraft"], 0);
    const auto plugin = idFromVar (meta["plugin"]);
    if (serverDraft <= 0)
        return false;
    const auto copy = state.workingCopyByNumber (serverDraft);
    if (! JsonValues::isObject (copy))
        return false;
    if (copy["state"].toString() != "published")
    {
        // The working copy itself is not published, yet the session's own plug-in is. This holds
        // only for kind "new": keepAsEdit sets the kind to "edit", so a session converted this way
        // does not match again. madeFromDraft tells keepAsEdit that the server draft is still
        // there and its link must stay.
        const auto entry = state.plugin (plugin);
        if (plugin.isEmpty() || kindOf (meta) != "new" || entry["origin"].toString() != "mine" || entry["stage"].toString() != "published")
            return false;
        pluginOut = plugin;
        shaOut = shaFromVar (entry["release"]["current"]["hash"]);
        madeFromDraft = true;
        return true;
    }
    // The closing record of the copy is asked first, then the copy's own plug-in, then the one the
    // session names.
    pluginOut = idFromVar (copy["closed"]["plugin"]);
    if (pluginOut.isEmpty())
        pluginOut = idFromVar (copy["plugin"]);
    if (pluginOut.isEmpty())
        pluginOut = plugin;
    shaOut = shaFromVar (copy["closed"]["release"]);
    // A session already tied to another plug-in is left alone: with "a" in the session and "b" in
    // the copy, turning it into an edit of "b" would move the work to the wrong plug-in.
    if (plugin.isNotEmpty() && plugin != pluginOut)
        return false;
    const auto entry = state.plugin (pluginOut);
    if (entry["origin"].toString() != "mine")
        return false;
    if (shaOut.isEmpty())
        shaOut = shaFromVar (entry["release"]["current"]["hash"]);
    return true;
}

// Turns the session into an edit of the plug-in and marks its release as pending, then lets
// keepPublishedRelease fetch and fold it in. The local work files are not touched here; only the
// session's meta changes.
void AppCore::keepAsEdit (const juce::String& sessionId, const juce::String& plugin, const juce::String& sha, bool madeFromDraft)
{
    const auto folder = Sessions::folderOf (sessionId);
    FileLock lock;
    if (! FileLock::acquire (lock, Sessions::lockFile (folder, "sync"), 0))
    {
        // Without the lock nothing is changed. The flag makes the next checkPublishedDrafts run
        // its pass even if its signature is the same as before.
        publishedRecheck = true;
        return;
    }
    // The meta is read anew under the lock, since the caller's copy dates from before it and the
    // session may have been closed meanwhile.
    const auto meta = Sessions::readMeta (folder);
    if (! isOpen (meta))
        return;
    auto name = state.plugin (plugin)["name"].toString().trim();
    if (name.isEmpty())
        name = meta["title"].toString().trim();
    name = name.substring (0, 80);

    (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
        if (m.hasProperty ("state") && m.getProperty ("state").toString() != "open")
            return false;
        // When the working copy was published, its link to the server is dropped, as that copy is
        // finished. When only the plug-in was published, the draft still exists and the keys stay.
        if (! madeFromDraft)
            for (const auto& key : Sessions::serverLinkKeys())
                m.removeProperty (key);
        m.setProperty ("plugin", plugin);
        m.setProperty ("kind", "edit");
        // With no known sha the marker is the word "current". It is not a valid sha, so
        // keepPublishedRelease replaces it with the plug-in's current release when it runs.
        m.setProperty ("pubPending", sha.isNotEmpty() ? sha : juce::String ("current"));
        // Tells releaseFolded to make the published release the base of this edit as well as
        // recording it.
        m.setProperty ("pubKeep", true);
        return true;
    });
    // The result of the edit is not used, so the marker is read back instead. If it is absent, no
    // event is sent and the next check tries again.
    if (Sessions::readMeta (folder)["pubPending"].toString().isEmpty())
    {
        publishedRecheck = true;
        return;
    }
    juce::Logger::writeToLog ("orvek: plugin " + sessionId + " was shared elsewhere as " + plugin + " (newer work here kept as an edit)");
    sendEvent ("draftPublished", OutsideJson::objectOf ({ { "id", sessionId }, { "plugin", plugin }, { "name", name }, { "kept", true } }));
    ++changeCount;
    modelChanged();
    publishedRecheck = true;
    FileLock::release (lock);
    keepPublishedRelease (sessionId);
}

// Looks through the sessions for drafts published elsewhere and for releases still pending. The
// force argument only passes the first test; with an unchanged signature and no recheck asked for,
// the pass is still skipped.
void AppCore::checkPublishedDrafts (bool force)
{
    if (state.mode != "sync" || state.stale || ! (force || publishedRecheck))
        return;
    // The signature joins the change count, the published copies and the own published plug-ins.
    // With count 5, copies 12 and 14 and plug-in "p" it reads "5|12,14,|p,", so a change in any of
    // the three parts starts a new pass.
    juce::String signature;
    signature << changeCount.load() << "|";
    for (const auto& [id, copy] : state.workingCopies)
        if (copy["state"].toString() == "published")
            signature << intFromVar (copy["number"], 0) << ",";
    signature << "|";
    for (const auto& [id, entry] : state.plugins)
        if (entry["origin"].toString() == "mine" && entry["stage"].toString() == "published")
            signature << id << ",";
    if (! publishedRecheck && signature == publishedSignature)
        return;
    publishedSignature = signature;
    // Cleared before the loop, because the loop and keepAsEdit may set it again; clearing it
    // afterwards would lose those requests.
    publishedRecheck = false;
    for (const auto& [folder, meta] : Sessions::listAll())
    {
        const auto id = Sessions::idOf (folder);
        // A pending release is handled before the open test, so a session closed in the meantime
        // still gets its release. The flag keeps the checks coming until the marker is gone.
        if (meta["pubPending"].toString().isNotEmpty())
        {
            publishedRecheck = true;
            keepPublishedRelease (id);
            continue;
        }
        if (! isOpen (meta) || (intFromVar (meta["serverDraft"], 0) <= 0 && idFromVar (meta["plugin"]).isEmpty()))
            continue;
        juce::String plugin, sha;
        bool madeFromDraft = false;
        if (publishedElsewhere (id, meta, plugin, sha, madeFromDraft))
            keepAsEdit (id, plugin, sha, madeFromDraft);
    }
}

//==================================================================================================
// The published release of a session

void AppCore::keepPublishedRelease (const juce::String& sessionId)
{
    const auto folder = Sessions::folderOf (sessionId);
    const auto now = AppClock::now();
    // releaseFetching allows one fetch per session at a time, however often the checks come round.
    if (! Sessions::isSessionFolder (folder) || releaseFetching.count (sessionId) > 0)
        return;
    if (const auto retry = releaseRetry.find (sessionId); retry != releaseRetry.end() && now < retry->second)
        return;
    const auto meta = Sessions::readMeta (folder);
    const auto plugin = idFromVar (meta["plugin"]);
    auto sha = meta["pubPending"].toString();
    if (plugin.isEmpty() || sha.isEmpty())
        return;
    // Resolves the "current" marker. If the plug-in names no release yet, the method returns with
    // the marker in place and a later check tries again.
    if (! isSha256Hex (sha))
        sha = shaFromVar (state.plugin (plugin)["release"]["current"]["hash"]);
    if (sha.isEmpty())
        return;

    // A package with these bytes already in the session folder saves the fetch. If it can't be
    // read as a package, gives another sha or has been taken down, the code goes on to the fetch.
    if (const auto file = sessionPackageWithSha (folder, sha); file != juce::File())
    {
        juce::MemoryBlock bytes;
        juce::String error;
        if (file.loadFileAsData (bytes))
            if (const auto package = PackageReader::readPackage (bytes, error); package != nullptr && package->sha == sha
                                                                                 && ! Takedowns::isTakenDown (sha, plugin))
            {
                keepOwnRelease (package, plugin);
                return releaseFolded (sessionId, sha, plugin, package->manifestJson, 200);
            }
    }
    // Entered before the request starts, so the callback's erase always comes after it. The erase
    // happens whatever the status; otherwise one failed fetch would block the session's later
    // tries.
    releaseFetching.insert (sessionId);
    fetchSharedRelease (plugin, sha, [weak = weak_from_this(), sessionId, sha, plugin] (std::shared_ptr<const Package> package, int status) {
        if (const auto core = weak.lock())
        {
            core->releaseFetching.erase (sessionId);
            core->releaseFolded (sessionId, sha, plugin, package != nullptr ? package->manifestJson : juce::String(), status);
        }
    });
}

// Ends a try in one of three ways: 200 folds the release in, a final refusal drops the marker, and
// anything else leaves the marker and sets a waiting time.
void AppCore::releaseFolded (const juce::String& sessionId, const juce::String& sha, const juce::String& plugin,
                             const juce::String& manifestJson, int status)
{
    const auto folder = Sessions::folderOf (sessionId);
    if (status == 200)
    {
        releaseRetry.erase (sessionId);
        const auto manifest = OutsideJson::parse (manifestJson);
        (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
            // Must be read before pubKeep is removed two lines below.
            const bool keep = JsonValues::isTrue (m.getProperty ("pubKeep"));
            m.removeProperty ("pubPending");
            m.removeProperty ("pubKeep");
            m.setProperty ("publishedRelease", sha);
            // Without pubKeep, or if the manifest doesn't parse to an object, the release is still
            // recorded but the session's base stays as it was.
            if (keep && JsonValues::isObject (manifest))
            {
                m.setProperty ("baseManifest", manifest);
                m.setProperty ("baseSha", sha);
            }
            return true;
        });
        ++changeCount;
        return;
    }
    // These answers are taken as final: the marker goes, so no further check asks for this
    // release, and publishedRelease is not set.
    if (status == 403 || status == 404 || status == 410 || status == 451 || status == -2 || status == -3)
    {
        juce::Logger::writeToLog ("orvek: the shared release of " + plugin + " could not be put in your plugins (" + juce::String (status) + ")");
        (void) Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
            m.removeProperty ("pubPending");
            m.removeProperty ("pubKeep");
            return true;
        });
        ++changeCount;
        return;
    }
    // pubPending stays. After a 503 at time 1000000, for example, keepPublishedRelease returns
    // early until 1060000.
    releaseRetry[sessionId] = AppClock::now() + releaseRetryMs;
}

// Gives plug-in and release of a published working copy, or an empty var if the copy is unknown,
// not published or not of an own plug-in. The release in the result may be an empty string.
juce::var AppCore::publishedDraftRelease (int number) const
{
    const auto copy = state.workingCopyByNumber (number);
    if (! JsonValues::isObject (copy) || copy["state"].toString() != "published")
        return {};
    auto plugin = idFromVar (copy["closed"]["plugin"]);
    if (plugin.isEmpty())
        plugin = idFromVar (copy["plugin"]);
    if (plugin.isEmpty() || ! isOwnPlugin (plugin))
        return {};
    auto release = shaFromVar (copy["closed"]["release"]);
    if (release.isEmpty())
        release = shaFromVar (state.plugin (plugin)["release"]["current"]["hash"]);
    return OutsideJson::objectOf ({ { "plugin", plugin }, { "release", release } });
}

//==================================================================================================
// The kept source of an own release

namespace
{
constexpr int archiveTimeoutMs = 60000;
constexpr juce::int64 archiveReplyLimit = 67108864;

/** Whether the project holds source files of its own (the manifest, the engine or screen, C++ files). */
bool hasSourceFiles (const juce::File& folder)
{
    // Looks only at the top level of the folder, so sources lying solely in subfolders don't
    // count.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();
        if (name == "manifest.json" || name == "ui.html" || name.endsWith (".cpp") || name.endsWith (".h"))
            return true;
    }
    return false;
}
}

void AppCore::fetchSourceArchive (const juce::String& sessionId, const juce::String& plugin, const juce::String& release)
{
    // The plug-in and release become part of the URL, so the id must come through idFromVar
    // unchanged and the release must be a full sha; otherwise no request is made.
    const auto base = marketplaceBase();
    if (! Sessions::isSessionFolder (Sessions::folderOf (sessionId)) || Account::readAuth().token.isEmpty() || ! isAcceptableServerUrl (base)
        || plugin.isEmpty() || idFromVar (plugin) != plugin || ! isSha256Hex (release) || ! isOwnPlugin (plugin))
        return;
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("GET", base + "/api/plugins/" + plugin + "/source-archive?release=" + release, {}, {}, {}, archiveTimeoutMs, archiveReplyLimit,
             [weak, sessionId, release] (const Net::Result& r) {
                 if (const auto core = weak.lock())
                     core->onSourceArchive (sessionId, release, r);
             });
}

void AppCore::onSourceArchive (const juce::String& sessionId, const juce::String& release, const Net::Result& r)
{
    const auto folder = Sessions::folderOf (sessionId);
    // The answer must name the very release that was asked for, since its code is about to be
    // recorded under that sha.
    if (r.status != 200 || ! Sessions::exists (folder) || r.header ("X-Source-Release").trim() != release)
        return;
    const auto meta = Sessions::readMeta (folder);
    // This release was already brought back once; doing it again could undo edits made since.
    if (meta["restoredFrom"].toString() == release)
        return;
    // Taken before the test for newer work and held to the end, so the test and the restore belong
    // together. If it isn't free, this answer is dropped.
    FileLock lock;
    if (! FileLock::acquire (lock, Sessions::lockFile (folder, "work"), 0))
        return;
    // Never over newer work: only into a project without sources, or one still as it was last stored.
    const auto stored = meta["syncPrint"].toString();
    // Sources with no stored print also count as newer work, as nothing shows that they were ever
    // stored.
    if (hasSourceFiles (folder) && (stored.isEmpty() || syncPrintOf (folder, meta) != stored))
    {
        juce::Logger::writeToLog ("orvek: the code of " + release.substring (0, 12) + " stays out of " + sessionId + ": it has newer work here");
        return;
    }
    juce::String error;
    // restoredFrom is left unset on this path, so a later answer for the same release may try
    // again.
    if (checkKeptProject (r.body, folder, error) < 1)
    {
        if (error.isNotEmpty())
            juce::Logger::writeToLog ("orvek: the code of " + release.substring (0, 12) + " could not be brought back (" + error + ")");
        return;
    }
    const auto entry = OutsideJson::objectOf ({ { "type", "tool" }, { "text", "The code of this version is back." } });
    (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
        m.setProperty ("restoredFrom", release);
        // A session without a log gets a new one. The same entry goes into the stored log and the
        // event below, so both show the same text.
        auto log = m.getProperty ("log");
        if (! log.isArray())
            log = juce::Array<juce::var>();
        log.append (entry);
        m.setProperty ("log", log);
        return true;
    });
    ++changeCount;
    sendEvent ("build", OutsideJson::objectOf ({ { "id", sessionId }, { "events", juce::Array<juce::var> { entry } } }));
}
