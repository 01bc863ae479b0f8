// The edit session of the window: which session it edits, which slot holds the edited plug-in, and what
// that slot held before the session took it over, put back when the person leaves the session.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Stores/StoreLibrary.h"

#include <utility>

namespace
{
int slotNumbered (const std::array<ContainerSlot, 4>& slots, int count, juce::int32 number)
{
    if (number >= 1)
        for (int s = 0; s < juce::jlimit (0, 4, count); ++s)
            if (slots[(size_t) s].main.number == number)
                return s;
    return -1;
}
}

void ContainerProcessor::setEditedSession (const juce::String& id)
{
    if (id.isEmpty())
    {
        editedSessionId.clear();
        editedSlotNumber = 0;
        return;
    }
    if (editedSessionId.isEmpty() || slotNumbered (slots, slotCount.load(), editedSlotNumber) < 0)
    {
        const int remembered = slotBeforeEdit.has_value() ? slotNumbered (slots, slotCount.load(), slotBeforeEdit->slotNumber) : -1;
        editedSlotNumber = slots[(size_t) (remembered >= 0 ? remembered : juce::jlimit (0, 3, currentSlot))].main.number;
    }
    editedSessionId = id;
}

std::shared_ptr<const Package> ContainerProcessor::editedSlotPlugin() const
{
    return slotPlugin (editTargetSlot());
}

void ContainerProcessor::noteSessionPackage()
{
    const int index = activeSlotIndex();
    const auto package = slotPlugin (index);
    sessionPackageSha = package != nullptr ? package->sha : juce::String();
    // A slot that was empty when the edit began got its number from this load.
    if (package != nullptr && editedSessionId.isNotEmpty() && editedSlotNumber == 0)
        editedSlotNumber = slots[(size_t) index].main.number;
}

void ContainerProcessor::rememberSlotBeforeEdit()
{
    if (slotBeforeEdit.has_value())
        return;
    const int index = activeSlotIndex();
    if (index < 0 || index > 3)
        return;
    const auto package = slotPlugin (index);
    if (package == nullptr)
        return;

    SlotBeforeEdit record;
    record.slotNumber = slots[(size_t) index].main.number;
    record.package = package;
    if (const auto plugin = Store::verifiedPluginOfRelease (package->sha); plugin.isNotEmpty())
    {
        record.pluginId = plugin;
        record.releaseSha = package->sha;
    }
    for (auto* param : slotParams[(size_t) index])
    {
        if (param == nullptr)
            break;
        record.values.push_back (static_cast<const juce::AudioProcessorParameter*> (param)->getValue());
    }
    record.bypass = slots[(size_t) index].cells.switchedOff.load();
    record.wasFresh = fresh.load();
    slotBeforeEdit = std::move (record);
}

juce::String ContainerProcessor::leaveSession()
{
    const auto loaded = std::exchange (sessionPackageSha, {});
    if (! slotBeforeEdit.has_value())
        return {};
    auto record = std::move (*slotBeforeEdit);
    slotBeforeEdit.reset();

    const int numbered = slotNumbered (slots, slotCount.load(), record.slotNumber);
    const int target = numbered >= 0 ? numbered : editTargetSlot();
    if (target < 0 || target > 3)
        return {};
    const EditedSlotScope scope (*this, target);
    auto& slot = slots[(size_t) target];
    const auto now = slotPlugin (target);

    if (now != nullptr && now->sha == record.package->sha && ! slotUnavailable (target))
    {
        slot.cells.switchedOff.store (record.bypass);
        if (record.wasFresh)
            fresh.store (true);
        return {};
    }
    // Something the session did not load is there now: the person chose it.
    if (now == nullptr || now->sha != loaded)
    {
        fresh.store (false);
        return {};
    }

    std::map<int, float> sessionValues;
    currentValuesById (sessionValues);
    // A marketplace release comes from the package store; one the store no longer keeps, and any
    // other plug-in, from the package the slot held.
    juce::String error = record.releaseSha.isNotEmpty() ? loadStoredRelease (record.pluginId, record.releaseSha, false) : juce::String();
    if (record.releaseSha.isEmpty() || error.isNotEmpty())
    {
        error = {};
        installPackage (error, record.package, record.package->moduleBytes.getData(), record.package->moduleBytes.getSize(), false);
    }
    if (error.isNotEmpty())
        return error;

    for (size_t p = 0; p < record.values.size() && p < 16; ++p)
        if (auto* param = slotParams[(size_t) target][p])
            param->setValueNotifyingHost (record.values[p]);
    slot.cells.switchedOff.store (record.bypass);
    if (record.wasFresh)
        fresh.store (true);
    applyCarriedValues (sessionValues);
    return {};
}
