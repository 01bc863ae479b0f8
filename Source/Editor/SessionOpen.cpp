// Opening a session for the page: by its id (or old folder name, or a plug-in's newest session), and
// the edit session of a plug-in by its package sha, found or made from the package, with its project
// record brought up to date.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/ProjectRecord.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"
#include "Editor/EditTiming.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"

#include <algorithm>

namespace
{
constexpr auto maxPackageBytes = (juce::int64) PackageReader::maxPackageBytes;

juce::var orElse (const juce::var& value, const juce::var& fallback)
{
    return JsonValues::isMissing (value) ? fallback : value;
}

// Gives an array in every case, so a session whose meta has no log, or something else under that
// name, reaches the page as an empty list.
juce::var logOf (const juce::var& meta)
{
    return meta["log"].isArray() ? meta["log"] : juce::var (juce::Array<juce::var>());
}

// A copy of a package that is not in the library, for the session to be made from: its own name per
// opening, so that windows and programs opening at the same time never share one, and deleted by the
// opening that wrote it.
struct CurrentPackageFile
{
    // Only the name is made here and nothing is written yet: 8 random bytes become 16 hex digits
    // between ".current-" and ".orvek". An object that never writes still deletes harmlessly, as
    // no file has that name.
    CurrentPackageFile()
    {
        uint8_t random[8];
        Crypto::randomBytes (random, sizeof (random));
        file = Sessions::buildsFolder().getChildFile (".current-" + Crypto::toHex (random, sizeof (random)) + ".orvek");
    }
    ~CurrentPackageFile() { file.deleteFile(); }

    // Deleting first lets one object be written twice, which happens in sessionOpenFor when the
    // copy of the slot's bytes fails and the package store is tried next. False means the file
    // must not be used as a package.
    bool write (const juce::MemoryBlock& bytes)
    {
        Sessions::buildsFolder().createDirectory();
        file.deleteFile();
        return FileUtil::writeNewPrivateFile (file, bytes.getData(), bytes.getSize());
    }

    juce::File file;
};

// Loads the session's package file into the active slot unless the slot plays those very bytes (the
// same bytes as its sha says, compared without hashing them); the file is read once.
void loadUnlessPlaying (ContainerProcessor& container, const juce::File& package)
{
    // The plug-in is held for the whole function, so its bytes stay valid for the comparison
    // below.
    const auto playing = container.activePlugin();
    juce::MemoryBlock bytes;
    // A file over the size limit or one that can't be read goes to loadPackageFile instead, which
    // then decides and reports. An empty text from either loader counts as success, and only then
    // is the session's package noted.
    if (package.getSize() > maxPackageBytes || ! package.loadFileAsData (bytes))
    {
        if (container.loadPackageFile (package).isEmpty())
            container.noteSessionPackage();
        return;
    }
    // Skipping the load keeps the running plug-in going without a reload when the session being
    // opened is the one already heard.
    if (playing != nullptr && playing->packageBytes == bytes)
        return;
    if (container.loadPackageBytes (bytes, true).isEmpty())
        container.noteSessionPackage();
}

// Both ways of opening answer with the same base fields. The plug-in id of the site falls back to
// 0 when missing, while the manifest and the sha are passed on as they stand.
void addBase (juce::DynamicObject& answer, const juce::var& meta)
{
    answer.setProperty ("baseManifest", meta["baseManifest"]);
    answer.setProperty ("sitePluginId", orElse (meta["sitePluginId"], 0));
    answer.setProperty ("baseSha", meta["baseSha"]);
    answer.setProperty ("basePrint", Bridge::libraryFingerprints (meta["baseSha"].toString()));
}
}

// The container may hold an id whose folder is gone or is no session folder; that reads as no
// edited session.
juce::String Bridge::editedSessionId() const
{
    const auto folder = Sessions::folderOf (container.sessionId());
    return Sessions::isSessionFolder (folder) ? container.sessionId() : juce::String();
}

