// Another release of the plug-in a slot holds: from the library, the package store or the service.
#include "Container/ContainerProcessor.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/Identifiers.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

// Goes from the nearest source to the farthest: library folder, package store, then the service.
// The first source found to hold the release ends the search, even when loading it then fails.
// reply gets the empty text on success, else the reason; for the library and the store it is
// called before this method returns, for the service when the fetch ends.
void ContainerProcessor::useRelease (int slotIndex, const juce::String& sha, std::function<void (juce::String)> reply)
{
    // An empty function is swapped for one that does nothing, so the paths below can call reply
    // without a test.
    if (! reply)
        reply = [] (juce::String) {};
    if (slotIndex < 0 || slotIndex >= getSlotCount() || ! isSha256Hex (sha))
        return reply ("That version is not known");
    const EditedSlotScope scope (*this, slotIndex);

    const auto package = slotPlugin (slotIndex);
    const auto missing = slots[(size_t) slotIndex].main.missingNow();
    const bool available = package != nullptr && ! slotUnavailable (slotIndex);
    // The plug-in id comes from the package the slot runs or, when that gives none, from the
    // missing record. It may stay empty, and then only the library can answer.
    juce::String pluginId = available ? Store::pluginOfRelease (package->sha) : juce::String();
    if (pluginId.isEmpty() && missing.has_value())
        pluginId = missing->plugin;

    if (available && package->sha == sha)
        return reply ({});
    // Asked before any source, so a copy that is already on this computer is refused as well.
    if (const auto refused = takedownState (sha, pluginId); refused.isNotEmpty())
        return reply (refused);

    for (const auto& item : scanLibrary())
    {
        // With a known plug-in id, a release of another plug-in is passed over; without one the
        // sha alone decides.
        if (item.package->sha != sha || (pluginId.isNotEmpty() && Store::pluginOfRelease (sha) != pluginId))
            continue;
        if (item.hidden)
            (void) Store::touchLibraryFile (sha);
        juce::MemoryBlock bytes;
        const auto error = item.file.loadFileAsData (bytes) ? loadCarryingValues (bytes, false)
                                                            : juce::String ("That version is not on this computer");
        sendChangeMessage();
        return reply (error);
    }

    if (! isValidPluginId (pluginId))
        return reply ("That version is not on this computer");
    if (PackageStore::storeFile().existsAsFile())
    {
        PackageStore store;
        if (const auto row = store.open() ? store.latestOfRelease (sha, false) : std::nullopt; row.has_value() && row->plugin == pluginId)
        {
            const auto error = loadStoredRelease (pluginId, sha, false);
            sendChangeMessage();
            return reply (error);
        }
    }
    // An own release that is only on the service: through the account core, kept in the library.
    if (sharedCore != nullptr && sharedCore->pluginOrigin (pluginId) == "mine")
    {
        // The callback takes the slot's number and not its index: the rack may change while the
        // fetch runs, and slotIndexByNumber then finds where the slot is now, or answers below 0
        // when it is gone.
        const auto number = slots[(size_t) slotIndex].main.number;
        sharedCore->fetchSharedRelease (pluginId, sha, [weak = juce::WeakReference<ContainerProcessor> (this), number, reply] (
                                                           std::shared_ptr<const Package> fetched, int status) {
            auto* self = weak.get();
            // With the processor gone nothing is loaded and reply is not called.
            if (self == nullptr)
                return;
            const int index = self->slotIndexByNumber (number);
            if (index < 0)
                return reply ("That slot is gone");
            if (fetched == nullptr)
                return reply (status == 0 || status == -1 ? "You're offline. This needs a connection." : "It could not be fetched just now.");
            const EditedSlotScope fetchedScope (*self, index);
            const auto error = self->loadCarryingValues (fetched->packageBytes, false);
            self->sendChangeMessage();
            reply (error);
        });
        return;
    }

    const auto base = marketplaceBase();
    const auto token = Account::readAuth().token;
    if (token.isEmpty() || ! isAcceptableServerUrl (base))
        return reply ("sign in to get that version");

    // The release from the service, checked as a link download is, into the slot that still has this number.
    const auto number = slots[(size_t) slotIndex].main.number;
    const auto link = base + "/p/" + sha;
    serverRequest ("GET", link, token, {}, {}, {}, LinkDownload::timeoutMs, LinkDownload::maxBytes,
                   [this, number, sha, pluginId, link, reply] (const Net::Result& result) {
                       const int index = slotIndexByNumber (number);
                       if (index < 0)
                           return reply ("That slot is gone");
                       if (result.status <= 0)
                           return reply ("You're offline. This needs a connection.");
                       juce::String verifiedPlugin;
                       // The body counts only if its SHA-256 is the sha asked for and its release
                       // record names the slot's plug-in; a 200 with other bytes gets the same
                       // text as an error status.
                       if (result.status != 200 || (juce::int64) result.body.getSize() > LinkDownload::maxBytes
                           || Crypto::sha256Hex (result.body.getData(), result.body.getSize()) != sha
                           || ! LinkDownload::releaseHolds (LinkDownload::recordOf (result, link), sha, verifiedPlugin)
                           || verifiedPlugin != pluginId)
                           return reply ("It could not be fetched just now.");
                       const EditedSlotScope fetchedScope (*this, index);
                       const auto error = loadCarryingValues (result.body, false);
                       // Recorded only after a successful load, so a package that was refused adds
                       // no release facts.
                       if (error.isEmpty())
                           LinkDownload::recordReleaseFacts (sha, "market", verifiedPlugin, true, {}, {});
                       sendChangeMessage();
                       reply (error);
                   });
}
