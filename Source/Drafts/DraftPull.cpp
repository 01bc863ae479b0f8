// The working-copy pull: a draft's stored copy brought down into a session folder under the session's
// sync and work locks, with the conflict checks, the copy kept of what was here, the meta's link and
// conversation, and the syncer's entry started over. Also the conflict choices that pull.
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"

#include <cmath>

namespace
{
    // This cap is 25 MiB (25 * 1024 * 1024) and applies to a package file read from the project.
    // The cap on the stored copy is 2 MiB and applies to the body of the snapshot answer.
    constexpr juce::int64 maxPackageBytes = 26214400;
    constexpr juce::int64 maxStoredCopyBytes = 2097152;
    const juce::String dividerText ("Picked up from your other computer.");

    // Sorts a failed request by whether another try may help. No connection, 429 and 500 upward
    // become "offline", 404 becomes "gone", and the rest, such as 401, becomes "refused".
    juce::String failureCode (int status)
    {
        if (status < 1 || status == 429 || status >= 500)
            return "offline";
        return status == 404 ? "gone" : "refused";
    }

    // pullWorkingCopy compares the error text of a failed restore with "could not connect" and
    // "the server answered 5", the same wording as here. Changing these texts means looking at
    // that comparison too.
    juce::String statusMessage (int status)
    {
        switch (status)
        {
            case 404: return "that plugin has no stored copy";
            case 503: return "stored plugins are not available right now";
            case 401: return "sign in again";
            default: break;
        }
        return status <= 0 ? juce::String ("could not connect") : "the server answered " + juce::String (status);
    }

    // replyJson has to answer an object here, because the code is set on it without a null check.
    juce::var failure (const juce::String& error, const juce::String& code)
    {
        auto answer = replyJson (false, error);
        answer.getDynamicObject()->setProperty ("code", code);
        return answer;
    }

    // Takes plain digits only, so "17" gives 17 while "-1", "1.5" and a missing header give 0. Ten
    // digits can still exceed the range: "3000000000" passes the length check, and draftInt then
    // turns it into 0.
    int revFromHeader (const juce::String& text)
    {
        const auto t = text.trim();
        if (t.isEmpty() || t.length() > 10 || ! t.containsOnly ("0123456789"))
            return 0;
        return draftInt (juce::var (t.getLargeIntValue()));
    }

    // The name is compared without regard to case, so "Original.orvek" is not taken for a build
    // either.
    bool isBuiltPackage (const juce::File& file)
    {
        return ! file.getFileName().equalsIgnoreCase ("original.orvek") && ! file.isSymbolicLink();
    }

