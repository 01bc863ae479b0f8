// The container's 30 Hz upkeep on the message thread: values of fresh runtimes reach the host
// parameters, the slots follow a changed takedown list, and runtimes the audio thread let go of are
// deleted here, never on the audio thread.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Account/Takedowns.h"

#include <limits>
#include <mutex>

void ContainerProcessor::timerCallback()
{
    const auto now = (juce::uint64) blockCounter.load();
    for (auto& slot : slots)
    {
        if (auto* installed = runtimes.takeInstalled (slot.index); installed != nullptr && installed->pushPending.load())
            publishSlotValues (slot, *installed);

        // Without audio a loaded plug-in still shows its values after 8 ticks.
        auto* incoming = runtimes.pending (slot.index);
        if (now == slot.main.lastBlockSeen && incoming != nullptr)
        {
            if (++slot.main.idleTicks >= 8)
            {
                if (incoming->package != nullptr && incoming->pushPending.load())
                    publishSlotValues (slot, *incoming);
                slot.main.idleTicks = 0;
            }
        }
        else
            slot.main.idleTicks = 0;
        slot.main.lastBlockSeen = now;
    }

    // A changed takedown list: the slots check their plug-ins again. Stamp 0: the list was never read,
    // and nothing can be taken down yet.
    if (const auto stamp = Takedowns::changeStamp(); stamp != lastTakedownStamp)
    {
        lastTakedownStamp = stamp;
        if (stamp > 0)
            applyTakedowns();
    }
    fetchAfterUpdateBlock();
    tickExports();
    runtimes.deleteRetired();
}

void ContainerProcessor::tickExports()
{
    static std::once_flag tidied;
    std::call_once (tidied, [] { ExportOut::tidyPending ({}, 1073741824); });

    const auto now = (juce::uint64) blockCounter.load();
    bool changed = false;
    for (int s = 0; s < 4; ++s)
    {
        auto& slot = slots[(size_t) s];
        const auto package = s < slotCount.load() ? slotPlugin (s) : nullptr;
        const bool live = package != nullptr && package->capabilities.hasExport && ! slotUnavailable (s);
        auto& capture = slot.cells.exportCapture;
        if (! live)
        {
            capture.setSlots ({}, {}, 0.0, {});
            continue;
        }
        const auto& caps = package->capabilities;
        capture.setSlots (package->sha, caps.exportSlots, caps.exportSeconds, package->name);
        const bool off = slot.cells.bypass.load() || slot.cells.switchedOff.load();
        capture.setHeld (off, off ? "this plugin is switched off: switch it on to drag its sound out" : "");

        // Without audio blocks the export still moves along, a little each tick.
        slot.main.exportIdleTicks = now == slot.main.exportBlockSeen ? slot.main.exportIdleTicks + 1 : 0;
        slot.main.exportBlockSeen = now;
        int expected = 0;
        if (slot.main.exportIdleTicks >= 10 && slot.cells.inUse.compare_exchange_strong (expected, 2))
        {
            auto* runtime = runtimes.pending (slot.index);
            if (runtime == nullptr)
                runtime = slot.audio.active;
            auto* dsp = runtime != nullptr && runtime->package != nullptr ? &runtime->dsp : nullptr;
            for (int i = 0; i < 3; ++i)
                capture.pump (runtime, dsp, 4096, std::numeric_limits<uint64_t>::max());
            slot.cells.inUse.store (0);
        }
        changed = capture.update() || changed;
    }
    if (changed)
        dragOutCounter.fetch_add (1);
}

void ContainerProcessor::publishSlotValues (Slot& slot, SlotRuntime& runtime)
{
    suppressParamChanges.store (true);
    for (int p = 0; p < 16; ++p)
    {
        auto* param = slotParams[(size_t) slot.index][(size_t) p];
        if (param == nullptr || (! runtime.forced && slot.cells.touched[(size_t) p].load()))
            continue;
        // A value the parameter already has is not sent: the host has it too.
        const float value = p < runtime.paramCount || runtime.forced ? runtime.values[(size_t) p] : 0.0f;
        if (param->convertTo0to1 (param->get()) != value)
            param->setValueNotifyingHost (value);
    }
    suppressParamChanges.store (false);
    runtime.pushPending.store (false);
    slot.main.resetOwed = false;
}
