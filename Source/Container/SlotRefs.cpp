// Slots loaded from saved references: the library, the package store or the bytes a project carries;
// what cannot be found gets a missing record (and, signed in, a fetch of the marketplace release).
#include "Container/ContainerProcessor.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/Identifiers.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/PackageReader.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

namespace
{
// Turns a saved slot reference into a playing plug-in or a record of what is missing.
// runLoadRequest decides whether the project belongs to another account, then hands the request to
// loadByReference or loadEmbedded, which try local sources before the network. A failed attempt
// goes through setSlotMissing, which keeps the reference, flags the slot unavailable and refreshes
// latency and error text. lookUpMissing may then request the release, and missingReleaseArrived
// loads the reply if the slot still lacks it. The loaders work on the active slot and read its
// waitingForAccount flag through setSlotMissing, so that flag must be set before they run.
const char* const otherAccountText = "This project uses a plugin you don't have. Ask its owner to share it.";
const char* const damagedText = "This project's plugin is damaged and was not loaded";

// A token alone is not enough: while the sign-in is still pending, or no account is present, this
// answers false and nothing is fetched.
bool signedIn()
{
    const auto auth = Account::readAuth();
    return auth.token.isNotEmpty() && ! auth.pending && Account::hasAccount();
}

// An empty name still gives a full sentence: "missing plugin: a plugin this project uses. Get it
// from the marketplace."
juce::String missingText (const juce::String& name)
{
    return "missing plugin: " + (name.isNotEmpty() ? name : juce::String ("a plugin this project uses"))
           + ". Get it from the marketplace.";
}

// The package store's newest row of a release; only when the store file exists (it is never made here).
std::optional<PackageStore::Row> storedRelease (const juce::String& sha)
{
    if (! PackageStore::storeFile().existsAsFile())
        return std::nullopt;
    // A store that will not open counts as having no row, so callers go on as if the release were
    // not stored.
    PackageStore store;
    return store.open() ? store.latestOfRelease (sha, false) : std::nullopt;
}

// Walks the scanned library on each call and returns the first entry with this sha, by value, so
// the caller's item does not depend on the scan result.
std::optional<LibraryItem> libraryItem (const juce::String& sha)
{
    for (auto& item : scanLibrary())
        if (item.package->sha == sha)
            return item;
    return std::nullopt;
}

// Filled by position, so the order must follow MissingPlugin's members. The last two stay empty;
// setSlotMissing reads an empty code as plainly missing and writes the text itself.
ContainerProcessor::MissingPlugin recordOf (const LoadRequest& request)
{
    return { request.sha, request.name, request.version, request.id, request.plugin, {}, {} };
}
}

//======================================================================================================
bool ContainerProcessor::slotHoldsRunning (int slotIndex, const juce::String& sha) const
{
    // A held slot can still have its package while a missing record or the unavailable flag stops
    // it from playing, so a matching sha alone does not count as running.
    const auto package = slotPlugin (slotIndex);
    return package != nullptr && package->sha == sha && ! slotUnavailable (slotIndex);
}

// Entry point for one saved slot. It acts on the active slot, so the caller must have made the
// target slot active first.
void ContainerProcessor::runLoadRequest (const LoadRequest& request)
{
    const int index = activeSlotIndex();
    if (index < 0 || index > 3)
        return;
    auto& slot = slots[(size_t) index];
    const auto resident = Account::currentId();
    // With nobody signed in, each request is foreign. With an account signed in, only a request
    // naming a different account is; one that names none is treated as the resident's own.
    const bool foreign = resident.isEmpty() || (request.account.isNotEmpty() && request.account != resident);
    // Set before the loaders run, because setSlotMissing reads it to choose the other-account text
    // and to strip the plug-in's details.
    slot.main.waitingForAccount = foreign;
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.savedRefs.reset();
    }

    // A slot saved empty stays as it is.
    if (request.isEmpty() && request.refs == nullptr)
    {
        // An empty slot has nothing to wait for, so the flag set above must not stay on.
        slot.main.waitingForAccount = false;
        return;
    }

    if (request.byReference)
        loadByReference (request, foreign);
    else if (request.embedded)
        loadEmbedded (request, foreign);

    // Judged by the slot's state, not by a result of the loaders, which return nothing. A foreign
    // project whose plug-in was found locally therefore ends here too, and is taken over by the
    // resident account.
    if (slotPlugin (index) != nullptr && ! slotUnavailable (index))
    {
        slot.main.waitingForAccount = false;
        slot.main.account = resident;
        return;
    }
    {
        // The references are kept only for a slot that does not play; the reset at the top dropped
        // those of an earlier request.
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.savedRefs = request.refs;
    }
    slot.main.account = foreign ? juce::String() : resident;
    if (foreign)
    {
        // Replaces whatever record the loader left with one holding only the sha. As
        // waitingForAccount is still true, setSlotMissing gives it the other_account code and
        // text, which also replaces a loader's error text.
        MissingPlugin record;
        record.sha = request.sha;
        setSlotMissing (record, false);
    }
}

