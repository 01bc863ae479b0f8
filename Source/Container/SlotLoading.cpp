// Loading packages into slots: the slot loader and its entry points, parameter texts, accessors.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Container/LocalLibrary.h"
#include "Container/SlotRules.h"
#include "Dsp/CapStore.h"
#include "Foundation/Account.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Stores/PackageStore.h"

#include <cmath>

namespace
{
    /** The smallest power of two, at least 2, that holds latency + 8192 samples. */
    int delayLineLength (int latency)
    {
        // The mask used with the line needs a power of two. A latency of 100 needs 8292 samples,
        // so n doubles up to 16384; a latency of exactly 8192 needs 16384 and gets just that.
        int n = 2;
        while (n < latency + 8192)
            n <<= 1;
        return n;
    }

    /** (v - start) / (end - start) limited to 0..1, raised to the skew. */
    float normalise (float v, const juce::NormalisableRange<float>& range)
    {
        // An empty or reversed range gives 0 instead of a division by zero. For a range of -60..0,
        // the value -15 gives 45 / 60 = 0.75; with a skew of 0.5 that becomes about 0.866.
        const auto span = range.end - range.start;
        auto x = span > 0.0f ? juce::jlimit (0.0f, 1.0f, (v - range.start) / span) : 0.0f;
        if (range.skew != 1.0f)
            x = std::pow (x, range.skew);
        return x;
    }
}

//======================================================================================================
juce::String ContainerProcessor::failLoad (const juce::String& text)
{
    // The text is stored before listeners are told, so a listener that asks for it finds the new
    // one. Returning the same text lets callers report and leave in one statement.
    setErrorText (text);
    sendChangeMessage();
    return text;
}

// Builds a complete new runtime beside the one that is playing and gives it over only at the end,
// through handOver. Each early return therefore leaves the old runtime running. The target is
// whatever activeSlotIndex gives, so callers choose a slot with EditedSlotScope first. The
// moduleBytes must stay valid during the call; the callers here pass bytes owned by the package
// itself.
void ContainerProcessor::installPackage (juce::String& error, std::shared_ptr<const Package> package,
                                         const void* moduleBytes, size_t moduleSize, bool resetParameters)
{
    error.clear();
    fresh.store (false);
    const int index = activeSlotIndex();
    if (package == nullptr || index < 0 || index > 3)
    {
        error = failLoad ("no such slot");
        return;
    }
    auto& slot = slots[(size_t) index];

    // Slot 0 and the later slots are judged differently, hence index > 0. This runs before the
    // module is loaded, so a package of the wrong kind costs little.
    juce::String refusal;
    if (! kindRefusal (index > 0, *package, refusal))
    {
        error = failLoad (refusal);
        return;
    }

    auto runtime = std::make_unique<SlotRuntime>();
    runtime->package = package;
    if (! runtime->dsp.load (static_cast<const uint8_t*> (moduleBytes), moduleSize))
    {
        error = failLoad (juce::String (runtime->dsp.lastError()));
        return;
    }

    // A negative latency counts as 0, and then the dry delay lines stay empty. Otherwise both
    // lines start silent and share one mask: for a latency of 100 they hold 16384 samples and the
    // mask is 16383, which wraps a position with a single AND.
    runtime->latency = juce::jmax (0, package->latency);
    if (runtime->latency > 0)
    {
        const int n = delayLineLength (runtime->latency);
        runtime->dryLeft.assign ((size_t) n, 0.0f);
        runtime->dryRight.assign ((size_t) n, 0.0f);
        runtime->dryMask = n - 1;
    }

    // An input is switched on only when the plug-in is an effect, its package asks for the input
    // and the module really has the matching group. An instrument gets neither through these
    // flags.
    const auto& caps = package->capabilities;
    auto& dsp = runtime->dsp;
    dsp.sidechainOn = ! package->isInstrument && caps.sidechain && dsp.groups().hasSidechain;
    // The history has to be allocated here on the message thread, because the audio thread may not
    // allocate when the first sidechain block arrives.
    if (! package->isInstrument && caps.sidechain && ! instrumentPlugin.load())
        prepareSidechainBuffers();
    dsp.midiOn = ! package->isInstrument && caps.midiIn && dsp.groups().usesMidi;
    dsp.reset ((float) sampleRate);

    // Comes after the reset, so that sounds, files and state are fed into an engine already set to
    // the current sample rate. The error text comes back in error and is then published by
    // failLoad.
    if (! prepareKeptData (slot, *runtime, *package, error))
    {
        error = failLoad (error);
        return;
    }

    setRuntimeValues (slot, *runtime, *package, resetParameters);
    // A fade-in asked for by emptySlotRuntime is used up by the first install that gets this far;
    // a failed load leaves the request standing for the next one.
    runtime->fadeIn = crossfadeNextInstall || slot.main.fadeInRequested;
    slot.main.fadeInRequested = false;
    // 0 means that the slot has no number yet. Once given, the number stays through later
    // installs, so records kept by slot number still find the slot.
    if (slot.main.number == 0)
        slot.main.number = nextSlotNumber++;

    takeNewStatus (slot, package);
    if (standalone && index == 0)
        followFirstSlot (*package);
    // The runtime is moved away here, so nothing below may use it. handOver also stores the slot's
    // new latency, which is why the latency update comes after it.
    handOver (slot, std::move (runtime));

    setErrorText ({});
    updateLatencyAndTail();
    updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
    sendChangeMessage();
}

