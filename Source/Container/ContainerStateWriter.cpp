// Writing the container state: what a host keeps in its project and the standalone program in its
// "filterState" property.
#include "Container/ContainerProcessor.h"
#include "Dsp/CapStore.h"
#include "Foundation/OutsideJson.h"

namespace
{
// Decides whether a slot gets a "SLOT" in "CAPS". The owner key is a must: files or bytes without
// one are left out, and a key with no files, no bytes and an empty storage object counts as
// nothing to keep.
bool keepsData (const ContainerProcessor::KeptData& kept)
{
    if (kept.ownerKey.isEmpty())
        return false;
    auto* storage = kept.storage.getDynamicObject();
    return ! kept.pickedFiles.empty() || ! kept.engineBytes.isEmpty()
           || (storage != nullptr && ! kept.storage.isArray() && storage->getProperties().size() > 0);
}
}

void ContainerProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    std::shared_ptr<const juce::XmlElement> kept;
    juce::String keptText;
    {
        const juce::ScopedLock sl (stateKeptLock);
        // While the container is still fresh, the refused state goes back byte for byte, so saving
        // an untouched project does not replace it with a default one.
        if (fresh.load() && ! refusedState.isEmpty())
        {
            destination = refusedState;
            return;
        }
        // Only the pointer is copied under the lock; shared ownership keeps the element alive for
        // the merge at the end, which runs unlocked.
        kept = keptState;
        keptText = keptAttributes;
    }

    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;

    // Slot 0 keeps its references on the root itself, so the rack loop below writes them from slot
    // 1 on.
    writePackageRefs (*xml, 0);

    auto ui = status.uiState();
    if (const auto presets = presetsForState(); presets.isNotEmpty())
    {
        // "presets" travels as a member of the page state, so the text is parsed again to add it.
        // Page state that is not a JSON object is replaced by an empty object.
        auto object = OutsideJson::parse (ui.isEmpty() ? juce::String ("{}") : ui);
        if (object.getDynamicObject() == nullptr || object.isArray())
            object = juce::var (new juce::DynamicObject());
        object.getDynamicObject()->setProperty ("presets", OutsideJson::parse (presets));
        ui = juce::JSON::toString (object, true, 15);
    }
    if (ui.isNotEmpty())
        xml->setAttribute ("ui", ui);

    const int width = windowWidth.load(), height = windowHeight.load();
    if (width > 0 && height > 0)
    {
        xml->setAttribute ("winW", width);
        xml->setAttribute ("winH", height);
    }

    // A single slot writes no "RACK". The clamps keep the numbers usable: a count of 7 becomes 4,
    // and with 3 slots a selection of 5 becomes 2.
    const int count = juce::jlimit (1, 4, slotCount.load());
    if (count >= 2)
    {
        auto* rack = xml->createNewChildElement ("RACK");
        rack->setAttribute ("v", 1);
        rack->setAttribute ("n", count);
        rack->setAttribute ("sel", juce::jlimit (0, count - 1, (int) currentSlot));
        rack->setAttribute ("name", rackName);
        if (savedRackId.isNotEmpty())
            rack->setAttribute ("saved", savedRackId);
        rack->setAttribute ("s1", firstSlotCheckSha());
        for (int s = 0; s < count; ++s)
        {
            auto* element = rack->createNewChildElement ("SLOT");
            element->setAttribute ("bypass", slots[(size_t) s].cells.bypass.load() ? 1 : 0);
            if (s >= 1)
                writePackageRefs (*element, s);
        }
    }

    // The running modules' own state, read now so that the project gets the latest.
    for (int s = 0; s < count; ++s)
    {
        auto& slot = slots[(size_t) s];
        const auto package = slotPlugin (s);
        if (package == nullptr || ! package->capabilities.hasStorage || slotUnavailable (s))
            continue;
        juce::MemoryBlock state;
        // When the capture fails, the engine bytes kept earlier stay and are written instead.
        if (! captureSlotState (s, state))
            continue;
        // The capture ran without this lock, so the owner is compared again under it; otherwise
        // one plug-in's bytes could end up under another's key. After the swap the old bytes are
        // freed once the lock is released.
        const juce::ScopedLock sl (dataLock);
        if (slot.main.kept.ownerKey == package->id)
            slot.main.kept.engineBytes.swapWith (state);
    }

    {
        // Held over the whole loop, because keepsData and writeCapsSlot read the kept data without
        // locking.
        const juce::ScopedLock sl (dataLock);
        std::unique_ptr<juce::XmlElement> caps;
        for (int s = 0; s < count; ++s)
        {
            if (! keepsData (slots[(size_t) s].main.kept))
                continue;
            if (caps == nullptr)
            {
                caps = std::make_unique<juce::XmlElement> ("CAPS");
                caps->setAttribute ("v", 1);
            }
            writeCapsSlot (s, *caps->createNewChildElement ("SLOT"));
        }
        if (caps != nullptr)
            xml->addChildElement (caps.release());
    }

    // Merged last, so that the kept children follow the ones written above.
    if (kept != nullptr)
        xml = withKeptState (std::move (xml), *kept);
    copyStateToBinary (*xml, keptText, destination);
}

