// File slots and plug-in storage: the picked sounds and storage each slot keeps, the screen's view of
// a plug-in's capabilities, bundled pictures and fonts, and the CAPS part of a restored state.
#include "Container/ContainerProcessor.h"
#include "Dsp/AudioDecode.h"
#include "Dsp/CapStore.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Manifest.h"
#include "Stores/PresetStore.h"
#include "Stores/StoreLibrary.h"

#include <cmath>

namespace
{
    // Exports and file drop do not count here: a plug-in that declares only those gets a void
    // answer from capsState.
    bool declaresCaps (const Package& package)
    {
        const auto& caps = package.capabilities;
        return caps.hasAssets || caps.hasFiles || caps.hasStorage;
    }

    // Any format other than the three picture formats comes out as a font, so callers must skip
    // audio assets before they ask.
    juce::String assetMime (const Package::Asset& asset)
    {
        const auto& format = asset.info.format;
        if (format == "png")
            return "image/png";
        if (format == "jpeg")
            return "image/jpeg";
        if (format == "webp")
            return "image/webp";
        return "font/woff2";
    }

    /** The dropped file's name as shown: cleaned, at most 80 characters, no path separators. */
    juce::String shownName (const juce::File& file)
    {
        // The two strings pair up by position, so the second needs one underscore for each
        // character in the first: "a:b.wav" becomes "a_b.wav".
        return cleanLine (file.getFileName(), 80).replaceCharacters ("/\\:", "___");
    }

    /** The package of a slot in the rack; null for an index outside the slot count or an empty slot. */
    std::shared_ptr<const Package> rackPackage (const ContainerProcessor& p, int index)
    {
        return index >= 0 && index < p.getSlotCount() ? p.slotPlugin (index) : nullptr;
    }
}

juce::File ContainerProcessor::dropFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvek-drops");
}

// Finds the plug-in id for the release in the slot, taking the recorded id first and the verified
// one when the first is not a valid id. An empty answer means no known marketplace plug-in, and
// callers then leave plug-in-wide settings out or refuse them.
juce::String ContainerProcessor::presetKey (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex >= slotCount.load())
        return {};
    const auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr)
        return {};
    auto key = Store::pluginOfRelease (package->sha);
    if (! PresetStore::isValidPluginId (key))
        key = Store::verifiedPluginOfRelease (package->sha);
    return PresetStore::isValidPluginId (key) ? key : juce::String();
}

// A missing file gives only its name and the missing flag, since there is no length or format to
// show. The note is added in both cases.
juce::var ContainerProcessor::pickedFileJson (const PickedFile& file)
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("name", file.name);
    if (file.missing)
    {
        object->setProperty ("missing", true);
    }
    else
    {
        // Rounded to whole milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
        object->setProperty ("seconds", std::round (file.seconds * 1000.0) / 1000.0);
        object->setProperty ("channels", file.channels);
        object->setProperty ("sampleRate", file.sampleRate);
    }
    if (file.note.isNotEmpty())
        object->setProperty ("problem", file.note);
    return result;
}