// Brings the slot's kept data in line with the package, then feeds bundled sounds, picked files
// and saved state into the new engine. Data kept for another package id is discarded; data of the
// same id is trimmed to the new quota. dataLock is held only for short copies and never during
// capture, decoding or feeding, which can be slow. Returns false with error set when decoding or
// feeding fails.
bool ContainerProcessor::prepareKeptData (Slot& slot, SlotRuntime& runtime, const Package& package, juce::String& error)
{
    const auto& caps = package.capabilities;
    // With no assets, files or storage there is nothing to feed, so only the owner is checked.
    // Data of the same owner stays as it is.
    if (! caps.hasAssets && ! caps.hasFiles && ! caps.hasStorage)
    {
        const juce::ScopedLock sl (dataLock);
        if (slot.main.kept.ownerKey != package.id)
            resetSlotData (slot, package.id);
        slot.main.capsLoaded = true;
        return true;
    }

    // A new build of the plug-in that runs now starts from the running one's state.
    const auto current = slot.main.packageNow();
    // The running engine's state is taken only if that engine has the same package id, storage is
    // allowed and no restored state is waiting. Restored state must win, or the capture would
    // overwrite it before it was ever fed.
    bool capture = false;
    {
        const juce::ScopedLock sl (dataLock);
        if (slot.main.kept.ownerKey == package.id)
        {
            trimSlotData (slot, caps.storageBytes);
            capture = ! slot.main.kept.stateRestored && current != nullptr && current->id == package.id && caps.hasStorage;
        }
        else
            resetSlotData (slot, package.id);
    }
    // Done without dataLock, since it asks the running slot for its state. Only the swap into the
    // kept data needs the lock; a failed capture leaves the earlier bytes in place.
    if (juce::MemoryBlock state; capture && captureSlotState (slot.index, state))
    {
        const juce::ScopedLock sl (dataLock);
        slot.main.kept.engineBytes.swapWith (state);
    }

    // One deadline is set for both decoding and feeding, so time spent on decoding is taken from
    // what feeding may use.
    const double deadline = juce::Time::getMillisecondCounterHiRes() + AudioDecode::feedBudgetMs;
    std::shared_ptr<const AudioDecode::BundledSounds> sounds;
    if (caps.hasAssets && ! caps.audio.empty())
    {
        sounds = AudioDecode::decodeBundledSounds (package, error, deadline);
        if (error.isNotEmpty())
            return false;
    }

    AudioDecode::PickedFiles files;
    juce::MemoryBlock engineBytes;
    {
        // Copies what feeding needs, so that the lock can be dropped before it starts. The files
        // list follows caps.fileSlots position by position, with a null entry where nothing was
        // picked; skipping such an entry would shift the later files into the wrong slots.
        const juce::ScopedLock sl (dataLock);
        for (const auto& fileSlot : caps.fileSlots)
        {
            const auto found = slot.main.kept.pickedFiles.find (fileSlot.id);
            files.push_back (found != slot.main.kept.pickedFiles.end() ? found->second.audio : nullptr);
        }
        if (! slot.main.kept.engineBytes.isEmpty())  // JUCE copies even an empty block with memcpy
            engineBytes = slot.main.kept.engineBytes;
    }

    std::vector<juce::String> fileNotes;
    juce::String stateNote;
    error = AudioDecode::feedBundledSounds (runtime.dsp, package, sounds.get(), &files,
                                            engineBytes.isEmpty() ? nullptr : &engineBytes, &fileNotes, &stateNote,
                                            deadline);
    if (error.isNotEmpty())
        return false;

    {
        // Each file is looked up again because the lock was free during feeding and the picks may
        // have changed. Notes are matched to file slots by position, up to the shorter of the two
        // lists.
        const juce::ScopedLock sl (dataLock);
        for (size_t i = 0; i < caps.fileSlots.size() && i < fileNotes.size(); ++i)
            if (const auto found = slot.main.kept.pickedFiles.find (caps.fileSlots[i].id); found != slot.main.kept.pickedFiles.end())
                found->second.note = fileNotes[i];
        slot.main.kept.stateNote = stateNote;
        // The restored state has now been fed, so the next reload of the same plug-in may capture
        // the running engine again.
        slot.main.kept.stateRestored = false;
        ++slot.main.kept.version;
        slot.main.capsLoaded = true;
    }
    runtime.sounds = sounds;
    // Sized to the full storage quota now, on the loading side, so that the runtime already has
    // the room when its state is read.
    if (caps.hasStorage)
        runtime.stateScratch.assign ((size_t) juce::jmax (0, caps.storageBytes), 0);
    return true;
}

