// The container's side of exported sounds: what the page shows of them and the file a drag-out hands.
#include "Container/ContainerProcessor.h"

// The index is held to the four fixed places 0 to 3, not to slotCount; a place without a plug-in
// is caught by the null package. A void answer means there is nothing to show.
juce::var ContainerProcessor::exportsState (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex > 3)
        return {};
    const auto package = slotPlugin (slotIndex);
    if (package == nullptr || ! package->capabilities.hasExport)
        return {};
    return slots[(size_t) slotIndex].cells.exportCapture.describe();
}

juce::String ContainerProcessor::screenDragOut (int slotIndex, const juce::String& exportSlotId, const juce::String& name,
                                                juce::String& error)
{
    // The tests below run in order and the first that applies fills error, so a plug-in without
    // exports is told so even while it is switched off.
    error.clear();
    if (slotIndex < 0 || slotIndex >= slotCount.load())
    {
        error = "no such slot";
        return {};
    }
    const auto package = slotPlugin (slotIndex);
    if (package == nullptr || ! package->capabilities.hasExport)
    {
        error = "this plugin hands out no audio";
        return {};
    }
    if (slotHealth (slotIndex) != SlotHealth::fine)
    {
        error = "this plugin is not playing: nothing can be dragged out of it now";
        return {};
    }
    auto& slot = slots[(size_t) slotIndex];
    if (slot.cells.bypass.load() || slot.cells.switchedOff.load())
    {
        error = "this plugin is switched off: switch it on to drag its sound out";
        return {};
    }
    // dragOut gets error by reference for its own refusals. A default File becomes an empty
    // string, so an empty path means that nothing was handed out.
    const auto file = slot.cells.exportCapture.dragOut (exportSlotId, name, error);
    return file == juce::File() ? juce::String() : file.getFullPathName();
}
