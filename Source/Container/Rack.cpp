// The rack: adding, removing, moving and bypassing plug-ins, saved racks (open, save, rename,
// delete), and the slot snapshots with which plug-ins change places without losing their data.
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Container/SlotParam.h"
#include "Foundation/Identifiers.h"
#include "Stores/PackageStore.h"
#include "Stores/RackStore.h"
#include "Stores/StoreLibrary.h"

#include <cmath>

namespace
{
    /** The version's first three parts, each from its leading digits. */
    std::array<int, 3> versionParts (const juce::String& version)
    {
        // Missing parts stay 0, and a part with no leading digit counts as 0. "1.10" gives {1, 10,
        // 0} and "1.4.2-beta" gives {1, 4, 2}. Because the parts are compared as numbers from left
        // to right, 1.10 ranks above 1.9, which a text comparison would reverse.
        std::array<int, 3> parts {};
        const auto tokens = juce::StringArray::fromTokens (version, ".", "");
        for (int i = 0; i < 3 && i < tokens.size(); ++i)
            parts[(size_t) i] = tokens[i].initialSectionContainingOnly ("0123456789").getIntValue();
        return parts;
    }

    // RuntimeHandOver::slotCount is the same four, with one hand-over cell for each slot, so the
    // two numbers have to change together.
    constexpr int maxRack = 4;

    /** The marketplace id a slot stands for: the missing record's, else its package's. */
    juce::String pluginIdOf (const std::optional<ContainerProcessor::MissingPlugin>& missing,
                             const std::shared_ptr<const Package>& package)
    {
        if (missing.has_value())
            return missing->plugin;
        return package != nullptr ? Store::pluginOfRelease (package->sha) : juce::String();
    }

    /** A copy of kept plug-in data (JUCE copies even an empty block with memcpy, so it is left out). */
    ContainerProcessor::KeptData copyOf (const ContainerProcessor::KeptData& from)
    {
        ContainerProcessor::KeptData to;
        to.ownerKey = from.ownerKey;
        to.pickedFiles = from.pickedFiles;
        if (! from.engineBytes.isEmpty())
            to.engineBytes = from.engineBytes;
        to.stateRestored = from.stateRestored;
        // Storage is cloned so that the slot and the snapshot do not write into the same data. The
        // version is copied along with the rest here; restoreSlot replaces it with its own count.
        to.storage = from.storage.clone();
        to.storageLength = from.storageLength;
        to.stateNote = from.stateNote;
        to.version = from.version;
        return to;
    }
}

