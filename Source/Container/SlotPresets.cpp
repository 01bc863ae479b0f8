// Presets of the slots' plug-ins: init, the package's own and the person's saved ones, the preset each
// slot was last set to, and the page's descriptions of them.
#include "Container/SlotPresets.h"
#include "Container/SlotRules.h"
#include "Account/AppCore.h"
#include "Stores/RackStore.h"
#include "Foundation/Identifiers.h"
#include "Stores/PresetStore.h"

#include <cmath>

namespace
{
    constexpr const char* needsMarketId = "Build this plugin once while signed in to keep presets.";

    /** The value normalised to the parameter's host range (choices 0..labels - 1, no skew). */
    float normalisedOf (const Package::Param& param, float value)
    {
        // Choices are spread evenly by index, so with four labels the value 2 gives 2 / 3. A
        // single label makes the span 0, and the result is then 0 without a division.
        const bool choice = ! param.labels.empty();
        const float start = choice ? 0.0f : param.min;
        const float end = choice ? (float) param.labels.size() - 1.0f : param.max;
        const float skew = choice ? 1.0f : param.skew;
        const float span = end - start;
        auto n = span > 0.0f ? juce::jlimit (0.0f, 1.0f, (value - start) / span) : 0.0f;
        if (skew != 1.0f)
            n = std::pow (n, skew);
        return n;
    }

    /** The presets sync runs after every change of the person's presets. */
    void syncPresetsNow()
    {
        if (const auto core = AppCore::existing())
            core->syncPresetsNow();
    }

    // Starts a sync only when the store change succeeded, and passes the error text on so callers
    // can return it directly.
    juce::String syncedAfter (const juce::String& error)
    {
        if (error.isEmpty())
            syncPresetsNow();
        return error;
    }
}

// Returns the slot's preset record only while it still fits the loaded plug-in. A record left by
// another plug-in is ignored, not erased.
std::optional<SlotPresets::SlotPreset> SlotPresets::current (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex > 3)
        return std::nullopt;
    const auto package = rack.slotPlugin (slotIndex);
    if (package == nullptr)
        return std::nullopt;
    const auto key = rack.presetKey (slotIndex);
    const juce::ScopedLock sl (lock);
    const auto found = applied.find (rack.slotNumber (slotIndex));
    if (found == applied.end())
        return std::nullopt;
    const auto& record = found->second;
    // With a preset key the keys must agree; without one the package id decides instead.
    if (key.isNotEmpty() ? record.key != key : record.pluginId != package->id)
        return std::nullopt;
    return record;
}

// Turns a preset reference into a name and normalised values for the plug-in now in the slot. All
// three kinds end in real values from initialValues, converted together at the end. The missing
// flag is cleared only there, so an early return reports that the preset was not found.
SlotPresets::Resolved SlotPresets::resolve (int slotIndex, const juce::String& kind, const juce::String& id) const
{
    Resolved out;
    const auto package = slotIndex >= 0 && slotIndex <= 3 ? rack.slotPlugin (slotIndex) : nullptr;
    if (package == nullptr)
        return out;

    std::vector<float> real;
    if (kind == "init")
    {
        real = package->initialValues (nullptr);
        out.name = "init";
    }
    else if (kind == "factory")
    {
        // Factory ids are the preset's name behind "f:", as list writes them, so "f:Warm" looks
        // for "Warm". An id without that prefix gives an empty name. If two presets share a name,
        // the first is taken.
        const auto wanted = id.fromFirstOccurrenceOf ("f:", false, false);
        const Package::Preset* found = nullptr;
        for (const auto& preset : package->presets)
            if (preset.name == wanted && found == nullptr)
                found = &preset;
        if (found == nullptr)
            return out;
        real = package->initialValues (found);
        out.name = found->name;
    }
    else
    {
        const auto stored = PresetStore::get (rack.presetKey (slotIndex), id);
        if (! stored.isObject())
            return out;
        Package::Preset preset;
        // Saved values are stored under the parameter id written as text, so each property name is
        // turned back into a number.
        if (auto* values = stored["values"].getDynamicObject())
            for (const auto& property : values->getProperties())
                preset.values.emplace_back (property.name.toString().getIntValue(), (double) property.value);
        real = package->initialValues (&preset);
        out.name = stored["name"].toString();
    }

    out.missing = false;
    for (size_t i = 0; i < real.size() && i < package->params.size(); ++i)
        out.norm.push_back (normalisedOf (package->params[i], real[i]));
    return out;
}