// The sha a reader compares "s1" with: kept references are written back as they came, so it is theirs.
juce::String ContainerProcessor::firstSlotCheckSha() const
{
    std::shared_ptr<juce::XmlElement> kept;
    {
        const juce::ScopedLock sl (slots[0].main.missingRecordLock);
        kept = slots[0].main.savedRefs;
    }
    if (kept == nullptr)
        return slotSha (0);
    // loadRequestFromRefs removes the attributes it reads, so it works on a copy and the saved
    // references stay whole for the next save.
    juce::XmlElement copy (*kept);
    return loadRequestFromRefs (copy).checkSha();
}

// The caller must hold dataLock.
void ContainerProcessor::writeCapsSlot (int slotIndex, juce::XmlElement& element)
{
    const auto& kept = slots[(size_t) slotIndex].main.kept;
    // Slots without data are skipped, so a child's position does not tell its slot: with data only
    // in slot 2, the single "SLOT" carries "i" 2.
    element.setAttribute ("i", slotIndex);
    element.setAttribute ("mid", kept.ownerKey);
    for (const auto& [slotId, file] : kept.pickedFiles)
    {
        auto* child = element.createNewChildElement ("FILE");
        child->setAttribute ("slot", slotId);
        child->setAttribute ("sha", file.key);
        child->setAttribute ("name", file.name);
        child->setAttribute ("seconds", file.seconds);
        child->setAttribute ("channels", file.channels);
        child->setAttribute ("rate", file.sampleRate);
    }
    if (auto* storage = kept.storage.getDynamicObject();
        storage != nullptr && ! kept.storage.isArray() && storage->getProperties().size() > 0)
        element.createNewChildElement ("STORE")->addTextElement (CapStore::toJson (kept.storage));
    if (! kept.engineBytes.isEmpty())
        element.createNewChildElement ("ENGINE")->addTextElement (
            juce::Base64::toBase64 (kept.engineBytes.getData(), kept.engineBytes.getSize()));
}

// Builds a JSON array whose positions are the slots, with null for a slot without a preset: three
// slots with one in the middle give null, object, null. With no preset at all the text is empty
// and the caller leaves "ui" as it is.
juce::String ContainerProcessor::presetsForState()
{
    const int count = juce::jlimit (1, 4, slotCount.load());
    juce::Array<juce::var> entries;
    bool any = false;
    for (int s = 0; s < count; ++s)
    {
        const auto& slot = slots[(size_t) s];
        const auto found = slot.main.number != 0 ? slotPresets.record (slot.main.number) : std::nullopt;
        if (! found.has_value())
        {
            entries.add (juce::var());
            continue;
        }
        const auto& preset = *found;
        bool dirty = preset.dirty;
        // With recorded values the stored flag is ignored and worked out from the live ones:
        // against 0.5, a value of 0.50005 is still unchanged, 0.5002 is dirty. Without them the
        // stored flag stands.
        if (! preset.values.empty())
        {
            dirty = false;
            for (size_t p = 0; p < preset.values.size() && p < 16; ++p)
                if (std::abs (slot.cells.rawValues[p]->load() - preset.values[p]) > 0.0001f)
                    dirty = true;
        }
        auto* object = new juce::DynamicObject();
        object->setProperty ("kind", preset.kind);
        object->setProperty ("id", preset.id);
        object->setProperty ("name", preset.name);
        if (preset.key.isNotEmpty())
            object->setProperty ("plugin", preset.key);
        object->setProperty ("mid", preset.pluginId);
        object->setProperty ("dirty", dirty);
        entries.add (juce::var (object));
        any = true;
    }
    return any ? juce::JSON::toString (juce::var (entries), true, 15) : juce::String();
}