//======================================================================================================
juce::String ContainerProcessor::restoreSlot (int index, SlotSnapshot& snapshot)
{
    // Puts a snapshot into the slot at index, which may be a different place from where it was
    // taken. The slot's number, values, account and kept data come along. Then one of three
    // endings applies: no plug-in to run, a stopped plug-in, or a full install. The scope makes
    // this slot the edited one, since installPackage is not told an index.
    const EditedSlotScope scope (*this, index);
    auto& slot = slots[(size_t) index];
    slot.main.number = snapshot.slotNumber;
    slot.main.copySha = snapshot.copySha;
    slot.cells.bypass.store (snapshot.bypass);
    slot.main.waitingForAccount = snapshot.waitingForAccount;
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.savedRefs = snapshot.savedRefs;
    }
    {
        const juce::ScopedLock sl (dataLock);
        // The version goes on counting from the slot's own last number, not the snapshot's. With
        // the slot at 7 and the snapshot at 3 the result is 8; taking over the 3 would bring back
        // a number this slot may already have used for other data.
        const auto version = slot.main.kept.version;
        slot.main.kept = copyOf (snapshot.data);
        slot.main.kept.version = version + 1;
    }

    // Writes the 16 saved values into the slot's parameters. setValueNotifyingHost also calls the
    // parameter listeners, so suppressParamChanges is raised for the whole loop to mark these as
    // restored values and not as edits.
    const auto writeValues = [&]
    {
        suppressParamChanges.store (true);
        for (int k = 0; k < 16; ++k)
        {
            getSlotParam (index, k)->setValueNotifyingHost (snapshot.values[(size_t) k]);
            slot.cells.touched[(size_t) k].store (true);
        }
        suppressParamChanges.store (false);
    };

    // Nothing can run here: the plug-in is missing or the slot was empty. Only a missing record
    // makes the slot unavailable; an empty snapshot leaves an empty but available slot. The values
    // are written all the same, so a missing plug-in's settings move with it.
    if (snapshot.missing.has_value() || snapshot.package == nullptr)
    {
        slot.main.setPackage (snapshot.package);
        slot.main.healthCode = SlotHealth::fine;
        slot.main.account = snapshot.account;
        {
            const juce::ScopedLock sl (slot.main.missingRecordLock);
            slot.main.missing = snapshot.missing;
        }
        slot.cells.unavailable.store (snapshot.missing.has_value());
        emptySlotRuntime (index);
        writeValues();
        return {};
    }

    // A plug-in that had stopped stays stopped in its new place. It keeps its package and stop
    // code but gets no runtime, so changing places does not start it again. This counts as success
    // and returns no error.
    if (snapshot.stopCode != SlotHealth::fine)
    {
        emptySlotRuntime (index);
        {
            const juce::ScopedLock sl (slot.main.missingRecordLock);
            slot.main.missing.reset();
        }
        slot.cells.unavailable.store (false);
        slot.main.setPackage (snapshot.package);
        slot.main.healthCode = snapshot.stopCode;
        slot.main.account = snapshot.account;
        writeValues();
        return {};
    }

    // The install picks its start values up through this pointer into the caller's snapshot, so it
    // must be null again before returning. When the install fails, writeValues sets the values
    // instead, and the slot's parameters still match the snapshot.
    pendingStartValues = snapshot.values.data();
    juce::String error;
    const auto& package = snapshot.package;
    installPackage (error, package, package->moduleBytes.getData(), package->moduleBytes.getSize(), false);
    pendingStartValues = nullptr;
    slot.main.account = snapshot.account;
    if (error.isNotEmpty())
        writeValues();
    return error;
}