// Selects the session and answers with all the page shows of it. With load false the same answer
// is built, but the active slot is neither remembered nor changed and no state is pushed.
juce::var Bridge::sessionOpen (const juce::String& text, bool load)
{
    // The text is tried as a session first and as a plug-in second, so a text that resolves to an
    // existing session never reaches the plug-in lookup.
    auto folder = Sessions::folderOf (Sessions::resolveId (text));
    if (! Sessions::exists (folder))
        folder = idFromVar (text).isNotEmpty() ? core->latestSessionOfPlugin (text) : juce::File();
    if (! Sessions::isSessionFolder (folder))
        return {};

    const auto id = folder.getFileName();
    if (load)
        container.rememberSlotBeforeEdit();
    container.setEditedSession (id);
    const auto build = core->aiBuild (id);
    // Keep the refresh ahead of readMeta: the answer's log comes from that single reading of the
    // meta, and later changes would not be in it.
    build->refreshLog();
    const auto meta = Sessions::readMeta (folder);
    const auto package = Sessions::newestPackage (folder);

    if (load)
    {
        if (package.existsAsFile())
            loadUnlessPlaying (container, package);
        pushState();
    }

    // Read once so that the two flags agree. A build that ended between two readings could
    // otherwise be reported as interrupted and running together.
    const bool running = build->isBuilding();
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", id);
    o->setProperty ("title", meta["title"].toString().isNotEmpty() ? meta["title"].toString() : id);
    o->setProperty ("kind", orElse (meta["kind"], "new"));
    if (meta["copyOf"].isObject())
        o->setProperty ("copyOf", meta["copyOf"]);
    o->setProperty ("log", logOf (meta));
    o->setProperty ("interrupted", JsonValues::isTrue (meta["building"]) && ! running);
    o->setProperty ("hasSession", build->hasConversation());
    o->setProperty ("hasPlugin", package.existsAsFile());
    o->setProperty ("running", running);
    addBase (*o, meta);
    o->setProperty ("plugin", core->pluginIdOfSession (folder));
    o->setProperty ("sync", syncEntryVar (core->draftSyncer().entryFor (id)));
    core->noteSessionsChanged();
    return juce::var (o);
}