// Builds a fresh object for the page from two sources: what the package declares, which is read
// without the lock, and what the slot keeps, which is read under dataLock. A plug-in that declares
// no assets, files or storage gives void.
juce::var ContainerProcessor::capsState (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex > 3)
        return {};
    const auto& slot = slots[(size_t) slotIndex];
    const auto package = slot.main.packageNow();
    if (package == nullptr || ! declaresCaps (*package))
        return {};
    const auto& caps = package->capabilities;
    // Looked up before the lock is taken, so the store look-ups inside presetKey do not hold up
    // other users of dataLock.
    const auto key = presetKey (slotIndex);

    const juce::ScopedLock sl (dataLock);
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    // putFileSound and capClear raise this number whenever a pick changes, so a reader can tell
    // that an earlier answer is out of date.
    object->setProperty ("v", slot.main.kept.version);
    juce::Array<juce::var> fileSlots;
    // Kept data belongs to the package id in ownerKey. When another package sits in the slot, its
    // file slots are listed with no file, even if the old picks use the same slot ids.
    const bool ours = slot.main.kept.ownerKey == package->id;
    for (const auto& fileSlot : caps.fileSlots)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("id", fileSlot.id);
        entry->setProperty ("label", fileSlot.label);
        entry->setProperty ("maxSeconds", fileSlot.maxSeconds);
        const auto found = slot.main.kept.pickedFiles.find (fileSlot.id);
        entry->setProperty ("file", ours && found != slot.main.kept.pickedFiles.end() ? pickedFileJson (found->second) : juce::var());
        fileSlots.add (juce::var (entry));
    }
    object->setProperty ("slots", fileSlots);
    if (caps.fileDrop)
        object->setProperty ("drop", true);
    object->setProperty ("storage", caps.hasStorage ? caps.storageBytes : 0);
    // Plug-in-wide settings need both declared storage and a known marketplace id; capStoreSet
    // refuses "global:" keys under the same condition.
    object->setProperty ("global", caps.hasStorage && key.isNotEmpty());
    juce::Array<juce::var> assets;
    for (const auto& asset : package->assets)
        if (asset.kind != AssetKind::audio)
            assets.add (asset.name);
    object->setProperty ("assets", assets);
    if (slot.main.kept.stateNote.isNotEmpty())
        object->setProperty ("stateProblem", slot.main.kept.stateNote);
    return result;
}

// Lists pictures and fonts with the path by which their bytes are asked for later. The list holds
// no bytes, and an empty slot gives an empty list.
juce::var ContainerProcessor::screenAssets (int slotIndex) const
{
    juce::Array<juce::var> list;
    const auto package = slotIndex >= 0 && slotIndex <= 3 ? slots[(size_t) slotIndex].main.packageNow() : nullptr;
    if (package != nullptr)
    {
        for (size_t i = 0; i < package->assets.size(); ++i)
        {
            const auto& asset = package->assets[i];
            if (asset.kind == AssetKind::audio)
                continue;
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", asset.name);
            entry->setProperty ("kind", PackageAssets::kindWord (asset.kind));
            entry->setProperty ("mime", assetMime (asset));
            // The number is the place in package->assets with audio counted, because findCapAsset
            // indexes that same array. With an audio asset first and a picture second, the
            // picture's path ends in "/1", although it is the first entry listed.
            entry->setProperty ("path", package->sha + "/" + juce::String ((int) i));
            entry->setProperty ("bytes", asset.bytes != nullptr ? (juce::int64) asset.bytes->getSize() : (juce::int64) 0);
            list.add (juce::var (entry));
        }
    }
    return list;
}

// Searches the slots by release hash, not by slot index, so a path from screenAssets still works
// after the plug-in has moved to another slot. mime and bytes are written only when the answer is
// true.
bool ContainerProcessor::findCapAsset (const juce::String& sha, int assetIndex, juce::String& mime, juce::MemoryBlock& bytes) const
{
    for (const auto& slot : slots)
    {
        const auto package = slot.main.packageNow();
        if (package == nullptr || package->sha != sha || assetIndex < 0 || assetIndex >= (int) package->assets.size())
            continue;
        const auto& asset = package->assets[(size_t) assetIndex];
        if (asset.kind == AssetKind::audio)
            continue;
        mime = assetMime (asset);
        bytes = packageEntryBytes (asset);
        return true;
    }
    return false;
}

// Merges the slot's own values with the plug-in-wide ones into a new object, so adding or removing
// members in the answer does not touch kept.storage. Without declared storage the answer is an
// empty object, not void.
juce::var ContainerProcessor::storageValues (int slotIndex) const
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    if (slotIndex < 0 || slotIndex > 3)
        return result;
    const auto& slot = slots[(size_t) slotIndex];
    const auto package = slot.main.packageNow();
    if (package == nullptr || ! package->capabilities.hasStorage)
        return result;
    {
        const juce::ScopedLock sl (dataLock);
        // Values left by another package id are passed over, so one plug-in does not read what
        // another stored in this slot.
        if (auto* stored = slot.main.kept.storage.getDynamicObject(); stored != nullptr && slot.main.kept.ownerKey == package->id)
            for (const auto& property : stored->getProperties())
                object->setProperty (property.name, property.value);
    }
    // This runs after the lock is released. Plug-in-wide values are copied last and win if a name
    // is in both sets.
    if (const auto key = presetKey (slotIndex); key.isNotEmpty())
        if (auto* global = CapStore::globalSettings (key).getDynamicObject())
            for (const auto& property : global->getProperties())
                object->setProperty (property.name, property.value);
    return result;
}