// Records are kept by slot number and not by index, so they stay with a slot that changes
// position. An earlier record is replaced.
void SlotPresets::keep (int slotIndex, SlotPreset record)
{
    const juce::ScopedLock sl (lock);
    applied[rack.slotNumber (slotIndex)] = std::move (record);
}

// Describes the slot's preset for the page, resolving it afresh each time so that a changed or
// renamed preset shows its present values. This also refreshes the stored record, so the call is
// not read-only.
juce::var SlotPresets::state (int slotIndex)
{
    if (slotIndex < 0 || slotIndex > 3)
        return {};
    const auto package = rack.slotPlugin (slotIndex);
    if (package == nullptr || rack.slotUnavailable (slotIndex))
        return {};

    // A slot with no fitting record is described as being at init, but no record is made for it.
    const auto appliedNow = current (slotIndex);
    SlotPreset record;
    if (appliedNow.has_value())
        record = *appliedNow;
    else
        record = { "init", "init", "init", {}, package->id, {}, false };

    const auto resolved = resolve (slotIndex, record.kind, record.id);
    if (appliedNow.has_value() && ! resolved.missing)
    {
        const juce::ScopedLock sl (lock);
        // Looked up again because the lock was released while the preset was resolved, and the
        // record may have been removed meanwhile.
        if (auto found = applied.find (rack.slotNumber (slotIndex)); found != applied.end())
        {
            found->second.values = resolved.norm;
            found->second.name = resolved.name;
        }
    }

    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("kind", record.kind);
    object->setProperty ("id", record.id);
    // A deleted preset keeps the last name that was known for it.
    object->setProperty ("name", resolved.missing ? record.name : resolved.name);
    object->setProperty ("missing", resolved.missing);
    juce::Array<juce::var> rounded;
    // Rounds to six decimals, which removes the tail left by float: 0.1f is about 0.1000000015 as
    // a double and goes out as 0.1.
    for (auto v : resolved.norm)
        rounded.add (std::round ((double) v * 1000000.0) / 1000000.0);
    object->setProperty ("norm", rounded);
    object->setProperty ("canSave", rack.presetKey (slotIndex).isNotEmpty());
    object->setProperty ("count", (int) package->presets.size());
    return result;
}

// Always returns an object with both lists, even for an empty slot, so the reader need not test
// for them. The reason under "why" is given only when a plug-in is loaded but has no preset key.
juce::var SlotPresets::list (int slotIndex) const
{
    const auto package = slotIndex >= 0 && slotIndex <= 3 ? rack.slotPlugin (slotIndex) : nullptr;
    const auto key = rack.presetKey (slotIndex);
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("plugin", key);
    object->setProperty ("canSave", package != nullptr && key.isNotEmpty());
    if (package != nullptr && key.isEmpty())
        object->setProperty ("why", needsMarketId);
    const auto accountKey = AppCore::accountKey();
    const auto core = AppCore::existing();
    object->setProperty ("account", accountKey.isNotEmpty() && core != nullptr && core->presetsSyncState() == 1);

    juce::Array<juce::var> factory;
    if (package != nullptr)
    {
        for (const auto& preset : package->presets)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", "f:" + preset.name);
            entry->setProperty ("name", preset.name);
            factory.add (juce::var (entry));
        }
    }
    object->setProperty ("factory", factory);

    juce::Array<juce::var> yours;
    if (key.isNotEmpty())
    {
        // The result is held in a local variable so that the array outlives the loop over it.
        const auto listed = PresetStore::list (key);
        for (const auto& stored : *listed.getArray())
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", stored["id"]);
            entry->setProperty ("name", stored["name"]);
            entry->setProperty ("synced", RackStore::isSynced (stored, accountKey));
            yours.add (juce::var (entry));
        }
    }
    object->setProperty ("yours", yours);
    object->setProperty ("max", PresetStore::maxLive);
    return result;
}