//======================================================================================================
juce::String ContainerProcessor::rackAdd (const juce::String& sha)
{
    // The new plug-in goes into the first unused slot, whose index equals the present count. All
    // refusals down to the kind check return before a slot is touched; after that, a failure has
    // to be rolled back.
    const int index = slotCount.load();
    if (index >= maxRack)
        return "A rack holds at most " + juce::String (maxRack) + " plugins";
    if (! isSha256Hex (sha))
        return "no such plugin";

    // The library folder is asked first and the package store only when the folder lacks this
    // release. One of library and storedPlugin is therefore set when the load starts, and it
    // decides which loader runs.
    std::shared_ptr<const Package> library;
    for (const auto& item : scanLibrary())
        if (item.package->sha == sha)
        {
            library = item.package;
            break;
        }
    juce::String storedPlugin;
    if (library == nullptr && PackageStore::storeFile().existsAsFile())
    {
        PackageStore store;
        if (const auto row = store.open() ? store.latestOfRelease (sha, false) : std::nullopt; row.has_value())
            storedPlugin = row->plugin;
    }
    if (library == nullptr && storedPlugin.isEmpty())
        return "That plugin is no longer in the library folder";
    // Only a library package can be checked this early, because its contents are already at hand.
    // For a stored release just the plug-in id is known, so a refusal has to come out of the load
    // itself.
    if (library != nullptr)
        if (juce::String refusal; ! kindRefusal (true, *library, refusal))
            return refusal;

    // The slot is cleared and numbered before the count goes up, so code that walks the slots up
    // to slotCount does not meet leftovers from an earlier plug-in.
    clearSlot (index);
    slots[(size_t) index].main.number = nextSlotNumber++;
    setSlotCount (index + 1);
    juce::String error;
    {
        const EditedSlotScope scope (*this, index);
        // Raised for this one load and lowered straight after it. A load that fails before it
        // installs anything would otherwise leave the flag standing for some later, unrelated
        // install.
        crossfadeNextInstall = true;
        if (library != nullptr)
            error = loadPackageBytes (library->packageBytes, true);
        else
            error = loadStoredRelease (storedPlugin, sha, true);
        crossfadeNextInstall = false;
        // A load can return no error and still leave the slot unavailable. Adding treats that as a
        // failure, with the missing record's message if it has one, whereas rackOpen keeps such a
        // slot in place.
        if (error.isEmpty() && activeSlotUnavailable())
        {
            const auto missing = activeSlotMissing();
            error = missing.has_value() && missing->message.isNotEmpty() ? missing->message : juce::String ("That plugin cannot be used now");
        }
    }

    // Undoes the attempt: the slot is emptied and the count goes back to index. The current slot
    // and the rack name change only after this point, so they need no undoing.
    if (error.isNotEmpty())
    {
        clearSlot (index);
        setSlotCount (index);
        updateLatencyAndTail();
        updateHostDisplay();
        setErrorText (error);
        sendChangeMessage();
        return error;
    }

    // Index 1 means the second plug-in has just arrived, which turns a single plug-in into a rack
    // and gives it a name unless it has one.
    if (index == 1 && rackName.isEmpty())
        rackName = "untitled rack";
    currentSlot = index;
    updateHostDisplay();
    if (const auto package = slotPlugin (index))
        setInfoText ("added " + package->name + " to the rack");
    sendChangeMessage();
    return {};
}

juce::String ContainerProcessor::rackRemove (int index)
{
    const int count = slotCount.load();
    if (count <= 1)
        return "There is only one plugin";
    if (index < 0 || index >= count)
        return "no such slot";
    if (instrumentPlugin.load() && index == 0)
        return "Slot 1 holds the instrument: replace it instead";

    // Holding the package here keeps its name readable for the message at the end, after the slot
    // has been overwritten.
    const auto removed = slotPlugin (index);
    // Snapshots are taken before the first write, so each restore works from the rack as it was.
    // Removing slot 1 from A B C D puts C into slot 1 and D into slot 2, then clears slot 3. Slots
    // before the removed one are not touched and go on running.
    std::vector<SlotSnapshot> snapshots;
    for (int i = 0; i < count; ++i)
        snapshots.push_back (snapshotSlot (i));
    for (int i = index; i < count - 1; ++i)
        juce::ignoreUnused (restoreSlot (i, snapshots[(size_t) i + 1]));
    clearSlot (count - 1);
    setSlotCount (count - 1);

    // Keeps the selection on the same plug-in where possible. With slot 3 selected, removing slot
    // 1 makes it 2. If the selected slot itself goes, its successor is selected, or the new last
    // slot: removing slot 2 of three gives min(2, 1) = 1.
    if (currentSlot == index)
        currentSlot = juce::jmin (index, count - 2);
    else if (currentSlot > index)
        --currentSlot;
    // One plug-in is left, so this is no longer a rack. Its bypass has to be lifted here because
    // rackBypass refuses to work on a single plug-in. Forgetting the saved id keeps a later rack
    // from being saved over the old one.
    if (count == 2)
    {
        slots[0].cells.bypass.store (false);
        rackName.clear();
        savedRackId.clear();
    }
    updateLatencyAndTail();
    updateHostDisplay();
    if (removed != nullptr)
        setInfoText ("removed " + removed->name + " from the rack");
    sendChangeMessage();
    return {};
}