// Cuts kept data down to the quota when a package of the same id comes with a smaller one. Both
// callers' needs are met by changing version only when something was really removed. The caller
// holds dataLock.
void ContainerProcessor::trimSlotData (Slot& slot, juce::int64 quota)
{
    // A negative quota counts as 0, and then no member fits and the storage becomes an empty
    // object.
    quota = juce::jmax ((juce::int64) 0, quota);
    auto& kept = slot.main.kept;
    if (auto* object = kept.storage.getDynamicObject();
        object != nullptr && (juce::int64) CapStore::toJson (kept.storage).getNumBytesAsUTF8() > quota)
    {
        // The members that fit, in order, each measured once: "{}" and a separator between two.
        std::vector<juce::NamedValueSet::NamedValue> fitting;
        // Starts at 2 for the braces. With a quota of 20 and members of 10 and 12 bytes, the first
        // brings the length to 12 and is kept; the second would pass 20 and is dropped.
        juce::int64 length = 2;
        for (const auto& property : object->getProperties())
        {
            const auto added = CapStore::memberBytes (property.name.toString(), property.value) + (fitting.empty() ? 0 : CapStore::separatorBytes());
            // Stops at the first member that does not fit, even if a later one is small enough, so
            // what remains is an unbroken run from the start.
            if (length + added > quota)
                break;
            length += added;
            fitting.push_back (property);
        }
        kept.storage = OutsideJson::objectOf (std::move (fitting));
        // The length noted earlier belonged to the longer storage, so it is replaced by -1.
        kept.storageLength = -1;
        ++kept.version;
    }
    // Engine bytes are one opaque block, so they are dropped whole instead of being cut at the
    // quota.
    if ((juce::int64) kept.engineBytes.getSize() > quota)
    {
        kept.engineBytes.reset();
        ++kept.version;
    }
}

// Gives the slot empty data under a new owner. The version is carried over and raised, say from 7
// to 8, because a fresh KeptData would restart the count and a reader comparing versions could
// miss the change. The caller holds dataLock.
void ContainerProcessor::resetSlotData (Slot& slot, const juce::String& ownerKey)
{
    const auto version = slot.main.kept.version;
    slot.main.kept = KeptData();
    slot.main.kept.ownerKey = ownerKey;
    slot.main.kept.storage = juce::var (new juce::DynamicObject());
    slot.main.kept.version = version + 1;
}