    /** Every "*.orvek" below the folder (links not followed) other than original.orvek. */
    juce::Array<juce::File> builtPackages (const juce::File& folder)
    {
        juce::Array<juce::File> out;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*.orvek", juce::File::findFiles,
                                                                juce::File::FollowSymlinks::no))
            if (isBuiltPackage (entry.getFile()))
                out.add (entry.getFile());
        return out;
    }

    /** The package bytes when the reader accepts them. */
    std::shared_ptr<const Package> readablePackage (const juce::File& file, juce::MemoryBlock& bytes)
    {
        // The size is checked before loading, so an oversized file is not read into memory. JUCE
        // appends to a block that already has content, so callers must pass an empty one. They
        // must also judge by the returned pointer, as the bytes are filled even when the reader
        // rejects them.
        if (! file.existsAsFile() || file.getSize() > maxPackageBytes || ! file.loadFileAsData (bytes))
            return nullptr;
        juce::String error;
        return PackageReader::readPackage (bytes, error);
    }

    // The seq is left out on purpose of the comparison: the same entry numbered differently in two
    // logs has the same key.
    juce::String logKey (const juce::var& entry)
    {
        return entry.getProperty ("type", {}).toString() + "|" + entry.getProperty ("text", {}).toString();
    }

    // Anything that is not a usable number counts as 0 and so cannot raise a maximum. The upper
    // bound leaves room below the int limit for the entries numbered after it.
    int seqOf (const juce::var& entry)
    {
        const auto v = entry.getProperty ("seq", {});
        if (! (v.isInt() || v.isInt64() || v.isDouble()))
            return 0;
        const double d = (double) v;
        return std::isfinite (d) && d >= 0 && d < 2000000000.0 ? (int) d : 0;
    }

    // draftText gives empty text for anything but a string, so a numeric id is refused here.
    bool isShortId (const juce::var& v)
    {
        const auto t = draftText (v);
        return t.isNotEmpty() && t.length() <= 40 && t.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
    }

    /** Removes the staged files a restore killed half-way left beside their targets. Work lock held. */
    void removeStaleStaging (const juce::File& folder)
    {
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, ".*", juce::File::findFiles, juce::File::FollowSymlinks::no))
        {
            // The tail must be exactly 12 lowercase hex characters.
            // ".dsp.cpp.restore-0123456789ab" is removed, while a person's own
            // ".notes.restore-old" stays.
            const auto name = entry.getFile().getFileName();
            const auto tail = name.fromLastOccurrenceOf (".restore-", false, false);
            if (name.contains (".restore-") && tail.length() == 12 && tail.containsOnly ("0123456789abcdef"))
                (void) entry.getFile().deleteFile();
        }
    }

    // Only for sessions created during the same call. The false keeps the deletion from following
    // links, so the target of a link inside the folder survives.
    void removeFresh (const juce::File& folder)
    {
        (void) Sessions::deleteRecord (folder);
        (void) folder.deleteRecursively (false);
    }
}