// Finds the package by sha, picks or makes the session folder, updates its record, selects it, and
// loads a package only where the slot should play something else. An empty answer means nothing
// was opened; the edited session is not changed before the folder is known to exist.
juce::var Bridge::sessionOpenFor (const juce::String& sha)
{
    EditTiming timing ("native sessionOpenFor");
    // A refusal is shown through the container's error text, and the change message makes its
    // listeners pick that up, since the answer itself carries no reason.
    if (const auto refusal = editRefusal (sha); refusal.isNotEmpty())
    {
        container.setErrorText (refusal);
        container.sendChangeMessage();
        return {};
    }
    timing.step ("editRefusal");

    // The package: from the library, else the active slot's own bytes, else the package store.
    auto items = scanLibrary();
    timing.step ("scanLibrary (" + juce::String ((int) items.size()) + " plugins)");
    // The search runs anew at each call and its iterator is not kept across the steps below,
    // because push_back can move the items and invalidate it.
    auto withSha = [&items, &sha] {
        return std::find_if (items.begin(), items.end(), [&sha] (const LibraryItem& item) { return item.package->sha == sha; });
    };
    // This must live until the function ends: createFromPackage and the record read an item whose
    // file may be this copy, and the destructor deletes it.
    CurrentPackageFile current;
    // The slot's bytes serve only if they have exactly the asked sha, are not empty, and no
    // verified plug-in of the package store owns that release. Otherwise the next step asks the
    // store.
    if (withSha() == items.end())
        if (const auto playing = container.editedSlotPlugin();
            playing != nullptr && playing->sha == sha && Store::verifiedPluginOfRelease (sha).isEmpty()
            && ! playing->packageBytes.isEmpty() && current.write (playing->packageBytes))
            items.push_back ({ current.file, playing, false });
    bool fromStore = false;
    if (withSha() == items.end())
        if (const auto bytes = readStoredPackageBySha (sha); ! bytes.isEmpty())
        {
            juce::String error;
            auto package = PackageReader::readPackage (bytes, error);
            // The sha is taken from the parsed package and compared again, so stored bytes that
            // parse but belong to another release are passed over.
            if (package != nullptr && package->sha == sha && current.write (bytes))
            {
                items.push_back ({ current.file, std::move (package), false });
                fromStore = true;
            }
        }
    const auto found = withSha();
    if (found == items.end())
        return {};
    // A copy, not a reference into items: it shares ownership of the package, which the reference
    // below relies on.
    const auto item = *found;
    const auto& package = *item.package;

    // Read before a session is made and again when the opening is filled in, so the record gets
    // both the earlier and the present owner of the release.
    const auto pluginBefore = Store::pluginOfRelease (sha);
    const auto provenance = Store::provenanceOf (sha);
    // A source of "built" or "owner" settles it as the user's own. With another source, a plug-in
    // of origin "mine" still gives false, while no plug-in at all gives true.
    const bool notMine = provenance.source != "built" && provenance.source != "owner"
                         && (pluginBefore.isEmpty() || Store::pluginOrigin (pluginBefore) != "mine");

    juce::File folder;
    bool seeded = false;
    // The user's own plug-in continues in its newest session, whichever release that came from.
    // Other packages, or a plug-in with no session yet, go by package id, and only when that finds
    // nothing is a folder made.
    if (pluginBefore.isNotEmpty() && ! notMine)
        folder = core->latestSessionOfPlugin (pluginBefore);
    if (! folder.isDirectory())
        folder = Sessions::folderForPackage (package.id);
    if (! folder.isDirectory())
    {
        folder = Sessions::createFromPackage (package.id, item.file, package.name);
        seeded = true;
    }
    if (! folder.isDirectory())
        return {};

    ProjectRecord::Opening opening { notMine, package.id, package.name, package.author, package.sha, package.manifestJson,
                                     pluginBefore, Store::pluginOfRelease (sha), {} };
    if (pluginBefore.isNotEmpty())
        opening.handle = core->syncState().plugin (pluginBefore)["handle"].toString();
    (void) Sessions::editMeta (folder, [&opening] (juce::DynamicObject& meta) { return ProjectRecord::apply (meta, opening); });

    // Read after editMeta, so that the title, kind, base and plug-in in the answer are those of
    // the updated record.
    const auto meta = Sessions::readMeta (folder);
    const auto id = folder.getFileName();
    container.rememberSlotBeforeEdit();
    container.setEditedSession (id);
    core->noteSessionsChanged();
    const auto build = core->aiBuild (id);

    auto* o = new juce::DynamicObject();
    o->setProperty ("id", id);
    o->setProperty ("title", meta["title"].toString().isNotEmpty() ? meta["title"].toString() : package.name);
    o->setProperty ("seeded", seeded);
    o->setProperty ("log", logOf (meta));
    // A conversation counts only together with a stored log; without one the page would be offered
    // a chat it has no text for.
    o->setProperty ("hasSession", build->hasConversation() && meta["log"].isArray());
    if (meta["copyOf"].isObject())
        o->setProperty ("copyOf", meta["copyOf"]);

    timing.step ("session folder, meta and builder");

    // A project that existed plays its newest build (not the package it was made from); one made from
    // the package store plays what it was made from.
    const auto newest = Sessions::newestPackage (folder);
    // Four cases: made now from the package store loads, made now from the library or slot does
    // not, an existing project with a newer build loads that, and one whose newest file is still
    // original.orvek does not.
    if (newest.existsAsFile() && (seeded ? fromStore : ! newest.getFileName().equalsIgnoreCase ("original.orvek")))
        if (container.openSessionPackage (newest).isEmpty())
            container.noteSessionPackage();
    timing.step ("package loaded");
    // Taken after any load, so the base is what the slot plays now, which for an existing project
    // can differ from the sha that was asked for.
    if (const auto playing = container.activePlugin())
        container.setEditBaseSha (playing->sha);
    // Only a session made just now from the user's own known plug-in gets its source archive; an
    // existing one keeps the sources it has.
    if (seeded && pluginBefore.isNotEmpty() && ! notMine)
        core->fetchSourceArchive (id, pluginBefore, sha);

    o->setProperty ("hasPlugin", true);
    o->setProperty ("running", build->isBuilding());
    o->setProperty ("kind", orElse (meta["kind"], "edit"));
    addBase (*o, meta);
    o->setProperty ("plugin", meta["plugin"]);
    return juce::var (o);
}