// Fills the runtime's 16 values before the audio side gets it and decides whether they must be
// pushed. There are three sources: package defaults on a reset, a reset still owed from an earlier
// load, or explicit start values in pendingStartValues, which replace the defaults.
void ContainerProcessor::setRuntimeValues (Slot& slot, SlotRuntime& runtime, const Package& package, bool resetParameters)
{
    runtime.paramCount = (juce::int32) juce::jmin ((size_t) 16, package.params.size());
    for (size_t p = 0; p < 16; ++p)
    {
        // NaN equals no number, so a comparison with lastSent cannot mistake the first value for
        // one already sent.
        runtime.lastSent[p] = std::numeric_limits<float>::quiet_NaN();
        runtime.values[p] = 0.0f;
        // Positions beyond the package's parameters keep the value 0 and an untouched range.
        if ((int) p >= runtime.paramCount)
            continue;
        const auto& param = package.params[p];
        runtime.ranges[p] = paramHostRange (param);
        runtime.values[p] = normalise (param.defaultValue, runtime.ranges[p]);
    }

    // A reset is remembered in resetOwed, so a second load that arrives before it is settled still
    // pushes the defaults. The touched flags are cleared because they spoke of the previous
    // plug-in's values. Without a reset or an owed one, nothing is pushed and the debt is
    // cancelled.
    if (resetParameters)
    {
        runtime.pushPending.store (true);
        slot.main.resetOwed = true;
        for (auto& flag : slot.cells.touched)
            flag.store (false);
    }
    else if (pendingStartValues == nullptr && slot.main.resetOwed)
        runtime.pushPending.store (true);
    else
    {
        runtime.pushPending.store (false);
        slot.main.resetOwed = false;
    }
    // Must follow the defaults and the reset decision above, as it overrides both. The pointer has
    // to lead to 16 floats, already normalised to 0..1.
    if (pendingStartValues != nullptr)
    {
        std::copy (pendingStartValues, pendingStartValues + 16, runtime.values.begin());
        runtime.forced = true;
        runtime.pushPending.store (true);
    }
}

// Makes the slot describe the new package and clears what was noted about the previous one:
// missing plug-in, saved references, account wait, health and refusal. Called only after every
// step of the install that can fail, so a failed load keeps the old status.
void ContainerProcessor::takeNewStatus (Slot& slot, const std::shared_ptr<const Package>& package)
{
    slot.main.setPackage (package);
    {
        // activeSlotMissing copies the missing record under this same lock, so it must not change
        // without it.
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.missing.reset();
        slot.main.savedRefs.reset();
    }
    slot.main.account = Account::currentId();
    slot.main.waitingForAccount = false;
    slot.cells.unavailable.store (false);
    slot.main.healthCode = SlotHealth::fine;
    slot.main.refusedPackage.reset();
}

void ContainerProcessor::followFirstSlot (const Package& package)
{
    // In the standalone program the instrument flag follows the plug-in in the first slot.
    if (instrumentPlugin.load() == package.isInstrument)
        return;
    // When an instrument gives way to an effect, held notes are released on all 16 channels first;
    // otherwise keyboardState would go on showing keys as down.
    if (instrumentPlugin.load())
        for (int channel = 1; channel <= 16; ++channel)
            keyboardState.allNotesOff (channel);
    instrumentPlugin.exchange (package.isInstrument);
}

// Takes ownership of the runtime and offers it to the audio side under the slot's index.
void ContainerProcessor::handOver (Slot& slot, std::unique_ptr<SlotRuntime> runtime)
{
    // The latency must be read before the move in the next line empties the pointer. A runtime
    // without a package, as emptySlotRuntime makes, counts as latency 0.
    slot.main.runtimeLatency = runtime != nullptr && runtime->package != nullptr ? runtime->latency : 0;
    runtimes.offer (slot.index, std::move (runtime));
}

//======================================================================================================
juce::String ContainerProcessor::loadPackageBytes (const juce::MemoryBlock& bytes, bool resetParameters)
{
    // Reads the package first and installs it only if that worked. On a read error fresh is
    // cleared here, because installPackage, which otherwise does it, is not reached.
    juce::String error;
    auto package = PackageReader::readPackage (bytes, error);
    if (package == nullptr)
    {
        fresh.store (false);
        return failLoad (error);
    }
    installPackage (error, package, package->moduleBytes.getData(), package->moduleBytes.getSize(), resetParameters);
    return error;
}

juce::String ContainerProcessor::loadPackageFile (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return failLoad ("cannot read " + file.getFullPathName());
    return loadPackageBytes (bytes, true);
}

// Finds the edited slot by its number and not its position, so the edit follows a slot that has
// moved. With slot numbers 3 and 5, an edited number of 5 gives index 1; if no slot has that
// number any more, the current slot is used.
int ContainerProcessor::editTargetSlot() const
{
    if (editedSlotNumber >= 1)
        for (int s = 0; s < slotCount.load(); ++s)
            if (slots[(size_t) s].main.number == editedSlotNumber)
                return s;
    return currentSlot;
}