//==================================================================================================
void DraftSyncer::pullWorkingCopy (int number, const juce::String& fallbackTitle, const juce::File& folder, PullWay way, Reply reply)
{
    // Structured bindings go by position, not by name. The order here must match the field order
    // of PullWay, or the flags silently swap meaning.
    const auto [freshFolder, link, checkLocalEdits, keepLocalCopy, leaveLog, adopt] = way;
    const auto id = folder.getFileName();
    FileLock syncLock, workLock;
    juce::File keptCopy;
    // Every failure after this point goes through here, so a fresh folder does not outlive a
    // failed pull. It also runs before workLock, or even syncLock, has been obtained, so release
    // must accept a lock that is not held.
    const auto fail = [&] (const juce::String& message, const juce::String& code) {
        if (freshFolder)
            removeFresh (folder);
        FileLock::release (workLock);
        FileLock::release (syncLock);
        reply (failure (message, code));
    };

    // The sync lock comes first and the work lock second, and they are released in reverse. It is
    // held across the download, so that two windows do not pull into one project together.
    if (! FileLock::acquire (syncLock, Sessions::lockFile (folder, "sync"), freshFolder ? 0 : 3000))
        return fail ("this plugin is syncing in another window: try again in a moment", "offline");

    const auto result = request ("GET", marketplaceBase() + "/api/working-copies/" + juce::String (number)
                                            + (assetSync() ? "/snapshot?assets=1" : "/snapshot"),
                                 {}, {}, {}, 40000, 3145728);
    // A 401 also signs the account out. The next check then still answers the caller with "sign in
    // again".
    if (result.status == 401)
        signOutRefused();
    if (result.status != 200)
        return fail (statusMessage (result.status), failureCode (result.status));
    if ((juce::int64) result.body.getSize() > maxStoredCopyBytes)
        return fail ("the stored copy is too large", "refused");
    // 0 when the header is missing or unusable. The value ends up in the meta's syncRev, the
    // syncer's entry and the reply.
    const int rev = revFromHeader (result.header ("X-Draft-Rev"));

    // Taken after the download, so a slow connection does not hold up a build. An existing project
    // gets no waiting time: a running build is reported at once.
    if (! FileLock::acquire (workLock, Sessions::lockFile (folder, "work"), freshFolder ? 2000 : 0))
        return fail ("a build is running in this project: wait for it to finish, then download again", "offline");

    // Judged only now that both locks are held, so an edit or build that finished during the
    // download still counts. With adopt, any built package or an existing draft number is a
    // conflict. With checkLocalEdits, a changed content print is one, and a missing syncPrint
    // compares as empty text. With neither flag the pull goes ahead over local edits.
    if (! freshFolder)
    {
        const auto meta = Sessions::readMeta (folder);
        bool conflict = false;
        if (adopt)
            conflict = ! builtPackages (folder).isEmpty() || draftInt (meta.getProperty ("serverDraft", {})) > 0;
        else if (checkLocalEdits)
            conflict = syncPrintOf (folder, meta) != draftText (meta.getProperty ("syncPrint", {}));
        if (conflict)
        {
            FileLock::release (workLock);
            FileLock::release (syncLock);
            // This answer has no error text or code. The "conflict" flag and the session id let
            // the caller offer a choice, and the project is still untouched.
            auto answer = replyJson (false, {});
            answer.getDynamicObject()->setProperty ("conflict", true);
            answer.getDynamicObject()->setProperty ("session", id);
            return reply (answer);
        }
        // The copy has to be made before the restore changes the folder. keptCopy is assigned
        // inside the condition so that a failed restore can remove it again.
        if (keepLocalCopy && (keptCopy = keepAsLocalCopy (folder, meta)) == juce::File())
            return fail ("could not keep a copy of what is here", "refused");
    }

    removeStaleStaging (folder);
    RestoredCopy record;
    juce::String error;
    if (! restoreStoredCopy (result.body, folder, ! freshFolder, record, error, fetchAssetFor (number)))
    {
        // A failed restore left the project as it was: the copy kept of it is not needed.
        if (keptCopy != juce::File())
            removeFresh (keptCopy);
        // The error text decides the code: "the server answered 502" becomes "offline", while "the
        // server answered 413" becomes "refused".
        return fail (error, error == "could not connect" || error.startsWith ("the server answered 5") ? "offline" : "refused");
    }

    // Done directly after the restore, while the newest built manifest is still the pulled one and
    // holds no later edits.
    if (link)
        writeBaseEdits (folder, newestBuiltManifest (folder));

    int sitePluginId = draftInt (record.meta.getProperty ("sitePluginId", {}));
    if (sitePluginId > 0)
    {
        // The id from the stored meta is kept only if the account's own list shows it with "mine"
        // access. A failed request or an unreadable list drops it as well, and the meta edit below
        // then removes the property.
        const auto mine = request ("GET", marketplaceBase() + "/api/plugins?scope=mine", {}, {}, {}, 8000, 2097152);
        bool kept = false;
        if (mine.status == 200)
            if (const auto* list = OutsideJson::parse (mine.body.toString()).getProperty ("plugins", {}).getArray())
                for (const auto& p : *list)
                    kept = kept || (p.getProperty ("access", {}).toString() == "mine" && p.hasProperty ("pluginId")
                                    && draftInt (p.getProperty ("pluginId", {})) == sitePluginId);
        if (! kept)
            sitePluginId = 0;
    }

    const auto wc = storedDraft (number);
    const bool viaConnector = wc.getDynamicObject() != nullptr && draftText (wc["via"]) == "connector";
    juce::Array<juce::var> pulled;
    // The divider is added only when the last revision came from another computer whose label is
    // known. A connector revision, or this computer's own label, adds none, so pulled holds at
    // most one entry.
    if (! leaveLog && ! adopt && wc.getDynamicObject() != nullptr && ! viaConnector)
        if (const auto device = deviceLabel (draftText (wc["device"])); device.isNotEmpty() && device != thisDeviceLabel())
        {
            auto* divider = new juce::DynamicObject();
            divider->setProperty ("type", "divider");
            divider->setProperty ("text", dividerText);
            divider->setProperty ("seq", 1);
            pulled.add (juce::var (divider));
        }

    const auto& storedMeta = record.meta;
    (void) editMeta (folder, [&] (juce::DynamicObject& m) {
        const bool edit = storedMeta.hasProperty ("baseManifest");
        // A baseManifest in the stored meta is what makes this an edit of an existing plugin. The
        // same flag later decides whether baseManifest and wc are set.
        m.setProperty ("kind", edit ? "edit" : "new");
        m.setProperty ("state", "open");
        const auto storedTitle = storedMeta.getProperty ("title", {}).toString();
        // The stored title wins only for a linked session. The "both" choice pulls without a link,
        // so its "(on ...)" title is kept.
        m.setProperty ("title", (link && storedTitle.isNotEmpty() ? storedTitle : fallbackTitle).substring (0, 60));
        m.setProperty ("sessionId", juce::String());
        m.setProperty ("building", false);

        if (! leaveLog && ! adopt)
        {
            juce::Array<juce::var> log;
            if (const auto* old = m.getProperty ("log").getArray())
                log = *old;
            // True when each local entry equals the pulled one at the same place. As pulled has at
            // most one entry, that means an empty log or a log holding just the divider, and
            // replacing it loses no conversation.
            bool prefix = pulled.size() >= log.size();
            for (int i = 0; prefix && i < log.size(); ++i)
                prefix = logKey (log[i]) == logKey (pulled[i]);
            const auto epoch = draftInt (m.getProperty ("logEpoch"));
            if (log.isEmpty() || prefix)
            {
                if (log.isEmpty())
                    m.removeProperty ("provider");
                m.setProperty ("log", pulled);
                m.setProperty ("logEpoch", epoch + 1);
            }
            else if (! viaConnector)
            {
                // A log with a real conversation is extended, not replaced. With entries numbered
                // up to 7, the divider is added as 8. If the log already has a divider with this
                // text, nothing is added and logEpoch stays as it is.
                int n = 0;
                juce::StringArray keys;
                for (const auto& e : log)
                    n = juce::jmax (n, seqOf (e)), keys.add (logKey (e));
                bool appended = false;
                for (const auto& e : pulled)
                    if (const auto* o = e.getDynamicObject(); o != nullptr && ! keys.contains (logKey (e)))
                    {
                        // Cloned because a var shares its object: setting seq directly would also
                        // change the entry in pulled.
                        auto copy = e.clone();
                        copy.getDynamicObject()->setProperty ("seq", ++n);
                        log.add (copy);
                        appended = true;
                    }
                if (appended)
                {
                    m.setProperty ("log", log);
                    m.setProperty ("logEpoch", epoch + 1);
                }
            }
        }

        // The else branches matter for an existing session, where values from its earlier state
        // would otherwise remain beside the pulled content.
        if (edit)
            m.setProperty ("baseManifest", storedMeta["baseManifest"]);
        else
            m.removeProperty ("baseManifest");
        if (sitePluginId >= 1)
            m.setProperty ("sitePluginId", sitePluginId);
        else
            m.removeProperty ("sitePluginId");
        m.setProperty ("updated", now());
        // These marks describe the state before the pull. A syncConflict left here would still be
        // read by resolveConflict.
        for (const auto* key : { "syncConflict", "syncSent", "syncGone", "syncPublished" })
            m.removeProperty (key);

        if (link)
        {
            m.setProperty ("serverDraft", number);
            m.setProperty ("syncRev", rev);
            for (const auto& d : storedDrafts)
                if (draftInt (d["id"]) == number)
                {
                    if (isShortId (d["plugin"]))
                        m.setProperty ("plugin", d["plugin"].toString());
                    if (edit && isShortId (d["publicId"]))
                        m.setProperty ("wc", d["publicId"].toString());
                }
            // Computed last, from the object being edited, so that it covers the values set above.
            // openDraft later compares against it to detect local edits. The temporary var takes
            // and drops a reference to m, so m must already be owned by another var, or it would
            // be deleted here.
            m.setProperty ("syncPrint", syncPrintOf (folder, juce::var (&m)));
        }
        else
        {
            // Without a link, nothing may point at a draft. The marks removed further up and these
            // keys together match the list in detachAsLocalCopy, so a new link key belongs in both
            // places.
            for (const auto* key : { "serverDraft", "draftKey", "syncRev", "syncPrint", "plugin", "wc", "wcId",
                                     "aiConversation", "aiJob", "aiIdem", "aiLast" })
                m.removeProperty (key);
        }
        return true;
    });

    {
        juce::MemoryBlock bytes;
        if (const auto package = readablePackage (Sessions::newestPackage (folder), bytes))
            Sessions::linkPackage (package->id, folder);
    }
    // Each readable build is recorded under the SHA-256 of its file bytes, so an unreadable or
    // oversized package is left out.
    if (link)
        for (const auto& file : builtPackages (folder))
        {
            juce::MemoryBlock bytes;
            if (readablePackage (file, bytes) != nullptr)
                (void) recordBuilt (Crypto::sha256Hex (bytes.getData(), bytes.getSize()), id);
        }

    {
        // The old entry is thrown away whole, and only the pulled revision is carried into the new
        // one. The change count rises under the same lock, together with the entry.
        const juce::ScopedLock lock (syncerLock);
        entries[id] = SyncEntry();
        entries[id].d.serverRev = rev;
        changeCount.fetch_add (1);
    }
    // The meta on disk has just been rewritten, so the cached one is out of date.
    metaCache.erase (id);
    FileLock::release (workLock);
    FileLock::release (syncLock);
    if (link)
        checkSession (id, folder);

    auto answer = replyJson (true, {});
    answer.getDynamicObject()->setProperty ("id", id);
    answer.getDynamicObject()->setProperty ("rev", rev);
    reply (answer);
}