juce::String ContainerProcessor::rackMove (int from, int to)
{
    const int count = slotCount.load();
    if (count < 2 || from < 0 || from >= count || to < 0 || to >= count)
        return "no such slot";
    if (from == to)
        return {};
    // Both ends are checked, because moving an effect to index 0 would push the instrument out of
    // the first slot just as surely as moving the instrument itself.
    if (instrumentPlugin.load() && (from == 0 || to == 0))
        return "Slot 1 holds the instrument; only the effects after it move";

    // After these steps order[k] is the old index of the plug-in that belongs at k, and "to" is
    // its final position. With four slots, moving 1 to 3 gives {0, 2, 3, 1}; moving 3 to 1 gives
    // {0, 3, 1, 2}.
    std::vector<int> order;
    for (int i = 0; i < count; ++i)
        order.push_back (i);
    const int moved = order[(size_t) from];
    order.erase (order.begin() + from);
    order.insert (order.begin() + to, moved);

    std::vector<SlotSnapshot> snapshots;
    for (int i = 0; i < count; ++i)
        snapshots.push_back (snapshotSlot (i));
    // The selection is remembered by slot number, read before the restores, because restoreSlot
    // carries the number along with the plug-in. Looking it up afterwards finds where the selected
    // plug-in ended up.
    const int currentNumber = slots[(size_t) currentSlot].main.number;
    // Slots that keep their plug-in are skipped, so it is not installed anew. In the move from 1
    // to 3 above, slot 0 is left alone.
    for (int k = 0; k < count; ++k)
        if (order[(size_t) k] != k)
            juce::ignoreUnused (restoreSlot (k, snapshots[(size_t) order[(size_t) k]]));
    if (currentNumber > 0)
        if (const int now = slotIndexByNumber (currentNumber); now >= 0)
            currentSlot = now;

    updateLatencyAndTail();
    updateHostDisplay();
    sendChangeMessage();
    return {};
}

juce::String ContainerProcessor::rackBypass (int index, bool on)
{
    const int count = slotCount.load();
    if (count <= 1)
        return "There is only one plugin";
    if (index < 0 || index >= count)
        return "no such slot";
    // Only the flag changes: the slot keeps its package, values and number. Latency and tail are
    // then worked out again for the whole rack.
    slots[(size_t) index].cells.bypass.store (on);
    updateLatencyAndTail();
    sendChangeMessage();
    return {};
}

