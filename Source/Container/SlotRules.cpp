// Slot health, the slot-kind rule, slot selection and restart, and the rack's latency and tail.
#include "Container/SlotRules.h"
#include "Container/ContainerProcessor.h"

namespace
{
    // Holds the rules the rack applies to its slots: which preset ids and plug-in kinds are
    // accepted, whether a slot is healthy or unavailable, and what latency and tail the host is
    // told. The slot queries read the missing record under missingRecordLock and the package
    // through its own access, while flags shared with other code are atomics. updateLatencyAndTail
    // must run again after a slot's package, missing record or unavailable flag changes, as it
    // works from their present values.
    bool isUserPresetId (const juce::String& id)
    {
        return id.length() == 17 && id[0] == 'u' && id.substring (1).containsOnly ("0123456789abcdef");
    }
}

// Returns the id unchanged when it is well formed and an empty string otherwise, with kind cleared
// too. A factory id needs 1 to 120 characters after "f:", so "f:" alone is refused; a user id is
// "u" plus 16 lowercase hex digits.
juce::String presetKind (const juce::String& presetId, juce::String& kind)
{
    kind.clear();
    if (presetId == "init")
        kind = "init";
    else if (presetId.startsWith ("f:") && presetId.length() >= 3 && presetId.length() <= 122)
        kind = "factory";
    else if (isUserPresetId (presetId))
        kind = "user";
    return kind.isEmpty() ? juce::String() : presetId;
}

// A labelled parameter steps through its label indices: three labels give 0 to 2 in steps of 1.
// Without labels the range is continuous, as the interval 0 means no snapping.
juce::NormalisableRange<float> paramHostRange (const Package::Param& param)
{
    if (! param.labels.empty())
        return { 0.0f, (float) param.labels.size() - 1.0f, 1.0f, 1.0f };
    return { param.min, param.max, 0.0f, param.skew };
}

//======================================================================================================
SlotHealth::Code ContainerProcessor::slotHealth (int index) const
{
    if (index < 0 || index > 3)
        return SlotHealth::fine;
    const auto& slot = slots[(size_t) index];
    {
        // A new plug-in on its way has not failed yet. Only the message thread deletes a pending
        // runtime, so reading it here is safe.
        const auto* incoming = runtimes.pending (slot.index);
        if (incoming != nullptr && incoming->package != nullptr)
            return SlotHealth::fine;
    }
    // The code kept in main wins; the stop code in cells is consulted only when that one is fine.
    return slot.main.healthCode != SlotHealth::fine ? slot.main.healthCode : slot.cells.stopCode.load();
}

SlotHealth::Code ContainerProcessor::activeSlotHealth() const
{
    return slotHealth (activeSlotIndex());
}

// True for either sign: a missing record, or a runtime that is kept but flagged. The index is not
// checked and must be 0 to 3.
bool ContainerProcessor::slotUnavailable (int index) const
{
    const auto& slot = slots[(size_t) index];
    const juce::ScopedLock sl (slot.main.missingRecordLock);
    return slot.main.missing.has_value() || slot.cells.unavailable.load();
}

// A missing record wins over the package still held, so the slot reports the plug-in it should
// have. The two locks are taken one after the other, never nested.
juce::String ContainerProcessor::slotSha (int index) const
{
    const auto& slot = slots[(size_t) index];
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        if (slot.main.missing.has_value())
            return slot.main.missing->sha;
    }
    const juce::ScopedLock sl (slot.main.lock);
    return slot.main.package != nullptr ? slot.main.package->sha : juce::String();
}

// Returns true when the package may go in, despite the name; message is written only on refusal.
bool ContainerProcessor::kindRefusal (bool toEffectSlot, const Package& package, juce::String& message) const
{
    const auto quoted = "\"" + package.name + "\"";
    if (standalone)
    {
        // Standalone accepts an effect in slot 1 as well; only an instrument in an effect slot is
        // refused.
        if (package.isInstrument && toEffectSlot)
        {
            message = quoted + " is an instrument: only slot 1 can hold the instrument; slots 2 to 4 are effects";
            return false;
        }
        return true;
    }
    const bool instrumentBuild = instrumentPlugin.load();
    // Only slot 1 of the instrument build expects an instrument. In the effect build this is false
    // for each slot, so an instrument is refused everywhere.
    const bool expectInstrument = instrumentBuild && ! toEffectSlot;
    if (package.isInstrument == expectInstrument)
        return true;
    if (package.isInstrument)
        message = quoted + (instrumentBuild ? " is an instrument: only slot 1 can hold the instrument; slots 2 to 4 are effects"
                                            : " is an instrument: load it in orvek instrument");
    else
        message = quoted + " is an effect: load it in orvek (the instrument plugin has no audio input)";
    return false;
}

void ContainerProcessor::updateLatencyAndTail()
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    std::array<int, 4> latencies {};
    std::array<double, 4> tails {};
    int total = 0;
    for (int s = 0; s < juce::jlimit (1, 4, slotCount.load()); ++s)
    {
        auto& slot = slots[(size_t) s];
        bool missing;
        {
            const juce::ScopedLock sl (slot.main.missingRecordLock);
            missing = slot.main.missing.has_value();
        }
        const auto package = slot.main.packageNow();
        // A held slot still delays its dry signal by the latency of the runtime it keeps.
        if (missing)
            latencies[(size_t) s] = slot.cells.unavailable.load() ? juce::jmax (0, slot.main.runtimeLatency) : 0;
        // Still 0 here for a slot that is not missing; its latency is added further down, so no
        // slot counts twice.
        total += latencies[(size_t) s];
        if (package == nullptr || missing)
            continue;
        // A bypassed or unhealthy slot keeps its latency in the total but gives no tail.
        latencies[(size_t) s] = juce::jmax (0, package->latency);
        total += latencies[(size_t) s];
        if (! slot.cells.bypass.load() && slot.main.healthCode == SlotHealth::fine)
            tails[(size_t) s] = juce::jlimit (0.0, 60.0, package->tail);
    }

    double rackTail = 0.0;
    int later = 0;
    // Goes from last to first so that later holds the delay of the slots after this one. At 48000
    // Hz, a 2 s tail in slot 1 followed by 480 samples of latency in slot 2 gives 2.01 s. The
    // longest such sum wins; tails are not added together.
    for (int s = 3; s >= 0; --s)
    {
        if (tails[(size_t) s] > 0.0)
            rackTail = juce::jmax (rackTail, later / rate + tails[(size_t) s]);
        later += latencies[(size_t) s];
    }
    tailSeconds = rackTail;
    setLatencySamples (total);
}

//======================================================================================================
bool ContainerProcessor::selectSlot (int index)
{
    // An index outside the slots in use leaves the selection as it was.
    if (index < 0 || index >= slotCount.load())
        return false;
    currentSlot = index;
    return true;
}

void ContainerProcessor::setBypass (bool on)
{
    slots[(size_t) editTargetSlot()].cells.switchedOff.store (on);
}

void ContainerProcessor::pluginRestart (juce::String& error)
{
    auto package = activePlugin();
    if (package == nullptr)
        error = "No plugin is loaded";
    else
    {
        // Loads again from the bytes of the package already in the slot, with no lookup in library
        // or store. error ends up empty on success.
        error = loadPackageBytes (package->packageBytes, false);
        if (error.isEmpty())
            setInfoText ("started " + package->name + " again");
    }
    // Sent on failure too, so listeners can pick up the outcome either way.
    sendChangeMessage();
}