//==================================================================================================
// Conflict choices that pull

void DraftSyncer::resolveConflict (const juce::String& id, const juce::String& choice, Reply reply)
{
    const auto folder = Sessions::folderOf (id);
    if (! Sessions::isSessionFolder (folder))
        return reply (replyJson (false, "no such session"));
    const auto meta = Sessions::readMeta (folder);
    const int number = draftInt (meta.getProperty ("serverDraft", {}));
    if (number <= 0)
        return reply (replyJson (false, "this plugin is not on your account"));
    if (Account::readAuth().token.isEmpty())
        return reply (replyJson (false, "sign in first"));
    const auto title = meta.getProperty ("title", {}).toString();
    const auto conflict = meta.getProperty ("syncConflict", {});
    // Used only for the title of the "both" choice. The device named in the recorded conflict is
    // preferred to the one in the syncer's entry.
    auto device = conflict.hasProperty ("device") ? conflict["device"].toString() : entryRef (id).d.serverDevice;

    if (choice == "mine")
        return keepMine (id, folder, conflict, reply);
    if (choice == "rebase")
        return rebaseOnNewer (id, folder, number, reply);
    // This folder takes the account's version and keeps the draft number. What was here continues
    // as a separate local-only session.
    if (choice == "theirs")
        return pullWorkingCopy (number, title, folder, { .link = true, .keepLocalCopy = true }, reply);
    // The account's version goes into a fresh, unlinked session first. keepMine runs only once
    // that has succeeded, so a failed download leaves the conflict open.
    if (choice == "both")
    {
        const auto fresh = Sessions::createNew ({});
        if (! Sessions::exists (fresh))
            return reply (failure ("could not make a new session", "refused"));
        // The cut applies to the whole text: a title of 55 characters leaves 5 for the suffix,
        // which then loses the device name.
        const auto named = (title + " (on " + (device.isNotEmpty() ? device : juce::String ("another computer")) + ")").substring (0, 60);
        juce::var pulled;
        // The lambda writes to a local by reference. This works because pullWorkingCopy replies on
        // every path before it returns, and a later reply would write to a dead variable.
        pullWorkingCopy (number, named, fresh, { .freshFolder = true }, [&pulled] (juce::var v) { pulled = v; });
        if ((bool) pulled.getProperty ("ok", false))
            return keepMine (id, folder, conflict, reply);
        return reply (pulled);
    }
    reply (replyJson (false, "unknown choice"));
}