juce::String ContainerProcessor::rackOpen (const juce::String& rackId)
{
    // Opening works in three steps: check the saved record, choose a source for each plug-in, then
    // fill the slots. The present rack stays as it is until the choices are made. A plug-in that
    // cannot be loaded does not stop the opening; its slot becomes a placeholder.
    const auto rack = RackStore::get (rackId);
    if (rack.isVoid())
        return "That rack was deleted";
    const auto kind = rack["kind"].toString();
    // The standalone program accepts both kinds, while a plug-in instance takes only racks that
    // match whether it is the instrument or the effect.
    if (! standalone)
    {
        if (instrumentPlugin.load() && kind != "synth")
            return "That rack is for orvek";
        if (! instrumentPlugin.load() && kind != "effect")
            return "That rack is for orvek instrument";
    }
    const auto* entries = rack["slots"].getArray();
    if (entries == nullptr || entries->size() < 2)
        return "That rack is empty";
    // Entries beyond the fourth are ignored, so a record with six opens its first four.
    const int n = juce::jmin (entries->size(), maxRack);

    // Where one entry will be loaded from: the library package if set, else the stored plug-in and
    // release. When all three are empty, the plug-in is not on this computer.
    struct Choice
    {
        std::shared_ptr<const Package> library;
        juce::String storedPlugin, storedRelease;
    };
    const auto items = scanLibrary();
    // Filled by the first entry that needs it and reused for the rest, so the store is listed at
    // most once for each opening. An empty list counts as filled.
    std::optional<std::vector<PackageStore::Row>> storedRows;
    std::vector<Choice> choices;
    for (int i = 0; i < n; ++i)
    {
        const auto& entry = entries->getReference (i);
        const auto plugin = entry["plugin"].toString();
        const auto release = entry["release"].toString();
        Choice choice;
        // The newest library version of the same plug-in wins, even over the release that was
        // saved: a rack saved with 1.9.0 opens with 1.10.0 if both are in the folder. The null
        // test lets a first match through whose version reads as {0, 0, 0}, which would not beat
        // the starting value of best. Equal versions keep the first one found.
        if (plugin.isNotEmpty())
        {
            std::array<int, 3> best {};
            for (const auto& item : items)
            {
                if (Store::pluginOfRelease (item.package->sha) != plugin)
                    continue;
                const auto parts = versionParts (item.package->version);
                if (choice.library == nullptr || parts > best)
                {
                    choice.library = item.package;
                    best = parts;
                }
            }
        }
        // Without a match by plug-in id, the exact saved release is looked for, which also serves
        // entries saved with no id.
        if (choice.library == nullptr && release.isNotEmpty())
            for (const auto& item : items)
                if (item.package->sha == release)
                {
                    choice.library = item.package;
                    break;
                }
        if (choice.library == nullptr && PackageStore::storeFile().existsAsFile())
        {
            PackageStore store;
            if (store.open())
            {
                if (plugin.isNotEmpty())
                {
                    if (! storedRows.has_value())
                        storedRows = store.listAll (false);
                    // Here the newest is the row fetched last, not the highest version. The
                    // pointer refers into storedRows, so the list must not change until both
                    // fields are copied.
                    const PackageStore::Row* newest = nullptr;
                    for (const auto& row : *storedRows)
                        if (row.plugin == plugin && (newest == nullptr || row.fetched > newest->fetched))
                            newest = &row;
                    if (newest != nullptr)
                    {
                        choice.storedPlugin = newest->plugin;
                        choice.storedRelease = newest->release;
                    }
                }
                if (choice.storedPlugin.isEmpty() && release.isNotEmpty())
                    if (const auto row = store.latestOfRelease (release, false); row.has_value())
                    {
                        choice.storedPlugin = row->plugin;
                        choice.storedRelease = row->release;
                    }
            }
        }
        choices.push_back (choice);
    }

    // Slots past the new rack are emptied if they were in use or still carry a number. Going from
    // four plug-ins to two clears slots 2 and 3 before the count shrinks.
    const int oldCount = slotCount.load();
    for (int j = n; j < maxRack; ++j)
        if (j < oldCount || slots[(size_t) j].main.number > 0)
            clearSlot (j);
    setSlotCount (n);

    for (int j = 0; j < n; ++j)
    {
        const auto& entry = entries->getReference (j);
        auto& slot = slots[(size_t) j];
        // A slot that already has a number keeps it, and only a newly used slot draws the next
        // one. Two slots thus do not share a number, which rackMove relies on to find the
        // selection.
        if (slot.main.number <= 0)
            slot.main.number = nextSlotNumber++;
        slot.cells.bypass.store (static_cast<bool> (entry.getProperty ("bypass", false)));

        const EditedSlotScope scope (*this, j);
        MissingPlugin record;
        record.sha = entry["release"].toString();
        record.name = entry["name"].toString();
        record.plugin = entry["plugin"].toString();
        const auto& choice = choices[(size_t) j];
        juce::String error;
        if (choice.library != nullptr)
            error = loadPackageBytes (choice.library->packageBytes, true);
        else if (choice.storedPlugin.isNotEmpty())
            error = loadStoredRelease (choice.storedPlugin, choice.storedRelease, true);
        else
            error = "That plugin is not on this computer";

        // If the load itself already marked the slot unavailable, its own record is kept.
        // Otherwise the saved entry becomes the record, with the error as its message, so the slot
        // still shows a name and rackRecord can save it again.
        if (error.isNotEmpty() && ! slotUnavailable (j))
        {
            record.message = error;
            emptySlotRuntime (j);
            slot.main.setPackage (nullptr);
            {
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                slot.main.missing = record;
            }
            slot.cells.unavailable.store (true);
            // The service is asked only when neither local source had the plug-in and its id is
            // known. A copy that was found but failed to load is not looked up.
            if (choice.library == nullptr && choice.storedPlugin.isEmpty() && record.plugin.isNotEmpty())
                lookUpMissing (record);  // the service may still have it
            continue;
        }

        // Values are matched by parameter id and not by position, because the loaded version may
        // differ from the saved one. A parameter with no saved value keeps what the load gave it.
        const auto package = slotPlugin (j);
        const auto* values = entry["values"].getDynamicObject();
        if (package != nullptr && ! slotUnavailable (j) && values != nullptr)
            for (size_t k = 0; k < 16 && k < package->params.size(); ++k)
            {
                const juce::Identifier key (juce::String (package->params[k].id));
                if (values->hasProperty (key))
                {
                    // A saved 1.7 becomes 1.0. Values that are not finite become 0, since NaN
                    // would pass through jlimit unchanged.
                    const auto v = (double) values->getProperty (key);
                    getSlotParam (j, (int) k)->setValueNotifyingHost ((float) juce::jlimit (0.0, 1.0, std::isfinite (v) ? v : 0.0));
                }
            }
    }

    currentSlot = 0;
    rackName = RackStore::cleanName (rack["name"].toString());
    savedRackId = rackId;
    fresh.store (false);
    updateLatencyAndTail();
    updateHostDisplay();
    setInfoText ("opened " + rackName);
    sendChangeMessage();
    return {};
}

