// Presets of the slots' plug-ins: init, the package's own and the person's saved ones, the preset each
// slot was last set to, and the page's descriptions of them.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Container/SlotRules.h"
#include "Foundation/Identifiers.h"
#include "Stores/PresetStore.h"

#include <cmath>

namespace
{
    constexpr const char* needsMarketId = "Build this plugin once while signed in to keep presets.";

    /** The value normalised to the parameter's host range (choices 0..labels - 1, no skew). */
    float normalisedOf (const Package::Param& param, float value)
    {
        // With three labels the range is 0 to 2, so value 1 gives 0.5. A single label has no span
        // and gives 0.
        const bool choice = ! param.labels.empty();
        const float start = choice ? 0.0f : param.min;
        const float end = choice ? (float) param.labels.size() - 1.0f : param.max;
        const float skew = choice ? 1.0f : param.skew;
        const float span = end - start;
        // Clamped before the power below, so its base is never negative. For example, 25 in a
        // range of 0 to 100 gives 0.25, and a skew of 0.5 makes that 0.5.
        auto n = span > 0.0f ? juce::jlimit (0.0f, 1.0f, (value - start) / span) : 0.0f;
        if (skew != 1.0f)
            n = std::pow (n, skew);
        return n;
    }
}

// Answers the slot's applied preset only while it still belongs to the loaded package. Records are
// kept by slot number; one left from another plug-in fails the key comparison, or the package id
// comparison when the slot has no preset key, and reads as none.
std::optional<ContainerProcessor::SlotPreset> ContainerProcessor::currentPreset (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex > 3)
        return std::nullopt;
    const auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr)
        return std::nullopt;
    const auto key = presetKey (slotIndex);
    const juce::ScopedLock sl (presetsLock);
    const auto found = appliedPresets.find (slots[(size_t) slotIndex].main.number);
    if (found == appliedPresets.end())
        return std::nullopt;
    const auto& record = found->second;
    if (key.isNotEmpty() ? record.key != key : record.pluginId != package->id)
        return std::nullopt;
    return record;
}

// Turns a preset's kind and id into normalised host values in the package's parameter order. Each
// kind passes through initialValues, so the normalising at the end is shared. When the preset
// can't be found, missing is true, normValues is empty and name keeps what the caller passed.
void ContainerProcessor::resolvePreset (int slotIndex, const juce::String& kind, const juce::String& id,
                                        std::vector<float>& normValues, bool& missing, juce::String& name) const
{
    missing = false;
    normValues.clear();
    const auto package = slotIndex >= 0 && slotIndex <= 3 ? slots[(size_t) slotIndex].main.packageNow() : nullptr;
    if (package == nullptr)
    {
        missing = true;
        return;
    }

    std::vector<float> real;
    if (kind == "init")
    {
        real = package->initialValues (nullptr);
        name = "init";
    }
    else if (kind == "factory")
    {
        // For "f:Warm" this leaves "Warm"; an id without the prefix leaves an empty name.
        const auto wanted = id.fromFirstOccurrenceOf ("f:", false, false);
        const Package::Preset* found = nullptr;
        // The id carries only the name, so of two factory presets with the same name the first is
        // the one found.
        for (const auto& preset : package->presets)
            if (preset.name == wanted && found == nullptr)
                found = &preset;
        if (found == nullptr)
        {
            missing = true;
            return;
        }
        real = package->initialValues (found);
        name = found->name;
    }
    else
    {
        const auto stored = PresetStore::get (presetKey (slotIndex), id);
        if (! stored.isObject())
        {
            missing = true;
            return;
        }
        // Saved values are keyed by parameter id written as text, the form presetSave gives them,
        // so each property name is parsed back to a number.
        Package::Preset preset;
        if (auto* values = stored["values"].getDynamicObject())
            for (const auto& property : values->getProperties())
                preset.values.emplace_back (property.name.toString().getIntValue(), (double) property.value);
        real = package->initialValues (&preset);
        name = stored["name"].toString();
    }

    for (size_t i = 0; i < real.size() && i < package->params.size(); ++i)
        normValues.push_back (normalisedOf (package->params[i], real[i]));
}