void DraftSyncer::openDraft (int number, Reply reply)
{
    if (number < 1)
        return reply (failure ("no such plugin", "refused"));
    if (Account::readAuth().token.isEmpty())
        return reply (failure ("sign in first", "refused"));
    // The plugin id from the drafts list lets a session without a draft number of its own be found
    // too.
    const auto folder = findSessionForDraft (number, draftText (storedDraft (number)["plugin"]));
    if (folder != juce::File())
    {
        metaCache.erase (folder.getFileName());
        const auto meta = syncMetaOf (folder.getFileName(), folder);
        const auto title = meta.getProperty ("title", {}).toString();
        if (draftInt (meta.getProperty ("serverDraft", {})) == number)
        {
            // Local edits are answered here without a download. The pull checks them again under
            // its locks, because an edit may arrive in between.
            if (syncPrintOf (folder, meta) != draftText (meta.getProperty ("syncPrint", {})))
            {
                auto answer = replyJson (false, {});
                answer.getDynamicObject()->setProperty ("conflict", true);
                answer.getDynamicObject()->setProperty ("session", folder.getFileName());
                return reply (answer);
            }
            return pullWorkingCopy (number, title, folder, { .link = true, .checkLocalEdits = true }, reply);
        }
        // The session was matched by plugin id, not by this number. It is adopted only if it has
        // no builds and no draft number, otherwise the pull answers a conflict.
        return pullWorkingCopy (number, title, folder, { .link = true, .adopt = true }, reply);
    }
    const auto fresh = Sessions::createNew ({});
    if (! Sessions::exists (fresh))
        return reply (failure ("could not make a new session", "refused"));
    // The title here is a fallback for a stored copy without one. On failure, freshFolder makes
    // the pull delete the new session.
    pullWorkingCopy (number, "untitled plugin", fresh, { .freshFolder = true, .link = true }, reply);
}