// Tries the library, then this session's packages, then the package store, and stops at the first
// that yields bytes. Only when all three fail, and the project is not foreign, is the marketplace
// asked.
void ContainerProcessor::loadByReference (const LoadRequest& request, bool foreign)
{
    auto record = recordOf (request);
    const int index = activeSlotIndex();
    // Without a well-formed sha nothing can be looked up, so the slot is held with the record as
    // it came.
    if (! isSha256Hex (request.sha))
        return setSlotMissing (record, false);
    if (slotHoldsRunning (index, request.sha))
        return;

    // A load that fails holds the slot with its reference, so that the project keeps it.
    auto loadOrHold = [&] (const juce::MemoryBlock& bytes) {
        if (const auto error = loadPackageBytes (bytes, false); error.isNotEmpty())
        {
            // setSlotMissing writes its own error text, so the more exact load error has to be set
            // after it.
            setSlotMissing (record, false);
            setErrorText (error);
        }
    };

    if (const auto item = libraryItem (request.sha))
    {
        // The result is ignored on purpose: a failed touch must not stop the load.
        if (item->hidden)
            (void) Store::touchLibraryFile (request.sha);
        return loadOrHold (item->package->packageBytes);
    }
    if (const auto bytes = findSessionPackageBySha (request.sha); ! bytes.isEmpty())
        return loadOrHold (bytes);

    // The store row's plug-in id wins over the request's, which wins over the one known for the
    // release.
    auto plugin = request.plugin.isNotEmpty() ? request.plugin : Store::pluginOfRelease (request.sha);
    const auto stored = storedRelease (request.sha);
    if (stored.has_value() && stored->plugin.isNotEmpty())
        plugin = stored->plugin;
    // A malformed id is dropped from the record, but the stored bytes may still be tried below;
    // lookUpMissing later refuses a record without a valid id.
    record.plugin = isValidPluginId (plugin) ? plugin : juce::String();
    if (plugin.isEmpty())
        return setSlotMissing (record, false);

    if (stored.has_value())
    {
        // The takedown check comes before the bytes are read, so a stored copy of a withdrawn
        // release is not loaded from here.
        if (takedownState (request.sha, record.plugin).isNotEmpty())
            return setSlotMissing (record, false);
        if (const auto bytes = readStoredPackageBySha (request.sha); ! bytes.isEmpty())
            return loadOrHold (bytes);
    }

    record.code = "no_store";
    // Must precede lookUpMissing: it gives the slot its number and the missing record against
    // which the reply is later matched.
    setSlotMissing (record, false);
    if (! foreign)
        lookUpMissing (record);
}

