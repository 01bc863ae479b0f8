// The slots against the takedown list, and slots that missing their plug-in try again once the library
// or the package store may hold it.
#include "Container/ContainerProcessor.h"
#include "Account/Takedowns.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Identifiers.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

namespace
{
const char* const takenDownCode = "taken_down";

/** The package store's plug-in of a release; empty when the store does not keep it (never made here). */
juce::String storedPluginOf (const juce::String& sha)
{
    if (! isSha256Hex (sha) || ! PackageStore::storeFile().existsAsFile())
        return {};
    PackageStore store;
    const auto row = store.open() ? store.latestOfRelease (sha, false) : std::nullopt;
    return row.has_value() ? row->plugin : juce::String();
}

/** A package the slot may run again from its own bytes: no marketplace release (those come back from
    the library or the store), bytes at hand. */
bool runsFromItsBytes (const std::shared_ptr<const Package>& package, const juce::String& sha)
{
    return package != nullptr && package->sha == sha && ! package->packageBytes.isEmpty()
           && Store::verifiedPluginOfRelease (sha).isEmpty();
}
}

void ContainerProcessor::applyTakedowns()
{
    bool changed = false;
    // An empty list takes nothing down and lifts every takedown, without a look into the account store.
    const bool none = Takedowns::isEmpty();
    const EditedSlotScope scope (*this, editedSlot);
    for (int s = 0; s < juce::jlimit (1, 4, slotCount.load()); ++s)
    {
        editedSlot = s;
        auto& slot = slots[(size_t) s];
        const auto missing = slot.main.missingNow();
        const auto package = slot.main.packageNow();

        if (! missing.has_value() && package != nullptr && ! none)
        {
            const auto market = Store::verifiedPluginOfRelease (package->sha);
            const auto text = takedownState (package->sha, market);
            if (text.isEmpty())
                continue;
            const auto plugin = market.isNotEmpty() ? market : Store::pluginOfRelease (package->sha);
            {
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                slot.main.takenDownPackage = market.isEmpty() && ! package->packageBytes.isEmpty() ? package : nullptr;
            }
            // Held, not emptied: the runtime stays and the audio thread passes the dry signal.
            setSlotMissing ({ package->sha, package->name, package->version, package->id, plugin, takenDownCode, text }, false);
            changed = true;
        }
        else if (missing.has_value() && missing->code == takenDownCode && (none || takedownState (missing->sha, missing->plugin).isEmpty()))
        {
            std::shared_ptr<const Package> kept;
            {
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                if (slot.main.missing.has_value())
                {
                    slot.main.missing->code.clear();
                    slot.main.missing->message.clear();
                }
                kept = slot.main.takenDownPackage != nullptr ? slot.main.takenDownPackage : package;
            }
            // The project's values stay: nothing here resets the host parameters.
            bool back = reloadMissing();
            if (! back && runsFromItsBytes (kept, missing->sha))
                back = loadPackageBytes (kept->packageBytes, false).isEmpty();
            if (back)
            {
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                slot.main.takenDownPackage.reset();
            }
            else
            {
                // Not found: a plain missing record, so the status says what the card says.
                setSlotMissing ({ missing->sha, missing->name, missing->version, missing->id, missing->plugin, {}, {} }, false);
            }
            changed = true;
        }
    }
    if (changed)
    {
        updateLatencyAndTail();
        sendChangeMessage();
    }
}

bool ContainerProcessor::reloadMissing()
{
    std::vector<int> targets;
    if (editedSlot >= 0)
        targets.push_back (editedSlot);
    else
        for (int s = 0; s < juce::jlimit (1, 4, slotCount.load()); ++s)
            targets.push_back (s);

    std::optional<std::vector<LibraryItem>> library;
    bool any = false;
    for (const int s : targets)
    {
        if (s < 0 || s > 3)
            continue;
        const EditedSlotScope scope (*this, s);
        const auto missing = slots[(size_t) s].main.missingNow();
        if (! missing.has_value() || missing->code == takenDownCode)
            continue;
        if (! library.has_value())
            library = scanLibrary();

        const auto item = std::find_if (library->begin(), library->end(),
                                        [&] (const LibraryItem& i) { return i.package->sha == missing->sha; });
        if (item != library->end())
            any = loadPackageBytes (item->package->packageBytes, false).isEmpty() || any;
        else if (const auto plugin = storedPluginOf (missing->sha); plugin.isNotEmpty())
            any = loadStoredRelease (plugin, missing->sha, false).isEmpty() || any;
    }
    return any;
}

void ContainerProcessor::fetchAfterUpdateBlock()
{
    const bool blocked = sharedCore != nullptr && sharedCore->isUpdatePending();
    const bool lifted = waitedForUpdate && ! blocked;
    waitedForUpdate = blocked;
    if (! lifted)
        return;
    // The service takes this version again: the slots that waited for it ask for their releases.
    const EditedSlotScope scope (*this, editedSlot);
    for (int s = 0; s < juce::jlimit (1, 4, slotCount.load()); ++s)
    {
        editedSlot = s;
        auto record = slots[(size_t) s].main.missingNow();
        if (! record.has_value() || record->code != "app_too_old")
            continue;
        record->code = "no_store";
        setSlotMissing (*record, false);
        lookUpMissing (*record);
    }
}