juce::String ContainerProcessor::rackRename (const juce::String& name)
{
    const auto clean = RackStore::cleanName (name);
    // A rack deleted from the store does not block the rename: the open rack still takes the new
    // name. Any other error returns before anything here changes. The test compares the message
    // text, so it must stay the same as the one RackStore returns; rackSave depends on it too.
    if (savedRackId.isNotEmpty())
        if (const auto error = RackStore::rename (savedRackId, clean); error.isNotEmpty() && error != "That rack was deleted")
            return error;
    if (slotCount.load() > 1)
        rackName = clean;
    if (savedRackId.isNotEmpty())
        appCore().syncRacksNow();
    sendChangeMessage();
    return {};
}

juce::String ContainerProcessor::rackDelete (const juce::String& rackId)
{
    if (! RackStore::isValidId (rackId))
        return "no such rack";
    if (auto error = RackStore::remove (rackId); error.isNotEmpty())
        return error;
    // The open rack goes on playing and only loses its link to the saved one, so the next save
    // creates a new record.
    if (savedRackId == rackId)
        savedRackId.clear();
    appCore().syncRacksNow();
    sendChangeMessage();
    return {};
}

juce::var ContainerProcessor::rackState() const
{
    auto* object = new juce::DynamicObject();
    // The var takes shared ownership of the object at once, so it is freed with the last var that
    // refers to it.
    juce::var result (object);
    const int count = slotCount.load();
    object->setProperty ("count", count);
    object->setProperty ("max", maxRack);
    object->setProperty ("sel", currentSlot);
    object->setProperty ("name", rackName);
    object->setProperty ("saved", savedRackId);

    juce::Array<juce::var> list;
    for (int i = 0; i < count; ++i)
    {
        const auto& slot = slots[(size_t) i];
        const auto package = slot.main.packageNow();
        const auto missing = slot.main.missingNow();
        auto* entry = new juce::DynamicObject();
        // This number counts from 1 for display, while "sel" above is an index from 0.
        entry->setProperty ("n", i + 1);
        if (missing.has_value())
            entry->setProperty ("name", missing->name.isNotEmpty() ? missing->name : juce::String ("a plugin"));
        else
            entry->setProperty ("name", package != nullptr ? package->name : juce::String());
        entry->setProperty ("sha", missing.has_value() ? missing->sha : package != nullptr ? package->sha : juce::String());
        entry->setProperty ("version", missing.has_value() ? missing->version : package != nullptr ? package->version : juce::String());
        entry->setProperty ("type", i == 0 && instrumentPlugin.load() ? "instrument" : "effect");
        entry->setProperty ("bypass", slot.cells.bypass.load());
        entry->setProperty ("plugin", pluginIdOf (missing, package));

        // A missing record outranks the health code, so a slot reports "stopped", and a "stop"
        // word, only when its plug-in is present.
        const auto health = slotHealth (i);
        if (missing.has_value())
            entry->setProperty ("state", missing->code == "taken_down" ? "removed" : "missing");
        else if (health != SlotHealth::fine)
            entry->setProperty ("state", "stopped");
        else
            entry->setProperty ("state", "ok");
        if (! missing.has_value() && health != SlotHealth::fine)
            entry->setProperty ("stop", healthWord (health));
        if (package != nullptr && ! missing.has_value())
            entry->setProperty ("canEdit", Store::isMine (package->sha));
        list.add (juce::var (entry));
    }
    object->setProperty ("slots", list);
    return result;
}

