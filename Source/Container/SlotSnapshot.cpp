// A copy of everything one slot's plug-in is, taken without stopping audio, so that the rack can put
// the plug-in back into another slot as it was.
#include "Container/ContainerProcessor.h"

ContainerProcessor::SlotSnapshot ContainerProcessor::snapshotSlot (int slotIndex)
{
    SlotSnapshot out;
    if (slotIndex < 0 || slotIndex > 3)
        return out;
    auto& slot = slots[(size_t) slotIndex];
    out.package = slotPlugin (slotIndex);
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        out.missing = slot.main.missing;
        out.savedRefs = slot.main.savedRefs;
    }
    out.copySha = slot.main.copySha;
    out.slotNumber = slot.main.number;
    out.bypass = slot.cells.bypass.load();
    out.stopCode = slotHealth (slotIndex);
    out.account = slot.main.account;
    out.waitingForAccount = slot.main.waitingForAccount;
    for (size_t p = 0; p < 16; ++p)
        out.values[p] = slot.cells.rawValues[p]->load();

    juce::MemoryBlock storage;
    const bool read = out.package != nullptr && out.package->capabilities.hasStorage && captureSlotState (slotIndex, storage);
    {
        // Field by field: JUCE copies an empty block with a null memcpy, and the storage object is shared.
        const juce::ScopedLock sl (dataLock);
        const auto& kept = slot.main.kept;
        out.data.ownerKey = kept.ownerKey;
        out.data.pickedFiles = kept.pickedFiles;
        if (! kept.engineBytes.isEmpty())
            out.data.engineBytes = kept.engineBytes;
        out.data.storage = kept.storage.clone();
        out.data.storageLength = kept.storageLength;
        out.data.stateNote = kept.stateNote;
        out.data.version = kept.version;
    }
    out.data.stateRestored = true;
    if (read)
        out.data.engineBytes.swapWith (storage);
    out.valid = true;
    return out;
}