// The first argument is ignored. The scope stays open through noteSessionPackage, so the loader
// and the note concern the same slot, and the note is made only after a successful load.
juce::String ContainerProcessor::loadIntoEditedSlot (const juce::String&, const juce::File& packageFile)
{
    const EditedSlotScope scope (*this, editTargetSlot());
    const auto error = loadPackageFile (packageFile);
    if (error.isEmpty())
        noteSessionPackage();
    return error;
}

juce::String ContainerProcessor::editedSlotSha() const
{
    const auto package = slotPlugin (editTargetSlot());
    return package != nullptr ? package->sha : juce::String();
}

juce::String ContainerProcessor::reloadIntoEditedSlot (const juce::File& packageFile)
{
    {
        // The slot must be remembered before the load replaces its contents. The scope closes
        // first, as loadIntoEditedSlot opens its own.
        const EditedSlotScope scope (*this, editTargetSlot());
        rememberSlotBeforeEdit();
    }
    return loadIntoEditedSlot (editedSessionId, packageFile);
}

// Looks in the library folder first and takes the first package with this sha. Only if none
// matches is the package store asked, where the release's row supplies the plug-in id that
// loadStoredRelease needs.
juce::String ContainerProcessor::loadLibrary (const juce::String& sha)
{
    for (const auto& item : scanLibrary())
        if (item.package->sha == sha)
            return loadPackageBytes (item.package->packageBytes, true);

    if (isSha256Hex (sha) && PackageStore::storeFile().existsAsFile())
    {
        PackageStore store;
        const auto row = store.open() ? store.latestOfRelease (sha, false) : std::nullopt;
        if (row.has_value() && row->plugin.isNotEmpty())
            return loadStoredRelease (row->plugin, sha, true);
    }
    return failLoad ("That plugin is no longer in the library folder");
}

juce::String ContainerProcessor::loadStoredRelease (const juce::String& pluginId, const juce::String& releaseSha,
                                                    bool resetParameters)
{
    // A store that does not open, a row that is absent and a row without package bytes all end in
    // the same message.
    PackageStore store;
    const auto row = store.open() ? store.rowOf (pluginId, releaseSha, true) : std::nullopt;
    if (! row.has_value() || row->blob.isEmpty())
        return failLoad ("That plugin is no longer in the library folder");
    return loadPackageBytes (row->blob, resetParameters);
}

// An unreadable file is passed to loadPackageFile, which produces the error text. A readable one
// keeps the current values where parameter ids match, and is reset to defaults when there are none
// to carry.
juce::String ContainerProcessor::openSessionPackage (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return loadPackageFile (file);
    return loadCarryingValues (bytes, true);
}

// Loads a package while keeping the slot's values for parameters whose id exists in both versions.
// It works by id because positions may differ between the two. Values travel as real numbers and
// are normalised again, since the new ranges may differ too.
juce::String ContainerProcessor::loadCarryingValues (const juce::MemoryBlock& bytes, bool resetWhenNoneCarried)
{
    juce::String error;
    auto package = PackageReader::readPackage (bytes, error);
    const int index = activeSlotIndex();
    // With a reset still owed, the host's values do not yet belong to the loaded plug-in, so
    // carrying them would keep stale numbers.
    if (index >= 0 && index < 4 && slots[(size_t) index].main.resetOwed)
        return loadPackageBytes (bytes, true);

    std::map<int, float> carried;
    currentValuesById (carried);
    // A package that could not be read also goes this way, so that loadPackageBytes reads it again
    // and reports the error.
    if (package == nullptr || carried.empty())
        return loadPackageBytes (bytes, resetWhenNoneCarried);

    std::array<float, 16> start {};
    for (size_t i = 0; i < juce::jmin ((size_t) 16, package->params.size()); ++i)
    {
        const auto& param = package->params[i];
        const auto range = paramHostRange (param);
        const auto found = carried.find (param.id);
        // Carried values are limited to the new range: 15000 in a range now ending at 12000
        // becomes 12000, normalised 1. A parameter with a new id starts at its default.
        const float v = found != carried.end() ? juce::jlimit (range.start, range.end, found->second) : param.defaultValue;
        start[i] = normalise (v, range);
    }
    // Points into the local array, so it must be cleared before this method returns. The install
    // gets false for the reset, as the start values take the place of the defaults.
    pendingStartValues = start.data();
    installPackage (error, package, package->moduleBytes.getData(), package->moduleBytes.getSize(), false);
    pendingStartValues = nullptr;
    return error;
}

