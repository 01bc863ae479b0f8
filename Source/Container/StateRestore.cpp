// Putting a saved container state back: rack, host parameters, page state, kept plug-in data, each
// slot's plug-in from its reference, and the presets the slots had.
#include "Container/ContainerProcessor.h"
#include "Dsp/CapStore.h"

// The order matters. Slot numbers are given out before the presets, which are keyed by them; host
// parameters and each slot's kept data are put back before the load requests run, because a module
// that starts takes its files and state from that kept data. A state that cannot be read returns
// before the rack is touched.
void ContainerProcessor::setStateInformation (const void* data, int size)
{
    auto parsed = parseStateXml (data, size);
    auto& xml = parsed.root;
    auto doc = xml != nullptr ? StateDocument::read (*xml, parsed.unknownAttributes) : nullptr;
    {
        // A refused state leaves the rack as it is; while nothing fills it, saving gives the host
        // back what it had.
        const juce::ScopedLock sl (stateKeptLock);
        if (doc == nullptr)
        {
            // Keeps the host's bytes exactly as they came. An empty call does not replace a
            // refused state that is already held.
            if (data != nullptr && size > 0)
                refusedState.replaceAll (data, (size_t) size);
            return;
        }
        refusedState.reset();
        keptState = std::move (doc->kept);
        keptAttributes = doc->keptAttributes;
    }

    if (doc->hasWindowSize)
    {
        windowWidth.store (doc->windowWidth);
        windowHeight.store (doc->windowHeight);
        sendChangeMessage();
    }
    if (doc->uiState.has_value())
        status.setUiState (*doc->uiState);
    if (doc->hasUi)
        fresh.store (false);

    const int count = doc->count;
    // Read before slotCount changes, to tell which slots the new rack drops: going from 3 slots to
    // 2 clears index 2, and index 3 only if it still has a number.
    const int previousCount = slotCount.load();
    for (int s = count; s < 4; ++s)
        if (s < previousCount || slots[(size_t) s].main.number != 0)
            clearSlot (s);
    for (int s = 0; s < count; ++s)
    {
        auto& slot = slots[(size_t) s];
        // 0 means the slot has no number yet. A slot in use keeps the one it has, so whatever is
        // keyed by it still fits.
        if (slot.main.number == 0)
            slot.main.number = nextSlotNumber++;
        slot.cells.bypass.store (count >= 2 && doc->bypass[(size_t) s]);
    }
    slotCount.store (count);
    // With fewer than two slots there is no rack to speak of: selection, name and saved rack id
    // fall back to their plain values whatever the state says.
    currentSlot = count < 2 ? 0 : doc->selected;
    rackName = count < 2 ? juce::String() : (doc->rackName.isEmpty() ? juce::String ("untitled rack") : doc->rackName);
    savedRackId = count < 2 ? juce::String() : doc->savedRackId;

    parameters.replaceState (juce::ValueTree::fromXml (*xml));
    // The restored values stand: the loads below keep them, and no pending default overwrites them.
    for (int s = 0; s < count; ++s)
    {
        slots[(size_t) s].main.resetOwed = false;
        for (auto& flag : slots[(size_t) s].cells.touched)
            flag.store (true);
    }

    const bool capsReadable = doc->caps != nullptr && doc->caps->getIntAttribute ("v") == 1;
    for (int s = 0; s < count; ++s)
    {
        {
            // Every slot is reset, also when the state has no data for it, so files and storage of
            // the plug-in that was there before cannot reach the restored one.
            const juce::ScopedLock sl (dataLock);
            resetSlotData (slots[(size_t) s], {});
            slots[(size_t) s].main.kept.stateRestored = true;
        }
        if (capsReadable)
            for (auto* element : doc->caps->getChildWithTagNameIterator ("SLOT"))
                if (element->getIntAttribute ("i", -1) == s)
                {
                    // The first SLOT element with this index wins; one without an index reads as
                    // -1 and matches no slot.
                    readCapsXml (s, *element);
                    break;
                }
    }

    for (int s = 0; s < count; ++s)
    {
        auto& slot = slots[(size_t) s];
        // Cleared before the request, so the test after it sees only what this restore did.
        slot.main.capsLoaded = false;
        {
            const EditedSlotScope scope (*this, s);
            runLoadRequest (doc->requests[(size_t) s]);
        }
        // A slot that already held this plug-in was not loaded again: restart it so the module gets
        // the restored files and state.
        const auto package = slotPlugin (s);
        if (package != nullptr && ! slot.main.capsLoaded && ! slotUnavailable (s)
            && (package->capabilities.hasAssets || package->capabilities.hasFiles || package->capabilities.hasStorage))
            (void) reloadSlot (s);
    }

    std::map<int, std::optional<SlotPresets::SlotPreset>> restoredPresets;
    for (int k = 0; k < count; ++k)
    {
        // A slot without a saved preset still gets an entry, an empty one, under its number.
        auto& record = restoredPresets.try_emplace (slots[(size_t) k].main.number).first->second;
        if (const auto& entry = doc->presetEntries[(size_t) k])
            record = SlotPresets::SlotPreset { entry->kind, entry->id, entry->name, entry->plugin, entry->mid, {}, entry->dirty };
    }
    slotPresets.restore (restoredPresets);

    // The host has given its state: a plug-in that waited for it plays now, even when the slots
    // already held what the state names.
    fresh.store (false);
    updateLatencyAndTail();
    updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
    sendChangeMessage();
}

