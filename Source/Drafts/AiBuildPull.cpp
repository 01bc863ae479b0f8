// The short pull of the version the service built into the build's session: the plug-in's working
// copy is found, its stored copy downloaded and restored over the project, and the session linked.
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Drafts/StoredCopy.h"
#include "Foundation/Account.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageReader.h"

namespace
{
    constexpr int listTimeoutMs = 8000;
    constexpr juce::int64 listLimit = 262144;
    constexpr int snapshotTimeoutMs = 40000;
    constexpr juce::int64 maxSnapshotBytes = 2097152;
    constexpr int assetTimeoutMs = 300000;
    constexpr int pullLockWaitMs = 1000;

    /** The readable newest package of the folder, or null. */
    std::shared_ptr<const Package> newestPackageOf (const juce::File& folder)
    {
        const auto file = Sessions::newestPackage (folder);
        juce::MemoryBlock bytes;
        // The size is checked before loading, so an oversized file is never read into memory.
        if (! file.existsAsFile() || file.getSize() > (juce::int64) PackageReader::maxPackageBytes || ! file.loadFileAsData (bytes))
            return nullptr;
        juce::String error;
        return PackageReader::readPackage (bytes, error);
    }
}

// Works on the calling thread and reports through error, which is left empty on success. Being
// called on the build's own thread decides both whose account is used and whether the work lock
// has to be taken.
void AiBuild::pullServerBuild (juce::String& error, const juce::String& pluginId)
{
    auto group = std::make_shared<Net::CancelGroup>();
    const bool inRun = juce::Thread::getCurrentThread() == static_cast<juce::Thread*> (this);
    juce::File f;
    juce::String account;
    {
        const juce::ScopedLock guard (lock);
        pullGroup = group;
        f = folder;
        // A run's pull belongs to the run's account; any other to the account resident now.
        account = inRun ? accountId : Account::currentId();
    }
    // Checked after the group is published, so a stop that came earlier still cancels this pull.
    if (stopping.load())
        group->cancelAll();

    // A running build holds the work lock for its own pull; any other pull takes it here.
    FileLock held;
    // A folder that is no session skips the lock and goes on to pullInto, which gives the fitting
    // error.
    if (! inRun && Sessions::isSessionFolder (f) && ! FileLock::acquire (held, Sessions::lockFile (f, "work"), pullLockWaitMs))
        error = busyText;
    else
        pullInto (error, pluginId, group.get(), account);

    const juce::ScopedLock guard (lock);
    // A later pull may have put its own group here, and that one must stay cancellable.
    if (pullGroup == group)
        pullGroup.reset();
}

// The moved shared pointer keeps the build alive until the pull is over. The callback runs on the
// background thread, so a caller that touches the interface has to switch threads itself.
void AiBuild::pullInBackground (std::shared_ptr<AiBuild> build, const juce::String& pluginId,
                                std::function<void (const juce::String&)> done)
{
    juce::Thread::launch ([build = std::move (build), pluginId, done = std::move (done)] {
        juce::String error;
        build->pullServerBuild (error, pluginId);
        if (done)
            done (error);
    });
}

void AiBuild::cancelPull()
{
    // While a build is running this does nothing, so a run's own pull is not cut from here.
    const juce::ScopedLock guard (lock);
    if (pullGroup != nullptr && ! isBuilding())
        pullGroup->cancelAll();
}