// Checks everything and resolves the preset before touching a parameter, so a refused load leaves
// the sound unchanged. Returns an empty text on success.
juce::String SlotPresets::load (int slotIndex, const juce::String& presetId)
{
    if (slotIndex < 0 || slotIndex >= rack.getSlotCount())
        return "no such slot";
    const auto package = rack.slotPlugin (slotIndex);
    if (package == nullptr || rack.slotUnavailable (slotIndex))
        return "no plugin to load a preset into";
    juce::String kind;
    const auto id = presetKind (presetId, kind);
    if (kind.isEmpty())
        return "no such preset";

    const auto resolved = resolve (slotIndex, kind, id);
    if (resolved.missing)
        return kind == "user" ? "That preset was deleted" : "This plugin has no such preset";

    // Every gesture is opened before the first value changes and closed after the last, so the
    // changes overlap as one edit instead of up to 16 separate ones.
    const auto& norm = resolved.norm;
    const int n = (int) juce::jmin ((size_t) 16, norm.size());
    for (int k = 0; k < n; ++k)
        rack.slotParameter (slotIndex, k)->beginChangeGesture();
    for (int k = 0; k < n; ++k)
        rack.slotParameter (slotIndex, k)->setValueNotifyingHost (norm[(size_t) k]);
    for (int k = 0; k < n; ++k)
        rack.slotParameter (slotIndex, k)->endChangeGesture();

    // Recorded last, once the parameters hold the preset's values.
    keep (slotIndex, { kind, id, resolved.name, rack.presetKey (slotIndex), package->id, norm, false });
    return {};
}

// Stores the slot's present host values as one of the person's presets. The id of a user preset
// writes over it; an empty id, or that of a factory or init preset, creates a new one. Returns the
// preset's id, or an error text with an empty id.
SlotPresets::Saved SlotPresets::save (int slotIndex, const juce::String& presetId, const juce::String& name)
{
    if (slotIndex < 0 || slotIndex >= rack.getSlotCount())
        return { {}, "no such slot" };
    const auto package = rack.slotPlugin (slotIndex);
    if (package == nullptr || rack.slotUnavailable (slotIndex))
        return { {}, "no plugin to save a preset of" };
    const auto key = rack.presetKey (slotIndex);
    if (key.isEmpty())
        return { {}, needsMarketId };
    juce::String kind;
    const auto parsed = presetKind (presetId, kind);
    if (presetId.isNotEmpty() && kind.isEmpty())
        return { {}, "no such preset" };

    auto clean = PresetStore::cleanName (name);
    // Only a user preset becomes the target, so presets that come with the plug-in are never
    // written over. Saving over one's own preset without giving a name keeps its present name.
    auto target = kind == "user" ? parsed : juce::String();
    if (clean.isEmpty() && target.isNotEmpty())
        clean = PresetStore::get (key, target)["name"].toString();
    if (clean.isEmpty())
        return { {}, kind == "factory" || kind == "init"
                         ? "A preset that comes with the plugin is not written over: save it as a new preset with its own name."
                         : "A preset needs a name" };

    auto* values = new juce::DynamicObject();
    juce::var valuesVar (values);
    std::vector<float> norms;
    for (size_t k = 0; k < 16 && k < package->params.size(); ++k)
    {
        const auto& param = package->params[k];
        const float norm = rack.slotParameter (slotIndex, (int) k)->getValue();
        // Values are saved as real numbers, not as 0..1. Choices become whole numbers: with three
        // labels on 0..2, a host value of 0.6 gives 1.2 and is stored as 1. The norms list keeps
        // the host's exact 0.6 for the slot's record.
        auto real = paramHostRange (param).convertFrom0to1 (norm);
        if (! param.labels.empty())
            real = std::round (real);
        values->setProperty (juce::String (param.id), PresetStore::roundValue ((double) real));
        norms.push_back (norm);
    }

    auto error = PresetStore::save (key, target, clean, valuesVar);
    // If the preset was deleted in the meantime, the save is repeated with no target, as a new
    // preset, so the person's work is not lost. The test compares the store's exact text, so both
    // wordings must change together.
    if (error == "That preset was deleted")
    {
        target.clear();
        error = PresetStore::save (key, target, clean, valuesVar);
    }
    if (error.isNotEmpty())
        return { {}, error };

    keep (slotIndex, { "user", target, clean, key, package->id, norms, false });
    syncPresetsNow();
    return { target, {} };
}