// Installs the same package again without resetting parameters; as the id is unchanged,
// prepareKeptData can carry the running state over. The refusals here are only returned, without
// failLoad, so the shown error text stays as it was.
juce::String ContainerProcessor::reloadSlot (int slotIndex)
{
    const EditedSlotScope scope (*this, slotIndex);
    if (slotIndex < 0 || slotIndex >= slotCount.load())
        return "no such slot";
    auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr || activeSlotUnavailable())
        return "no plugin in this slot";
    if (slotHealth (slotIndex) != SlotHealth::fine)
        return "This plugin was stopped: start it again first";
    juce::String error;
    installPackage (error, package, package->moduleBytes.getData(), package->moduleBytes.getSize(), false);
    return error;
}

// Visits at most 16 parameters with their position and slot index. slotPlugin gives null for an
// index outside 0..3, so the visitor may index slots with what it receives. The local pointer
// keeps the package alive during the visits.
void ContainerProcessor::forEachActiveParam (const std::function<void (const Package::Param&, size_t, int)>& visit) const
{
    const int index = activeSlotIndex();
    const auto package = slotPlugin (index);
    if (package == nullptr)
        return;
    for (size_t p = 0; p < juce::jmin ((size_t) 16, package->params.size()); ++p)
        visit (package->params[p], p, index);
}

// Converts the host's 0..1 values to real ones and adds them to out without clearing it. If two
// parameters share an id, the later one wins.
void ContainerProcessor::currentValuesById (std::map<int, float>& out) const
{
    forEachActiveParam ([&] (const Package::Param& param, size_t p, int index) {
        out[param.id] = paramHostRange (param).convertFrom0to1 (slots[(size_t) index].cells.rawValues[p]->load());
    });
}

// The counterpart of currentValuesById, going through the host parameters. Parameters whose id is
// not in the map are left alone, and each change is wrapped in a gesture so the host can treat it
// as an edit.
void ContainerProcessor::applyCarriedValues (const std::map<int, float>& valuesById)
{
    forEachActiveParam ([&] (const Package::Param& param, size_t p, int index) {
        const auto found = valuesById.find (param.id);
        if (found == valuesById.end())
            return;
        const auto range = paramHostRange (param);
        auto* host = slotParams[(size_t) index][p];
        host->beginChangeGesture();
        host->setValueNotifyingHost (normalise (juce::jlimit (range.start, range.end, found->second), range));
        host->endChangeGesture();
    });
}

// Hands over a runtime with no package, which makes the slot's latency 0, and asks the next
// install to fade in. The slot's package and kept data are not touched here.
void ContainerProcessor::emptySlotRuntime (int slotIndex)
{
    if (slotIndex < 0 || slotIndex > 3)
        return;
    auto& slot = slots[(size_t) slotIndex];
    handOver (slot, std::make_unique<SlotRuntime>());
    slot.main.fadeInRequested = true;
}

void ContainerProcessor::prepareSidechainBuffers()
{
    sidechain.turnHistoryOn();
}

//======================================================================================================
std::shared_ptr<const Package> ContainerProcessor::activePlugin() const
{
    return slotPlugin (activeSlotIndex());
}

std::shared_ptr<const Package> ContainerProcessor::slotPlugin (int index) const
{
    if (index < 0 || index > 3)
        return {};
    return slots[(size_t) index].main.packageNow();
}

int ContainerProcessor::slotNumber (int slotIndex) const
{
    return slotIndex >= 0 && slotIndex <= 3 ? slots[(size_t) slotIndex].main.number : 0;
}

juce::AudioProcessorParameter* ContainerProcessor::slotParameter (int slotIndex, int position) const
{
    return getSlotParam (slotIndex, position);
}

int ContainerProcessor::activeSlotNumber() const
{
    return slots[(size_t) activeSlotIndex()].main.number;
}

int ContainerProcessor::slotIndexByNumber (int number) const
{
    // 0 marks a slot without a number, so searching for it would find a slot that was never
    // numbered.
    if (number <= 0)
        return -1;
    for (int i = 0; i < getSlotCount(); ++i)
        if (slots[(size_t) i].main.number == number)
            return i;
    return -1;
}