// Sets or removes one key and answers an empty string on success, else the reason. A void value
// means removal. Keys that start with "global:" go to CapStore under the plug-in's id and are
// shared by its slots; other keys stay with this slot.
juce::String ContainerProcessor::capStoreSet (int slotIndex, const juce::String& key, const juce::var& value)
{
    const auto package = rackPackage (*this, slotIndex);
    if (package == nullptr)
        return "no such slot";
    auto& slot = slots[(size_t) slotIndex];
    const auto& caps = package->capabilities;
    if (! caps.hasStorage)
        return "this plugin did not declare storage";
    if (! Capabilities::isValidStorageKey (key))
        return "keys are 1 to 64 of a-z 0-9 : _ -";
    if (value.isUndefined() || value.isBinaryData() || value.isMethod())
        return "values must be JSON";
    if (key.startsWith ("global:"))
    {
        const auto pluginKey = presetKey (slotIndex);
        if (pluginKey.isEmpty())
            return "plugin-wide settings need a plugin from the marketplace";
        return CapStore::setGlobalSetting (pluginKey, key, value, caps.storageBytes);
    }

    const juce::ScopedLock sl (dataLock);
    auto& kept = slot.main.kept;
    // Another package's data is reset before anything is measured, so the quota counts only what
    // this plug-in stored.
    if (kept.ownerKey != package->id)
        resetSlotData (slot, package->id);
    if (! kept.storage.isObject())
        kept.storage = juce::var (new juce::DynamicObject());
    auto* stored = kept.storage.getDynamicObject();

    // Lengths are UTF-8 bytes of the one-line JSON, as the loader's trim measures them.
    auto length = kept.storageLength >= 0 ? kept.storageLength : (juce::int64) CapStore::toJson (kept.storage).getNumBytesAsUTF8();
    // The new size is worked out from the old one, so the whole storage is turned to JSON only
    // when storageLength is negative, meaning unknown. First the old member leaves the sum, then
    // the new one joins it.
    const int members = stored->getProperties().size();
    const bool has = stored->hasProperty (key);
    // A separator goes with the member only if another member stays. With members a and b,
    // replacing b takes off b and one separator and then adds both back at the new size; with b
    // alone, neither step counts a separator.
    if (has)
        length -= CapStore::memberBytes (key, stored->getProperty (key)) + (members >= 2 ? CapStore::separatorBytes() : 0);
    if (! value.isVoid())
        length += CapStore::memberBytes (key, value) + (members - (has ? 1 : 0) > 0 ? CapStore::separatorBytes() : 0);
    // Tested before the new object is built, so a value that does not fit is never stored. A
    // length equal to the quota is accepted.
    if (length > caps.storageBytes)
        return "over this plugin's storage quota";

    // The members are copied into a new object and the var is swapped, because copies of a
    // juce::var share one DynamicObject. Code still holding the old var keeps seeing the old
    // members instead of a half-made change.
    auto* rebuilt = new juce::DynamicObject();
    juce::var replacement (rebuilt);
    for (const auto& property : stored->getProperties())
        rebuilt->setProperty (property.name, property.value);
    if (value.isVoid())
        rebuilt->removeProperty (key);
    else
        rebuilt->setProperty (key, value);
    kept.storage = replacement;
    // Must change together with storage: the next call starts its sum from this number.
    kept.storageLength = length;
    return {};
}