// Handles a project that carries the package itself. The bytes are played only if this sha is the
// user's own, stored, or built in this session; otherwise they are held while another source is
// tried.
void ContainerProcessor::loadEmbedded (const LoadRequest& request, bool foreign)
{
    const int index = activeSlotIndex();
    auto& slot = slots[(size_t) index];
    // The sha is computed from the bytes, and from here on it, not the request's claim, decides
    // what they are.
    const auto sha = Crypto::sha256Hex (request.bytes.getData(), request.bytes.getSize());
    auto record = recordOf (request);

    if ((request.sha.isNotEmpty() && sha != request.sha) || request.bytes.isEmpty())
    {
        // Held with the reference as it came: the next save writes the project's slot back unchanged.
        setSlotMissing (record, false);
        setErrorText (damagedText);
        sendChangeMessage();
        return;
    }

    bool available = Store::isMine (sha) || storedRelease (sha).has_value();
    // A package built in this session but not yet recorded is marked as built first; if marking
    // fails, it is treated as not available.
    if (! available && isOwnSessionBuild (request.bytes))
        available = Store::markBuilt (sha, {});

    if (available)
    {
        if (! slotHoldsRunning (index, sha))
            if (const auto error = loadPackageBytes (request.bytes, false); error.isNotEmpty())
            {
                record.sha = sha;
                setSlotMissing (record, false);
                setErrorText (error);
                return;
            }
        // Noted also when the slot was already running this package and no load was needed.
        slot.main.copySha = sha;
        return;
    }
    if (slotHoldsRunning (index, sha))
        return;

    juce::String readError;
    // The package is read here only to describe it, not to play it. Its texts are cut to 80, 32
    // and 80 characters; if reading fails, the request's own texts stay and only the sha is
    // replaced.
    if (const auto package = PackageReader::readPackage (request.bytes, readError))
        record = { sha, package->name.substring (0, 80), package->version.substring (0, 32), package->id.substring (0, 80),
                   request.plugin, {}, {} };
    else
        record.sha = sha;

    if (const auto item = libraryItem (sha))
    {
        if (item->hidden)
            (void) Store::touchLibraryFile (sha);
        // Loads the library's bytes rather than the project's, though both have the same sha.
        if (const auto error = loadPackageBytes (item->package->packageBytes, false); error.isNotEmpty())
        {
            setSlotMissing (record, false);
            setErrorText (error);
        }
        return;
    }

    auto plugin = Store::pluginOfRelease (sha);
    if (plugin.isEmpty())
        plugin = request.plugin;
    if (const auto stored = storedRelease (sha); stored.has_value() && stored->plugin.isNotEmpty())
        plugin = stored->plugin;
    record.plugin = isValidPluginId (plugin) ? plugin : juce::String();

    // One shared copy serves both the slot and fetchOwnDraft, so it outlives the request. It is
    // stored before setSlotMissing announces the change.
    auto held = std::make_shared<juce::MemoryBlock> (request.bytes);
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.heldBytes = held;
        slot.main.draftNumber = request.draft;
    }
    // The account's own draft: got back from the account rather than looked up as a release.
    if (request.draft >= 1 && ! foreign && signedIn() && isAcceptableServerUrl (marketplaceBase()))
    {
        record.code = "own_draft";
        record.message = "getting this plugin from your account";
        setSlotMissing (record, false);
        fetchOwnDraft (record, request.draft, held);
        return;
    }
    setSlotMissing (record, false);
    if (record.plugin.isNotEmpty() && ! foreign)
        lookUpMissing (record);
}

//======================================================================================================
void ContainerProcessor::setSlotMissing (MissingPlugin record, bool emptyRuntime)
{
    // Takes the record by value because it is rewritten below. With emptyRuntime false the slot
    // keeps its runtime and is only marked unavailable.
    const int index = activeSlotIndex();
    if (index < 0 || index > 3)
        return;
    auto& slot = slots[(size_t) index];
    // Zero means no number yet. Replies from the network find the slot by this number, so it needs
    // one before any fetch starts.
    if (slot.main.number == 0)
        slot.main.number = nextSlotNumber++;

    if (slot.main.waitingForAccount)
    {
        // Another account's plug-in is not described: name, version and id are cleared, while sha
        // and plug-in id stay.
        record.name.clear();
        record.version.clear();
        record.id.clear();
        record.code = "other_account";
        record.message = otherAccountText;
    }
    else if (record.code != "taken_down" && (record.sha.isNotEmpty() || record.plugin.isNotEmpty()))
    {
        // A takedown overrides whatever code the caller gave, such as no_store or own_draft.
        if (const auto text = takedownState (record.sha, record.plugin); text.isNotEmpty())
            record.code = "taken_down", record.message = text;
    }
    if (record.code.isEmpty() || record.code == "no_store")
        record.message = missingText (record.name);

    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.missing = record;
    }
    if (emptyRuntime)
        emptySlotRuntime (index);
    else
        slot.cells.unavailable.store (true);
    fresh.store (false);
    // Comes after the record and the unavailable flag are written, since the latency of a held
    // slot is worked out from both.
    updateLatencyAndTail();
    setErrorText (record.code.isEmpty() || record.code == "no_store" ? missingText (record.name) : record.message);
    sendChangeMessage();
}