// A number that no slot has falls back to the current slot. The result is read while the scope is
// still open, so activePlugin returns the package of the slot just loaded.
LinkInstalls::Installed ContainerProcessor::installPackage (int slotNumber, const juce::MemoryBlock& bytes)
{
    const int target = slotIndexByNumber (slotNumber);
    const EditedSlotScope scope (*this, target >= 0 ? target : currentSlot);
    if (auto error = loadPackageBytes (bytes, true); error.isNotEmpty())
        return { nullptr, error };
    return { activePlugin(), {} };
}

std::optional<ContainerProcessor::MissingPlugin> ContainerProcessor::activeSlotMissing() const
{
    const int index = activeSlotIndex();
    if (index < 0 || index > 3)
        return {};
    const auto& slot = slots[(size_t) index];
    const juce::ScopedLock sl (slot.main.missingRecordLock);
    return slot.main.missing;
}

SlotParam* ContainerProcessor::activeSlotParam (int i) const
{
    const int index = activeSlotIndex();
    if (index < 0 || index > 3 || i < 0 || i > 15)
        return nullptr;
    return slotParams[(size_t) index][(size_t) i];
}

bool ContainerProcessor::activeSlotUnavailable() const
{
    const int index = activeSlotIndex();
    if (index < 0 || index > 3)
        return false;
    return slotUnavailable (index);
}

//======================================================================================================
juce::String ContainerProcessor::paramText (int slot, int position, float normalised) const
{
    auto package = slotPlugin (slot);
    if (package == nullptr || position < 0 || position >= (int) package->params.size())
        return "-";
    const auto& param = package->params[(size_t) position];
    const auto range = paramHostRange (param);
    if (! param.labels.empty())
    {
        // The normalised value becomes the nearest choice and is limited to the list. With four
        // labels on a range of 0..3, 0.4 gives 1.2 and so the second label.
        const int choice = juce::jlimit (0, (int) param.labels.size() - 1,
                                         juce::roundToInt (range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalised))));
        return param.labels[(size_t) choice];
    }
    return formatParamValue (range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalised)), param.unit);
}

juce::String ContainerProcessor::formatParamValue (float value, const juce::String& unit)
{
    // Values that would round to zero become exactly 0, which avoids a text such as "-0.00".
    auto v = std::abs (value) < 0.005f ? 0.0f : value;
    if (unit == "Hz" && std::abs (v) >= 1000.0f)
        return juce::String (v / 1000.0f, 2) + " kHz";
    // Larger numbers get fewer decimals: 250 gives "250", 12.34 gives "12.3" and 1.234 gives
    // "1.23". 1234 Hz has already become "1.23 kHz" above, while 999.6 Hz stays below that limit
    // and reads "1000 Hz".
    const int decimals = std::abs (v) >= 100.0f ? 0 : (std::abs (v) >= 10.0f ? 1 : 2);
    auto text = decimals == 0 ? juce::String (juce::roundToInt (v)) : juce::String (v, decimals);
    return unit.isEmpty() ? text : text + " " + unit;
}

// The reverse of paramText, returning a normalised value. Without a parameter at the position the
// answer is 0.
float ContainerProcessor::paramValueFromText (int slot, int position, const juce::String& text) const
{
    auto package = slotPlugin (slot);
    if (package == nullptr || position < 0 || position >= (int) package->params.size())
        return 0.0f;
    const auto& param = package->params[(size_t) position];
    const auto range = paramHostRange (param);
    if (! param.labels.empty())
    {
        // A choice is matched by its exact label, and the first match wins. Other text falls
        // through to be read as a choice number.
        const auto trimmed = text.trim();
        for (size_t i = 0; i < param.labels.size(); ++i)
            if (param.labels[i] == trimmed)
                return normalise ((float) i, range);
    }
    // Only digits, points and minus signs are read, so units may follow the number. For a Hz
    // parameter "1.5 kHz" gives 1.5 and then 1500, because the original text contains a k. Text
    // without digits reads as 0 and is then limited to the range.
    auto v = text.retainCharacters ("0123456789.-").getFloatValue();
    if (param.unit == "Hz" && text.containsChar ('k'))
        v *= 1000.0f;
    v = juce::jlimit (range.start, range.end, v);
    if (! param.labels.empty())
        v = std::floor (v + 0.5f);
    return normalise (v, range);
}