// Removes a pick and gets the change to the running plug-in by one of two ways, a reload or a
// flag. Clearing a file slot that holds nothing succeeds without a new version, a reload or a
// change message.
juce::String ContainerProcessor::capClear (int slotIndex, const juce::String& fileSlotId)
{
    const auto package = rackPackage (*this, slotIndex);
    if (package == nullptr)
        return "no such slot";
    auto& slot = slots[(size_t) slotIndex];
    const auto position = package->capabilities.findFileSlot (fileSlotId);
    if (position < 0)
        return "this plugin has no file slot by that name";
    {
        const juce::ScopedLock sl (dataLock);
        if (slot.main.kept.pickedFiles.erase (fileSlotId) == 0)
            return {};
        ++slot.main.kept.version;
    }
    // The lock has been released by now, so reloadSlot is not called with dataLock held. If the
    // reload fails, the pick stays removed and the error goes to the caller.
    if (runtimes.pending (slotIndex) != nullptr)
    {
        if (auto error = reloadSlot (slotIndex); error.isNotEmpty())
            return error;
    }
    else
    {
        // The bit is the file slot's place among the declared ones: position 2 sets the value 4.
        // fetch_or leaves bits from earlier clears in place.
        slot.cells.clearedFileSlots.fetch_or (1u << (juce::uint32) position);
    }
    sendChangeMessage();
    return {};
}

// Keeps the decoded sound, records it as the slot's pick and reloads the plug-in so that it takes
// effect. If the reload fails, the earlier pick is put back, so the caller sees either the new
// sound or the old state.
juce::String ContainerProcessor::putFileSound (int slotIndex, const juce::String& fileSlotId,
                                               std::shared_ptr<const DecodedAudio> audio, const juce::String& name)
{
    const auto package = rackPackage (*this, slotIndex);
    if (package == nullptr)
        return "no such slot";
    auto& slot = slots[(size_t) slotIndex];
    if (package->capabilities.findFileSlot (fileSlotId) < 0)
        return "this plugin has no file slot \"" + fileSlotId.substring (0, 24) + "\"";
    if (audio == nullptr || audio->frames <= 0)
        return "no audio";

    juce::String error;
    // The audio is stored before the slot is touched, so a failed store leaves the current pick as
    // it was.
    const auto key = CapStore::keepAudio (*audio, error);
    if (key.isEmpty())
        return error.isNotEmpty() ? error : juce::String ("nothing to keep");

    // Read only after any reset for a new owner, so a failed reload cannot bring back a file
    // picked under another package.
    std::optional<PickedFile> previous;
    {
        const juce::ScopedLock sl (dataLock);
        if (slot.main.kept.ownerKey != package->id)
            resetSlotData (slot, package->id);
        if (const auto found = slot.main.kept.pickedFiles.find (fileSlotId); found != slot.main.kept.pickedFiles.end())
            previous = found->second;
        PickedFile picked;
        picked.key = key;
        picked.name = name.isNotEmpty() ? name : juce::String ("audio");
        // 88200 frames at 44100 per second give 2.0 seconds. A rate of zero gives 0.0 instead of a
        // division by zero.
        picked.seconds = audio->sampleRate > 0 ? (double) audio->frames / audio->sampleRate : 0.0;
        picked.channels = audio->channels;
        picked.sampleRate = audio->sampleRate;
        picked.audio = audio;
        slot.main.kept.pickedFiles[fileSlotId] = picked;
        ++slot.main.kept.version;
    }

    // Called without dataLock, which is why the undo below takes the lock again.
    if (auto reloadError = reloadSlot (slotIndex); reloadError.isNotEmpty())
    {
        const juce::ScopedLock sl (dataLock);
        if (previous.has_value())
            slot.main.kept.pickedFiles[fileSlotId] = *previous;
        else
            slot.main.kept.pickedFiles.erase (fileSlotId);
        // The version goes up once more instead of back, so a reader that saw the number in
        // between still notices that the pick has changed.
        ++slot.main.kept.version;
        return reloadError;
    }
    sendChangeMessage();
    return {};
}