// Asks for the release only when signed in, with an acceptable server address, valid ids and no
// takedown. In all other cases it returns quietly and the slot keeps its missing record.
void ContainerProcessor::lookUpMissing (const MissingPlugin& record)
{
    const auto base = marketplaceBase();
    if (! signedIn() || ! isAcceptableServerUrl (base) || ! isValidPluginId (record.plugin) || ! isSha256Hex (record.sha)
        || takedownState (record.sha, record.plugin).isNotEmpty())
        return;
    const int index = activeSlotIndex();
    if (index < 0 || index > 3)
        return;
    // The service refuses this app version: nothing is fetched until it lifts the block.
    if (sharedCore != nullptr && sharedCore->isUpdatePending())
    {
        auto tooOld = record;
        tooOld.code = "app_too_old";
        tooOld.message = "update orvek to use this plugin";
        return setSlotMissing (tooOld, false);
    }
    // The request carries the slot's number, not its index, so the reply can still find the slot
    // if its position has changed by then.
    const auto number = slots[(size_t) index].main.number;
    ++missingFetches;
    const auto link = base + "/p/" + record.sha;
    serverRequest ("GET", link, Account::readAuth().token, {}, {}, {}, LinkDownload::timeoutMs, LinkDownload::maxBytes,
                   [this, number, record, account = Account::currentId()] (const Net::Result& result) {
                       // Fetched for the account signed in when asked: after a sign-out it is dropped.
                       if (signedIn() && Account::currentId() == account)
                           missingReleaseArrived (number, record, result);
                   });
}

// Each check that fails returns without a message, leaving the slot's missing record in place.
void ContainerProcessor::missingReleaseArrived (juce::int32 slotNumber, const MissingPlugin& record, const Net::Result& result)
{
    const int index = slotIndexByNumber (slotNumber);
    if (index < 0 || result.status != 200 || (juce::int64) result.body.getSize() > LinkDownload::maxBytes)
        return;
    {
        // Only while the slot still misses this very plug-in.
        auto& slot = slots[(size_t) index];
        // The lock covers only this comparison and is released before loading, as setSlotMissing
        // and other readers take it as well.
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        if (! slot.main.missing.has_value() || slot.main.missing->sha != record.sha)
            return;
    }
    // The body must hash to the sha that was asked for and the reply's release record must hold
    // for it; only then is it loaded.
    const auto sha = Crypto::sha256Hex (result.body.getData(), result.body.getSize());
    juce::String verifiedPlugin;
    const auto link = marketplaceBase() + "/p/" + record.sha;
    if (sha != record.sha || ! LinkDownload::releaseHolds (LinkDownload::recordOf (result, link), sha, verifiedPlugin))
        return;

    // loadPackageBytes takes no slot index, so the scope makes this slot the target until the
    // function ends.
    const EditedSlotScope scope (*this, index);
    if (loadPackageBytes (result.body, false).isNotEmpty())
        return;
    // Recorded only after a successful load, so a package that will not load leaves neither
    // release facts nor a library entry.
    LinkDownload::recordReleaseFacts (sha, "market", verifiedPlugin, true, {}, {});
    if (const auto package = activePlugin(); package != nullptr && ! Store::isInLibrary (sha))
        (void) addPackageToLibrary (result.body, package->name, sha);
}

// A release with a verified plug-in id counts only through its store row; a library copy is not
// enough. For others, being the user's own, stored or in the library will do.
bool ContainerProcessor::availableToAccount (int slotIndex) const
{
    const auto package = slotPlugin (slotIndex);
    if (Account::currentId().isEmpty() || package == nullptr)
        return false;
    if (Store::verifiedPluginOfRelease (package->sha).isNotEmpty())
        return storedRelease (package->sha).has_value();
    return Store::isMine (package->sha) || storedRelease (package->sha).has_value() || libraryItem (package->sha).has_value();
}