// Describes the slot's current preset for the page and resolves it afresh on each call, so a
// renamed or changed preset shows its present name and values. Without an applied record it
// describes init. An empty var means no such slot or no available plug-in.
juce::var ContainerProcessor::presetState (int slotIndex)
{
    if (slotIndex < 0 || slotIndex > 3)
        return {};
    const auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr || slotUnavailable (slotIndex))
        return {};

    const auto applied = currentPreset (slotIndex);
    SlotPreset record;
    if (applied.has_value())
        record = *applied;
    else
        record = { "init", "init", "init", {}, package->id, {}, false };

    std::vector<float> norm;
    bool missing = false;
    juce::String name;
    resolvePreset (slotIndex, record.kind, record.id, norm, missing, name);
    // Looked up again because the lock was not held during resolvePreset and the record may have
    // been dropped meanwhile. A missing preset leaves the record as it was, so its last name and
    // values survive.
    if (applied.has_value() && ! missing)
    {
        const juce::ScopedLock sl (presetsLock);
        if (auto found = appliedPresets.find (slots[(size_t) slotIndex].main.number); found != appliedPresets.end())
        {
            found->second.values = norm;
            found->second.name = name;
        }
    }

    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("kind", record.kind);
    object->setProperty ("id", record.id);
    object->setProperty ("name", missing ? record.name : name);
    object->setProperty ("missing", missing);
    juce::Array<juce::var> rounded;
    for (auto v : norm)
        rounded.add (std::round ((double) v * 1000000.0) / 1000000.0);
    object->setProperty ("norm", rounded);
    object->setProperty ("canSave", presetKey (slotIndex).isNotEmpty());
    object->setProperty ("count", (int) package->presets.size());
    return result;
}

juce::var ContainerProcessor::presetsList (int slotIndex) const
{
    const auto package = slotIndex >= 0 && slotIndex <= 3 ? slots[(size_t) slotIndex].main.packageNow() : nullptr;
    const auto key = presetKey (slotIndex);
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("plugin", key);
    object->setProperty ("canSave", package != nullptr && key.isNotEmpty());
    if (package != nullptr && key.isEmpty())
        object->setProperty ("why", needsMarketId);
    object->setProperty ("account", false);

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
        const auto listed = PresetStore::list (key);
        for (const auto& stored : *listed.getArray())
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", stored["id"]);
            entry->setProperty ("name", stored["name"]);
            entry->setProperty ("synced", false);
            yours.add (juce::var (entry));
        }
    }
    object->setProperty ("yours", yours);
    object->setProperty ("max", PresetStore::maxLive);
    return result;
}

// Writes the preset into the slot's host parameters, then records it as applied. Every refusal
// comes before the first parameter is touched, so a failed load leaves both the sound and the
// record alone.
juce::String ContainerProcessor::presetLoad (int slotIndex, const juce::String& presetId)
{
    if (slotIndex < 0 || slotIndex >= slotCount.load())
        return "no such slot";
    const auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr || slotUnavailable (slotIndex))
        return "no plugin to load a preset into";
    juce::String kind;
    const auto id = presetKind (presetId, kind);
    if (kind.isEmpty())
        return "no such preset";

    std::vector<float> norm;
    bool missing = false;
    juce::String name;
    resolvePreset (slotIndex, kind, id, norm, missing, name);
    if (missing)
        return kind == "user" ? "That preset was deleted" : "This plugin has no such preset";

    const int n = (int) juce::jmin ((size_t) 16, norm.size());
    // All gestures open before the first value and close after the last, so the host sees one set
    // of overlapping edits rather than a row of finished ones.
    for (int k = 0; k < n; ++k)
        getSlotParam (slotIndex, k)->beginChangeGesture();
    for (int k = 0; k < n; ++k)
        getSlotParam (slotIndex, k)->setValueNotifyingHost (norm[(size_t) k]);
    for (int k = 0; k < n; ++k)
        getSlotParam (slotIndex, k)->endChangeGesture();

    const auto key = presetKey (slotIndex);
    // Taken only after the host calls, so this method holds no presetsLock while parameter
    // listeners run.
    const juce::ScopedLock sl (presetsLock);
    appliedPresets[slots[(size_t) slotIndex].main.number] = { kind, id, name, key, package->id, norm, false };
    return {};
}