// Works in three steps: checks in the caller, decoding on a worker, then back to the message
// thread, where putFileSound changes the slot. reply is called once, with "error" or "ok", except
// when the processor is gone by the time decoding ends. The temporary copy is deleted on the early
// failures as well as after decoding.
void ContainerProcessor::loadDroppedSound (int slotIndex, const juce::String& fileSlotId, const juce::File& file,
                                           std::function<void (juce::var)> reply, const juce::File& temporary)
{
    // Only a copy the drop handler made in its own folder is ever deleted.
    const auto deleteTemporary = [temporary]
    {
        if (temporary == juce::File())
            return;
        // Both folders go through realPath before they are compared, and an empty answer for
        // either stops the deletion. The parent may be the drop folder or a folder below it; a
        // temporary that is itself a link is left alone.
        const auto folder = FileUtil::realPath (dropFolder());
        const auto path = FileUtil::realPath (temporary.getParentDirectory());
        if (folder.isNotEmpty() && path.isNotEmpty()
            && (juce::File (path) == juce::File (folder) || juce::File (path).isAChildOf (juce::File (folder)))
            && ! FileUtil::isLink (temporary))
        {
            // The page's drop relay hands over a folder of copies.
            if (temporary.isDirectory())
                (void) temporary.deleteRecursively (false);
            else
                (void) temporary.deleteFile();
        }
    };
    // Captures by reference, so it may be used only while this call runs. The worker's lambda
    // takes deleteTemporary and reply by value instead.
    const auto fail = [&] (const juce::String& text)
    {
        deleteTemporary();
        auto* object = new juce::DynamicObject();
        object->setProperty ("error", text);
        reply (juce::var (object));
    };

    if (slotIndex < 0 || slotIndex >= slotCount.load())
        return fail ("no such slot");
    const auto package = slots[(size_t) slotIndex].main.packageNow();
    if (package == nullptr)
        return fail ("no such slot");
    const auto position = package->capabilities.findFileSlot (fileSlotId);
    if (position < 0)
        return fail ("this plugin has no file slot by that name");

    const double maxSeconds = package->capabilities.fileSlots[(size_t) position].maxSeconds;
    // The slot's number is carried along, not its index, because the rack can change while the
    // file is decoded. slotIndexByNumber finds where the slot is afterwards.
    const int number = slots[(size_t) slotIndex].main.number;
    // The worker does not keep the processor alive; the pointer is asked for again on the message
    // thread before use.
    juce::WeakReference<ContainerProcessor> weak (this);
    const bool started = AudioDecode::runOnWorker ([weak, number, fileSlotId, maxSeconds, reply, file, deleteTemporary]
    {
        auto audio = std::make_shared<DecodedAudio>();
        const auto error = AudioDecode::decodeFile (file, maxSeconds, *audio);
        const auto name = shownName (file);
        // Has to wait until decoding is over, since the file being read may be this very copy.
        deleteTemporary();
        juce::MessageManager::callAsync ([weak, number, fileSlotId, reply, error, name, audio]
        {
            auto* owner = weak.get();
            if (owner == nullptr)
                return;
            auto* object = new juce::DynamicObject();
            juce::var answer (object);
            if (error.isNotEmpty())
            {
                object->setProperty ("error", "could not use that file: " + error);
                return reply (answer);
            }
            const auto index = owner->slotIndexByNumber (number);
            if (index < 0)
            {
                object->setProperty ("error", "that plugin is no longer in the rack");
                return reply (answer);
            }
            if (const auto putError = owner->putFileSound (index, fileSlotId, audio, name); putError.isNotEmpty())
            {
                object->setProperty ("error", putError);
                return reply (answer);
            }
            // The answer is read back through capsState, so the page gets the same description
            // here as in the slot's ordinary state.
            juce::var described;
            const auto caps = owner->capsState (index);
            if (const auto* list = caps.getProperty ("slots", {}).getArray())
                for (const auto& entry : *list)
                    if (entry["id"].toString() == fileSlotId)
                        described = entry["file"];
            object->setProperty ("ok", described);
            reply (answer);
        });
    });
    // The worker's lambda never runs in this case, so the reply and the deletion of the copy have
    // to happen here.
    if (! started)
        fail ("could not use that file: the decoder is busy");
}

std::vector<float> ContainerProcessor::capWaveform (int slotIndex, const juce::String& fileSlotId, int points) const
{
    if (slotIndex < 0 || slotIndex > 3)
        return {};
    std::shared_ptr<const DecodedAudio> audio;
    {
        // Only the shared pointer is copied under the lock. The peaks are worked out afterwards,
        // and the audio stays alive even if the pick is replaced meanwhile.
        const juce::ScopedLock sl (dataLock);
        const auto& picked = slots[(size_t) slotIndex].main.kept.pickedFiles;
        if (const auto found = picked.find (fileSlotId); found != picked.end())
            audio = found->second.audio;
    }
    return audio != nullptr ? AudioDecode::waveformPeaks (audio, points) : std::vector<float>();
}