juce::var ContainerProcessor::rackRecord() const
{
    auto* object = new juce::DynamicObject();
    juce::var record (object);
    object->setProperty ("name", rackName.isNotEmpty() ? rackName : juce::String ("untitled rack"));
    // In the standalone program the rack's kind follows slot 1's plug-in.
    object->setProperty ("kind", instrumentPlugin.load() ? "synth" : "effect");

    juce::Array<juce::var> list;
    // Builds the entries that rackOpen reads back, so the property names must agree in both. A
    // missing plug-in is written with the id, release and name from its record but with no values.
    for (int i = 0; i < slotCount.load(); ++i)
    {
        const auto& slot = slots[(size_t) i];
        const auto package = slot.main.packageNow();
        const auto missing = slot.main.missingNow();
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("plugin", pluginIdOf (missing, package));
        entry->setProperty ("release", slotSha (i));
        entry->setProperty ("name", missing.has_value() ? missing->name : package != nullptr ? package->name : juce::String());
        entry->setProperty ("bypass", slot.cells.bypass.load());
        // Values are stored under the parameter's id and rounded to six decimals: 0.12345678
        // becomes 123457 / 1000000 = 0.123457. For a missing plug-in the object stays empty.
        auto* values = new juce::DynamicObject();
        if (package != nullptr && ! missing.has_value())
            for (size_t k = 0; k < 16 && k < package->params.size(); ++k)
                values->setProperty (juce::String (package->params[k].id),
                                     std::round ((double) static_cast<juce::AudioProcessorParameter*> (getSlotParam (i, (int) k))->getValue() * 1000000.0) / 1000000.0);
        entry->setProperty ("values", juce::var (values));
        list.add (juce::var (entry));
    }
    object->setProperty ("slots", list);
    return record;
}

void ContainerProcessor::rackSave (juce::String& error, const juce::String& name, bool asNew)
{
    error.clear();
    if (slotCount.load() < 2)
    {
        error = "A rack needs at least two plugins";
        return;
    }
    auto record = rackRecord();
    if (name.trim().isNotEmpty())
        record.getDynamicObject()->setProperty ("name", RackStore::cleanName (name));
    // An empty id asks for a new record. The id is passed on by name, and whatever it holds after
    // the save becomes savedRackId.
    juce::String id = asNew ? juce::String() : savedRackId;
    error = RackStore::save (record, id);
    // The saved rack was deleted in the meantime, so the record is stored as a new one and the
    // user's work is kept. If this fails too, the rack's name and saved id stay as they were.
    if (error == "That rack was deleted")
    {
        id.clear();
        error = RackStore::save (record, id);
    }
    if (error.isNotEmpty())
        return;
    savedRackId = id;
    rackName = record["name"].toString();
    appCore().syncRacksNow();
    sendChangeMessage();
}
