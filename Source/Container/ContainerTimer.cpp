// The container's 30 Hz upkeep on the message thread: values of fresh runtimes reach the host
// parameters, and runtimes the audio thread let go of are deleted here, never on the audio thread.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"

void ContainerProcessor::timerCallback()
{
    const auto now = (juce::uint64) blockCounter.load();
    for (auto& slot : slots)
    {
        if (auto* installed = slot.lastInstalled.exchange (nullptr); installed != nullptr && installed->pushPending.load())
            publishSlotValues (slot, *installed);

        // Without audio a loaded plug-in still shows its values after 8 ticks.
        auto* incoming = slot.pendingRuntime.load();
        if (now == slot.lastBlockSeen && incoming != nullptr)
        {
            if (++slot.idleTicks >= 8)
            {
                if (incoming->package != nullptr && incoming->pushPending.load())
                    publishSlotValues (slot, *incoming);
                slot.idleTicks = 0;
            }
        }
        else
            slot.idleTicks = 0;
        slot.lastBlockSeen = now;
    }
    deleteRetired();
}

void ContainerProcessor::publishSlotValues (Slot& slot, SlotRuntime& runtime)
{
    suppressParamChanges.store (true);
    for (int p = 0; p < 16; ++p)
    {
        auto* param = slotParams[(size_t) slot.index][(size_t) p];
        if (param == nullptr || (! runtime.forced && slot.touched[(size_t) p].load()))
            continue;
        const float value = p < runtime.paramCount || runtime.forced ? runtime.values[(size_t) p] : 0.0f;
        param->setValueNotifyingHost (value);
    }
    suppressParamChanges.store (false);
    runtime.pushPending.store (false);
    slot.resetOwed = false;
}

void ContainerProcessor::deleteRetired()
{
    while (retireFifo.getNumReady() > 0)
    {
        SlotRuntime* runtime = nullptr;
        {
            const auto scope = retireFifo.read (1);
            auto& cell = retireQueue[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
            runtime = cell;
            cell = nullptr;
        }
        delete runtime;
    }
}
