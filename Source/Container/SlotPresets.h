#pragma once

#include "Packages/Package.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <map>
#include <memory>
#include <optional>
#include <vector>

/** The presets of the slots' plug-ins: init, the package's own and the person's saved ones, the preset
    each slot was last set to, and the page's descriptions of them. Reaches the slots only through
    Slots. Message thread (slot indices 0-based, texts empty on success); the records are guarded by
    their own lock, so a state save on another thread may read them. */
class SlotPresets
{
public:
    /** What presets need of the rack's slots. */
    class Slots
    {
    public:
        virtual ~Slots() = default;
        /** The number of slots in use. */
        virtual int getSlotCount() const noexcept = 0;
        /** The slot's plug-in; null for none. */
        virtual std::shared_ptr<const Package> slotPlugin (int slotIndex) const = 0;
        /** The slot holds a plug-in that cannot play now (missing, parked). */
        virtual bool slotUnavailable (int slotIndex) const = 0;
        /** The slot's number, which its records are kept under. */
        virtual int slotNumber (int slotIndex) const = 0;
        /** The marketplace id the slot's plug-in keeps presets under; empty when it has none. */
        virtual juce::String presetKey (int slotIndex) const = 0;
        /** The slot's host parameter at that position (0..15). */
        virtual juce::AudioProcessorParameter* slotParameter (int slotIndex, int position) const = 0;
    };

    /** The preset a slot's plug-in was last set to. */
    struct SlotPreset
    {
        juce::String kind, id, name, key, pluginId;
        std::vector<float> values;   // normalised, one per package parameter
        bool dirty = false;
    };

    /** A saved preset's id, or why it was not saved. */
    struct Saved
    {
        juce::String id, error;
    };

    explicit SlotPresets (Slots& slots) : rack (slots) {}

    /** The applied preset of the slot when it belongs to the slot's current plug-in. */
    std::optional<SlotPreset> current (int slotIndex) const;
    /** The state's "presets" object of the slot; void without a playable plug-in. */
    juce::var state (int slotIndex);
    juce::var list (int slotIndex) const;
    juce::String load (int slotIndex, const juce::String& presetId);
    Saved save (int slotIndex, const juce::String& presetId, const juce::String& name);
    juce::String rename (int slotIndex, const juce::String& presetId, const juce::String& name);
    juce::String remove (int slotIndex, const juce::String& presetId);
    /** The person's presets of a plug-in by its marketplace id, and deleting one, with no slot. */
    juce::String removeOf (const juce::String& pluginId, const juce::String& presetId);
    juce::var listOf (const juce::String& pluginId) const;

    /** The record kept for a slot number, whichever plug-in it belongs to. Any thread. */
    std::optional<SlotPreset> record (int slotNumber) const;
    /** Replaces the records of these slot numbers at once: a number with a record keeps it, one
        without loses its own. Any thread. */
    void restore (const std::map<int, std::optional<SlotPreset>>& bySlotNumber);
    /** Forgets the record of a slot number. */
    void forget (int slotNumber);

private:
    friend struct ContainerProbe;   // the tests' hooks (Tests/Container/ContainerProbe.h)

    struct Resolved
    {
        std::vector<float> norm;
        juce::String name;
        bool missing = true;
    };
    Resolved resolve (int slotIndex, const juce::String& kind, const juce::String& id) const;
    void keep (int slotIndex, SlotPreset record);

    Slots& rack;
    mutable juce::CriticalSection lock;
    std::map<int, SlotPreset> applied;   // by slot number
};