// Stores the slot's present parameter values as a user preset. A user id saves over that preset;
// an empty, init or factory id makes a new one and needs a name. savedId is set only on success.
juce::String ContainerProcessor::presetSave (int slotIndex, const juce::String& presetId, const juce::String& name,
                                             juce::String& savedId)
{
    if (slotIndex < 0 || slotIndex >= slotCount.load())
        return "no such slot";
    const auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr || slotUnavailable (slotIndex))
        return "no plugin to save a preset of";
    const auto key = presetKey (slotIndex);
    if (key.isEmpty())
        return needsMarketId;
    juce::String kind;
    const auto parsed = presetKind (presetId, kind);
    if (presetId.isNotEmpty() && kind.isEmpty())
        return "no such preset";

    auto clean = PresetStore::cleanName (name);
    auto target = kind == "user" ? parsed : juce::String();
    if (clean.isEmpty() && target.isNotEmpty())
        clean = PresetStore::get (key, target)["name"].toString();
    if (clean.isEmpty())
        return kind == "factory" || kind == "init"
                   ? "A preset that comes with the plugin is not written over: save it as a new preset with its own name."
                   : "A preset needs a name";

    auto* values = new juce::DynamicObject();
    juce::var valuesVar (values);
    std::vector<float> norms;
    for (size_t k = 0; k < 16 && k < package->params.size(); ++k)
    {
        const auto& param = package->params[k];
        const float norm = static_cast<juce::AudioProcessorParameter*> (getSlotParam (slotIndex, (int) k))->getValue();
        // Stored in the parameter's own units, not as a host position. A choice is rounded to a
        // whole label index, so a converted 1.2 is kept as 1.
        auto real = paramHostRange (param).convertFrom0to1 (norm);
        if (! param.labels.empty())
            real = std::round (real);
        values->setProperty (juce::String (param.id), PresetStore::roundValue ((double) real));
        norms.push_back (norm);
    }

    auto error = PresetStore::save (key, target, clean, valuesVar);
    // The preset being saved over is gone: with an empty target the same values are saved as a new
    // one. The match is on the exact text, so rewording it in PresetStore would stop the retry.
    if (error == "That preset was deleted")
    {
        target.clear();
        error = PresetStore::save (key, target, clean, valuesVar);
    }
    if (error.isNotEmpty())
        return error;

    savedId = target;
    const juce::ScopedLock sl (presetsLock);
    appliedPresets[slots[(size_t) slotIndex].main.number] = { "user", target, clean, key, package->id, norms, false };
    return {};
}

// Renames in the store first, then in every applied record with that id, so slots sharing the
// preset agree. A refusal by the store leaves the records unchanged.
juce::String ContainerProcessor::presetRename (int slotIndex, const juce::String& presetId, const juce::String& name)
{
    const auto key = presetKey (slotIndex);
    if (key.isEmpty())
        return "This plugin keeps no presets of yours";
    if (! PresetStore::isValidId (presetId))
        return "Only your own presets can be renamed";
    if (auto error = PresetStore::rename (key, presetId, name); error.isNotEmpty())
        return error;
    const auto clean = PresetStore::cleanName (name);
    const juce::ScopedLock sl (presetsLock);
    for (auto& [number, record] : appliedPresets)
        if (record.id == presetId)
            record.name = clean;
    return {};
}

// Applied records are not touched: a slot still set to the deleted preset is described by
// presetState as missing, under its last name.
juce::String ContainerProcessor::presetDelete (int slotIndex, const juce::String& presetId)
{
    const auto key = presetKey (slotIndex);
    if (key.isEmpty())
        return "This plugin keeps no presets of yours";
    if (! PresetStore::isValidId (presetId))
        return "Only your own presets can be deleted";
    return PresetStore::remove (key, presetId);
}

// Works from the plug-in's id alone, without a slot or a loaded package. A plug-in with no preset
// file is refused before remove is called.
juce::String ContainerProcessor::presetDeleteOf (const juce::String& pluginId, const juce::String& presetId)
{
    if (idFromVar (pluginId).isEmpty())
        return "No such plugin";
    if (! PresetStore::isValidId (presetId) || ! PresetStore::fileFor (pluginId).existsAsFile())
        return "Only your own presets can be deleted";
    return PresetStore::remove (pluginId, presetId);
}

// An invalid id or an absent preset file gives an empty array, not a void var.
juce::var ContainerProcessor::presetsOf (const juce::String& pluginId) const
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

// Takes the slot's number, not its index, as the records are keyed by it. Afterwards presetState
// describes the slot as init; a number without a record changes nothing.
void ContainerProcessor::dropSlotPreset (int slotNumber)
{
    const juce::ScopedLock sl (presetsLock);
    appliedPresets.erase (slotNumber);
}