// Every check that can refuse comes before the restore, and the session is linked only after it,
// so a failed download leaves both project and meta as they were.
void AiBuild::pullInto (juce::String& error, const juce::String& pluginId, Net::CancelGroup* group, const juce::String& account)
{
    error.clear();
    const auto plugin = idFromVar (pluginId);
    const auto f = session();
    if (plugin.isEmpty() || ! Sessions::isSessionFolder (f))
    {
        error = "the server named no plugin";
        return;
    }
    const auto meta = Sessions::readMeta (f);
    // A session already tied to one plug-in refuses another, because the restore would put a
    // different project over it.
    if (const auto own = idFromVar (meta.getProperty ("plugin", {})); own.isNotEmpty() && own != plugin)
    {
        error = "the server built another plugin";
        return;
    }
    const auto base = marketplaceBase();
    const auto draft = meta.getProperty ("serverDraft", {});
    // Limited before the cast, as a double beyond the int range must not be converted: 5000000000
    // becomes 2000000000. A missing or negative value becomes 0 and leads to the lookup below.
    int number = JsonValues::isNumber (draft) ? (int) juce::jlimit (0.0, 2000000000.0, (double) draft) : 0;
    if (number <= 0)
    {
        const auto r = getIn (group, account, base + "/api/plugins/" + plugin + "/working-copies", listTimeoutMs, listLimit);
        if (r.status != 200)
        {
            error = r.status > 0 ? "the server answered " + juce::String (r.status) : juce::String ("could not connect");
            return;
        }
        const auto copies = OutsideJson::parse (r.body).getProperty ("workingCopies", {});
        if (const auto* list = copies.getArray())
            for (const auto& wc : *list)
            {
                const auto n = wc.getProperty ("number", {});
                const auto value = JsonValues::isNumber (n) ? (juce::int64) juce::jlimit (0.0, 2000000000.0, n.isDouble() ? (double) n : (double) (juce::int64) n) : 0;
                // The first entry with a positive number is used, in the order the server lists
                // them.
                if (value > 0)
                {
                    number = (int) value;
                    break;
                }
            }
        if (number <= 0)
        {
            error = "the plugin has no stored copy yet";
            return;
        }
    }

    const auto copyBase = base + "/api/working-copies/" + juce::String (number);
    // One byte more than allowed is requested, so the size test below can tell a copy of exactly
    // 2097152 bytes, which passes, from one that is larger.
    const auto r = getIn (group, account, copyBase + (DraftSyncer::assetSync() ? "/snapshot?assets=1" : "/snapshot"), snapshotTimeoutMs, maxSnapshotBytes + 1);
    if (r.status <= 0)
        return void (error = "could not connect");
    if (r.status == 404)
        return void (error = "that plugin has no stored copy");
    if (r.status != 200)
        return void (error = "the server answered " + juce::String (r.status));
    if ((juce::int64) r.body.getSize() > maxSnapshotBytes)
        return void (error = "the stored copy is too large");
    const auto revText = r.header ("X-Draft-Rev");
    // Nine digits at most always fit an int. A missing header or a value such as 12a gives 0, and
    // syncRev is then left untouched.
    const int rev = revText.containsOnly ("0123456789") && revText.length() <= 9 ? revText.getIntValue() : 0;

    // Holds the group as a plain pointer, so it may be used only during this call, while
    // pullServerBuild still owns the group.
    const StoredAssetFetch fetch = [this, group, account, copyBase] (const juce::String& sha, juce::int64 size, juce::MemoryBlock& bytes, juce::String& why) {
        const auto a = getIn (group, account, copyBase + "/assets/" + sha, assetTimeoutMs, size + 64);
        if (a.status == 200)
        {
            bytes = a.body;
            return true;
        }
        why = a.status <= 0 ? "could not connect" : "a file of the stored copy is missing on the server";
        return false;
    };
    RestoredCopy record;
    juce::String why;
    if (! restoreStoredCopy (r.body, f, true, record, why, fetch))
        return void (error = why);

    // Read after the restore, so the name comes from the project as it is now.
    const auto package = newestPackageOf (f);
    const auto name = package != nullptr ? package->name.trim().substring (0, 60) : juce::String();
    juce::ignoreUnused (Sessions::editMeta (f, [&] (juce::DynamicObject& m) {
        // Tested again inside the edit, since the session could have been linked to another
        // plug-in during the download.
        if (const auto own = idFromVar (m.getProperty ("plugin")); own.isNotEmpty() && own != plugin)
            return false;
        m.setProperty ("plugin", plugin);
        m.setProperty ("serverDraft", number);
        const auto kind = m.getProperty ("kind");
        // Only a session without a kind, or one marked new, takes the package's name as its title;
        // other kinds keep theirs.
        if (name.isNotEmpty() && (! m.hasProperty ("kind") || kind.toString() == "new"))
            m.setProperty ("title", name);
        if (rev > 0)
            m.setProperty ("syncRev", rev);
        // Comes last, so the meta handed over already holds the values set above.
        m.setProperty ("syncPrint", syncPrintOf (f, juce::var (&m)));
        return true;
    }));
    if (package != nullptr)
        Sessions::linkPackage (package->id, f);
}