// Only the person's own presets have ids the store accepts, so factory and init presets are turned
// away before the store is asked.
juce::String SlotPresets::rename (int slotIndex, const juce::String& presetId, const juce::String& name)
{
    const auto key = rack.presetKey (slotIndex);
    if (key.isEmpty())
        return "This plugin keeps no presets of yours";
    if (! PresetStore::isValidId (presetId))
        return "Only your own presets can be renamed";
    if (auto error = PresetStore::rename (key, presetId, name); error.isNotEmpty())
        return error;
    syncPresetsNow();
    const auto clean = PresetStore::cleanName (name);
    // The same preset may be applied in several slots, so every record with this id gets the new
    // name, not only the given slot's.
    const juce::ScopedLock sl (lock);
    for (auto& [number, record] : applied)
        if (record.id == presetId)
            record.name = clean;
    return {};
}

// Records that point to the deleted preset are left in place; state then reports the preset as
// missing under its last known name.
juce::String SlotPresets::remove (int slotIndex, const juce::String& presetId)
{
    const auto key = rack.presetKey (slotIndex);
    if (key.isEmpty())
        return "This plugin keeps no presets of yours";
    if (! PresetStore::isValidId (presetId))
        return "Only your own presets can be deleted";
    return syncedAfter (PresetStore::remove (key, presetId));
}

// Removes a preset by plug-in id, for use when the plug-in need not be in a slot. The id is
// checked before it is used to find a file, and a plug-in without a preset file is refused.
juce::String SlotPresets::removeOf (const juce::String& pluginId, const juce::String& presetId)
{
    if (idFromVar (pluginId).isEmpty())
        return "No such plugin";
    if (! PresetStore::isValidId (presetId) || ! PresetStore::fileFor (pluginId).existsAsFile())
        return "Only your own presets can be deleted";
    return syncedAfter (PresetStore::remove (pluginId, presetId));
}

// An invalid id or a plug-in without a preset file gives an empty array, not an error.
juce::var SlotPresets::listOf (const juce::String& pluginId) const
{
    juce::Array<juce::var> list;
    if (idFromVar (pluginId).isNotEmpty() && PresetStore::fileFor (pluginId).existsAsFile())
    {
        const auto listed = PresetStore::list (pluginId);
        for (const auto& stored : *listed.getArray())
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", stored["id"]);
            entry->setProperty ("name", stored["name"]);
            list.add (juce::var (entry));
        }
    }
    return list;
}

// Returns the raw record for a slot number. Unlike current, it does not check whether the record
// fits the plug-in now loaded.
std::optional<SlotPresets::SlotPreset> SlotPresets::record (int slotNumber) const
{
    const juce::ScopedLock sl (lock);
    if (const auto found = applied.find (slotNumber); found != applied.end())
        return found->second;
    return std::nullopt;
}

// Puts back records taken earlier with record. An entry without a value means that the slot had
// none, so the present one is erased; slot numbers not in the map are left alone. One lock covers
// the whole change, so no reader sees it half done.
void SlotPresets::restore (const std::map<int, std::optional<SlotPreset>>& bySlotNumber)
{
    const juce::ScopedLock sl (lock);
    for (const auto& [number, record] : bySlotNumber)
    {
        if (record.has_value())
            applied[number] = *record;
        else
            applied.erase (number);
    }
}

// Forgetting a number that has no record does nothing.
void SlotPresets::forget (int slotNumber)
{
    const juce::ScopedLock sl (lock);
    applied.erase (slotNumber);
}