// Looks up all the audio first and takes dataLock only to put the finished result into the slot.
void ContainerProcessor::readCapsXml (int slotIndex, const juce::XmlElement& slotElement)
{
    const auto saved = readSavedCaps (slotElement);
    std::map<juce::String, PickedFile> files;
    for (const auto& f : saved.files)
    {
        PickedFile file;
        file.key = f.key;
        file.name = f.name;
        file.seconds = f.seconds;
        file.channels = f.channels;
        file.sampleRate = f.sampleRate;
        // Null when the audio is not kept here. The entry then stays with its saved name and
        // length and is marked missing.
        file.audio = CapStore::loadKeptAudio (f.key);
        if (file.audio != nullptr)
        {
            // The audio's own facts replace the saved ones: 441000 frames at 44100 Hz give 10
            // seconds.
            file.channels = file.audio->channels;
            file.sampleRate = file.audio->sampleRate;
            file.seconds = file.sampleRate > 0.0 ? file.audio->frames / file.sampleRate : 0.0;
        }
        file.missing = file.audio == nullptr;
        files[f.slotId] = std::move (file);
    }

    auto& slot = slots[(size_t) slotIndex];
    const juce::ScopedLock sl (dataLock);
    // The reset comes first, as it would wipe the values set below.
    resetSlotData (slot, saved.ownerKey);
    slot.main.kept.pickedFiles = std::move (files);
    slot.main.kept.storage = saved.storage;
    if (! saved.engine.isEmpty())
        slot.main.kept.engineBytes = saved.engine;
    slot.main.kept.stateRestored = true;
}

void ContainerProcessor::clearSlot (int slotIndex)
{
    if (slotIndex < 0 || slotIndex > 3)
        return;
    auto& slot = slots[(size_t) slotIndex];
    emptySlotRuntime (slotIndex);
    slot.main.setPackage (nullptr);
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.missing.reset();
        slot.main.heldBytes.reset();
        slot.main.draftNumber = 0;
        slot.main.savedRefs.reset();
    }
    slot.cells.unavailable.store (false);
    slot.cells.switchedOff.store (false);
    slot.cells.bypass.store (false);
    // Needs the slot's number, so it has to run before the number is set to 0 below.
    slotPresets.forget (slot.main.number);
    slot.main.copySha.clear();
    slot.main.healthCode = SlotHealth::fine;
    slot.main.number = 0;
    slot.main.refusedPackage.reset();
    slot.main.account.clear();
    slot.main.waitingForAccount = false;
    for (auto& flag : slot.cells.touched)
        flag.store (false);
    const juce::ScopedLock sl (dataLock);
    resetSlotData (slot, {});
}