void DraftSyncer::queueOpenDraft (int number, Reply reply)
{
    post ([this, number, r = once (std::move (reply))] { openDraft (number, r); });
}

//==================================================================================================
// Sessions and drafts

juce::File keepAsLocalCopy (const juce::File& folder, const juce::var& meta)
{
    const auto copy = Sessions::createNew ({});
    if (! Sessions::exists (copy))
        return {};
    (void) copy.deleteRecursively (false);
    // createNew supplied a new session, but its folder was emptied away above, so that its
    // starting files do not mix with the copied project. removeFresh then clears both the record
    // and a partial copy.
    if (! folder.copyDirectoryTo (copy))
    {
        removeFresh (copy);
        return {};
    }
    // Going through JSON text gives the copy its own objects, so detaching it cannot change the
    // meta the caller still holds.
    Sessions::writeMeta (copy, OutsideJson::parse (juce::JSON::toString (meta, true, 15)));
    const auto title = meta.getProperty ("title", {}).toString();
    (void) Sessions::editMeta (copy, [&title] (juce::DynamicObject& m) { return detachAsLocalCopy (title, m); });
    return copy;
}

bool detachAsLocalCopy (const juce::String& title, juce::DynamicObject& meta)
{
    // With both the draft number and the plugin id gone, the session no longer stands for any
    // draft. "Warm Delay" becomes "Warm Delay (this computer)", cut to 60 characters.
    for (const auto* key : { "serverDraft", "draftKey", "syncRev", "syncPrint", "syncConflict", "syncSent", "syncGone",
                             "syncPublished", "plugin", "wc", "wcId", "aiConversation", "aiJob", "aiIdem", "aiLast" })
        meta.removeProperty (key);
    meta.setProperty ("title", (title + " (this computer)").substring (0, 60));
    meta.setProperty ("sessionId", juce::String());
    meta.setProperty ("building", false);
    return true;
}
