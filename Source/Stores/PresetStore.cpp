/*
 * Keeps the presets of each plug-in in a JSON file of its own in the account's Presets folder.
 * save, rename and remove go through change(), which takes the plug-in's lock, loads the file,
 * lets a step edit the record array and calls store() only if the records differ. Reads go through
 * parsedFile(), which shares parsed files in a cache as long as the bytes on disk are the same.
 * Records are reference-counted and shared with that cache, so code replaces a record by an edited
 * clone and never edits it in place. A deleted preset stays as a small record marked "deleted"
 * until store() drops it, and elements that cannot be used are carried along and written back.
 */
#include "Stores/PresetStore.h"
#include "Foundation/Identifiers.h"

#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/JsonFiles.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Manifest.h"
#include "Platform/FileSystem.h"
#include "Stores/RackStore.h"
#include "Stores/StoredJson.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace
{
    // Used for the idem check in copySyncFields; the ids newId makes fit it.
    constexpr const char* pluginAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

    using StoredJson::wholeOrDouble;

    juce::File lockFor (const juce::String& pluginId)
    {
        // One lock per plug-in, so work on different plug-ins does not wait for each other.
        return Account::locksFolder().getChildFile ("presets-" + pluginId + ".lock");
    }

    bool isLive (const juce::var& record)
    {
        // The mere presence of "deleted" counts, whatever its value. That works on normalised
        // records, because normalise sets it only for a time above zero.
        const auto* object = record.getDynamicObject();
        return object != nullptr && ! object->hasProperty ("deleted");
    }

    int64_t now() { return juce::Time::currentTimeMillis(); }

    /** Reads the plug-in's file into bytes; false when there is nothing to parse (file then says why). */
    bool readPresetsFile (const juce::String& pluginId, juce::MemoryBlock& bytes, PresetStore::File& file)
    {
        const auto path = PresetStore::fileFor (pluginId);
        // A missing file is no damage: the result is an empty File without flags, and the first
        // save creates the file. A link passes this check even when its target is missing, and the
        // read below decides.
        if (path == juce::File() || (! path.existsAsFile() && ! FileUtil::isLink (path)))
        {
            file.damaged = path.exists();  // a folder or other object where the file belongs
            return false;
        }
        // Kept apart from damaged, because store() refuses to write over a file that is too big
        // but moves a damaged one aside.
        if (path.getSize() > PresetStore::maxFileBytes)
        {
            file.tooBig = true;
            return false;
        }
        if (! JsonFiles::readFile (path, PresetStore::maxFileBytes, bytes))
        {
            file.damaged = true;
            return false;
        }
        return true;
    }

    void parsePresets (const juce::MemoryBlock& bytes, PresetStore::File& file)
    {
        juce::var parsed;
        if (! OutsideJson::parse (bytes, parsed) || ! parsed.getProperty ("presets", {}).isArray())
        {
            file.damaged = true;
            return;
        }

        std::set<juce::String> ids;
        for (const auto& element : *parsed.getProperty ("presets", {}).getArray())
        {
            // Once presets holds maxRecords, all later elements are carried unread.
            auto record = file.presets.size() < PresetStore::maxRecords ? PresetStore::normalise (element) : juce::var();
            // The first record with an id wins. A second one with the same id, like one that
            // normalise rejects, goes to carried in its original form, so a later write does not
            // lose it.
            if (! record.isVoid() && ids.insert (record["id"].toString()).second)
                file.presets.add (record);
            else
                file.carried.add (element);
        }
    }

    // Room for the files of the plug-ins a sync list names at once.
    StoredJson::ParsedCache<PresetStore::File> parsedPresets (40);

    /** The file, shared with other reads while it holds the same bytes; the caller copies what it
        hands out. Unless the caller holds the lock, waits for it up to the read wait, then reads anyway. */
    std::shared_ptr<const PresetStore::File> parsedFile (const juce::String& pluginId, bool lockHeld)
    {
        auto file = std::make_shared<PresetStore::File>();
        juce::MemoryBlock bytes;
        {
            // The lock covers only the reading of the bytes; parsing happens after it is released.
            // With lockHeld the caller already has it, and taking it again here would mean waiting
            // for ourselves.
            FileLock lock;
            if (! lockHeld)
                juce::ignoreUnused (FileLock::acquire (lock, lockFor (pluginId), PresetStore::readWaitMs));
            if (! readPresetsFile (pluginId, bytes, *file))
                return file;
        }
        const auto path = PresetStore::fileFor (pluginId);
        // Looked up by path and content, so a file changed by another process is parsed afresh.
        if (auto kept = parsedPresets.find (path, bytes))
            return kept;
        parsePresets (bytes, *file);
        // Damaged results are not kept. Missing and oversized files have already returned above.
        if (! file->damaged)
            parsedPresets.keep (path, bytes, file);
        return file;
    }

    std::shared_ptr<const PresetStore::File> loadForRead (const juce::String& pluginId) { return parsedFile (pluginId, false); }
}

namespace PresetStore
{
    bool isValidId (const juce::String& text)
    {
        // The letter u and 16 lowercase hex digits, as in u00000000000000ff.
        return text.length() == 17 && text.startsWithChar ('u') && text.substring (1).containsOnly ("0123456789abcdef");
    }

    bool isValidPluginId (const juce::String& text)
    {
        // The leading colons pick the global function; without them this one would call itself for
        // ever.
        return ::isValidPluginId (text);
    }

    juce::String cleanName (const juce::String& text) { return cleanLine (text, maxNameLength); }

    double roundValue (double value)
    {
        if (! std::isfinite (value))
            return 0.0;
        // Rounds to six decimals, halves upwards: 0.1234567 becomes 123456.7, plus 0.5 is
        // 123457.2, floored 123457, giving 0.123457.
        return std::floor (value * 1000000.0 + 0.5) / 1000000.0;
    }

    juce::File fileFor (const juce::String& pluginId)
    {
        // A rejected id never becomes part of a path. Callers get an empty File, which
        // readPresetsFile treats as nothing to read.
        if (! isValidPluginId (pluginId))
            return {};
        return Account::folder().getChildFile ("Presets").getChildFile (pluginId + ".json");
    }

    double number (const juce::var& record, const juce::String& key)
    {
        return StoredJson::number (record.getProperty (juce::Identifier (key), {}));
    }

    void copySyncFields (const juce::var& from, juce::DynamicObject& to)
    {
        const auto remote = from.getProperty ("remote", {}).toString();
        const auto account = from.getProperty ("account", {}).toString();
        const auto idem = from.getProperty ("idem", {}).toString();
        // remote, account and base are copied together or not at all, so a record never has a
        // remote without its account. A negative base becomes 0.
        if (remote.length() >= 6 && remote.length() <= 40 && remote.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789")
            && account.isNotEmpty() && account.length() <= 400)
        {
            to.setProperty ("remote", remote);
            to.setProperty ("account", account);
            to.setProperty ("base", wholeOrDouble (std::max (number (from, "base"), 0.0)));
        }
        // Checked apart from the group above, so a record that has no remote can still carry its
        // idem.
        if (idem.length() >= 8 && idem.length() <= 64 && idem.containsOnly (pluginAlphabet))
            to.setProperty ("idem", idem);
    }

    juce::var cleanValues (const juce::var& values)
    {
        auto* result = new juce::DynamicObject();
        // The var takes ownership at once, so each return hands out a counted object and nothing
        // leaks. Values that are not an object give an empty object, not a void.
        juce::var resultVar (result);
        auto* given = values.getDynamicObject();
        if (given == nullptr)
            return resultVar;

        std::vector<std::tuple<int, juce::Identifier, double>> candidates;
        for (const auto& property : given->getProperties())
        {
            const auto key = property.name.toString();
            if (key.isEmpty() || key.length() > 3 || ! key.containsOnly ("0123456789"))
                continue;
            // Only the plain decimal form is accepted: "7" and "0" pass, "07" and "00" do not.
            // Without this, two keys could name the same number.
            if (key != "0" && key.startsWithChar ('0'))
                continue;
            const auto id = key.getIntValue();
            const auto& value = property.value;
            // Three digits allow up to 999, so the range is checked as well. Booleans and numbers
            // given as text are dropped.
            if (id > 255 || ! (value.isInt() || value.isInt64() || value.isDouble()))
                continue;
            const auto v = (double) value;
            if (! std::isfinite (v) || std::abs (v) > 1.0e12)
                continue;
            candidates.emplace_back (id, property.name, v);
        }
        // Sorted by number and not as text, so 9 comes before 10. When there are more than
        // maxValues, the lowest ids are the ones kept, whatever order they came in.
        std::stable_sort (candidates.begin(), candidates.end(), [] (const auto& a, const auto& b) { return std::get<0> (a) < std::get<0> (b); });
        for (const auto& [id, name, v] : candidates)
        {
            if (result->getProperties().size() >= maxValues)
                break;
            result->setProperty (name, std::floor (v * 1000000.0 + 0.5) / 1000000.0);
        }
        return resultVar;
    }

    // Builds a new record from the known fields, so any others are dropped. Returns void for a bad
    // id, or for an empty name on a record that is not deleted. A valid id also proves that the
    // var holds a DynamicObject, which the code below relies on.
    juce::var normalise (const juce::var& record)
    {
        if (! record.isObject() || ! isValidId (record.getProperty ("id", {}).toString()))
            return {};
        auto* object = new juce::DynamicObject();
        juce::var result (object);
        object->setProperty ("id", record.getProperty ("id", {}).toString());
        copySyncFields (record, *object);

        const auto deleted = number (record, "deleted");
        // A deleted record keeps its id, sync fields and times but no name or values. A "deleted"
        // of 0 or less is ignored and the record is read as a live one.
        if (deleted > 0.0)
        {
            object->setProperty ("deleted", wholeOrDouble (deleted));
            object->setProperty ("updated", wholeOrDouble (std::max (number (record, "updated"), 0.0)));
            bool told = false;
            // Without a remote, told is true whatever the record says. With one, a missing told
            // counts as false.
            if (! object->hasProperty ("remote"))
                told = true;
            else if (record.getDynamicObject()->hasProperty ("told"))
                told = static_cast<bool> (record.getProperty ("told", {}));
            object->setProperty ("told", told);
            return result;
        }

        const auto name = cleanName (record.getProperty ("name", {}).toString());
        if (name.isEmpty())
            return {};
        object->setProperty ("name", name);
        object->setProperty ("values", cleanValues (record.getProperty ("values", {})));
        object->setProperty ("created", wholeOrDouble (std::max (number (record, "created"), 0.0)));
        object->setProperty ("updated", wholeOrDouble (std::max (number (record, "updated"), 0.0)));
        const auto* given = record.getDynamicObject();
        // A record that does not say whether it is dirty counts as dirty.
        object->setProperty ("dirty", given->hasProperty ("dirty") ? static_cast<bool> (given->getProperty ("dirty")) : true);
        object->setProperty ("rev", StoredJson::revision (record.getProperty ("rev", {}), true));
        return result;
    }

    File load (const juce::String& pluginId)
    {
        // The caller must hold the plug-in's lock. The File is a copy, but its records are the
        // same objects the cache holds, so clone one before changing it.
        return *parsedFile (pluginId, true);
    }

    juce::String store (const juce::String& pluginId, File& file)
    {
        // Nothing was read from such a file, so writing would replace its content with just the
        // new records.
        if (file.tooBig)
            return "The presets file of this plugin is damaged (too big): it was left as it is";

        const auto time = now();
        // Runs backwards because remove shifts the records behind it. A deleted record goes once
        // it is told and more than toldTombstoneLifeMs old; one that is not told stays, however
        // old.
        for (int i = file.presets.size(); --i >= 0;)
        {
            const auto& record = file.presets.getReference (i);
            const auto* object = record.getDynamicObject();
            if (object == nullptr || ! object->hasProperty ("deleted"))
                continue;
            const bool told = object->hasProperty ("told") ? static_cast<bool> (object->getProperty ("told")) : true;
            if (told && time - toldTombstoneLifeMs > number (record, "deleted"))
                file.presets.remove (i);
        }

        auto* top = new juce::DynamicObject();
        juce::var topVar (top);
        top->setProperty ("v", 1);
        top->setProperty ("plugin", pluginId);
        // A copy, so the carried elements do not end up in file.presets. They follow the usable
        // records, so on the next read the record in use still comes before a carried one with the
        // same id.
        auto records = file.presets;
        records.addArray (file.carried);
        top->setProperty ("presets", juce::var (records));
        const auto text = StoredJson::oneLine (topVar);
        // Checked in UTF-8 bytes before the disk is touched. A larger file would be refused as too
        // big on the next read.
        if ((int64_t) text.getNumBytesAsUTF8() > maxFileBytes)
            return "This plugin has too many presets saved on this computer: delete some first";

        const auto target = fileFor (pluginId);
        const auto folder = target.getParentDirectory();
        if (! folder.isDirectory())
            FileUtil::createPrivateFolderPath (folder);
        FileUtil::makeFolderPrivate (folder);
        // A damaged file was read as having no presets, so its bytes are moved away before the new
        // file takes its place. If that fails, nothing is written.
        if (file.damaged && ! StoredJson::moveAside (target, pluginId, {}))
            return "could not write the presets file";
        if (! StoredJson::writeThrough (target, folder.getChildFile (pluginId + ".tmp"), text))
            return "could not write the presets file";
        // Cleared before the File is copied into the cache below, so the kept copy does not carry
        // the old flag.
        file.damaged = false;
        // The next read of these bytes takes the records as they are here (carried ones are left to a
        // fresh read).
        if (file.carried.isEmpty())
            parsedPresets.keep (target, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), std::make_shared<File> (file));
        return {};
    }

    juce::String change (const juce::String& pluginId, const std::function<juce::String (juce::Array<juce::var>&)>& step,
                         bool* changed)
    {
        if (! isValidPluginId (pluginId))
            return "no such plugin";
        FileLock lock;
        // Held until return, so no other change can come between the load and the write.
        if (! FileLock::acquire (lock, lockFor (pluginId), changeWaitMs))
            return busyText;
        auto file = load (pluginId);
        // A shallow copy that shares its records with file.presets. If a step edited a record in
        // place, both arrays would show the edit, the comparison would find no difference and
        // nothing would be written.
        const auto before = file.presets;
        if (auto error = step (file.presets); error.isNotEmpty())
            return error;
        if (StoredJson::sameRecords (before, file.presets))
            return {};
        // Set before the write and never reset to false: the caller initialises it, and the
        // returned text tells whether the write worked.
        if (changed != nullptr)
            *changed = true;
        return store (pluginId, file);
    }

    // Puts a new, smaller record in the slot; index must be in range. The slot is set last because
    // old refers to it until then.
    void markDeleted (juce::Array<juce::var>& records, int index, bool told)
    {
        const auto& old = records.getReference (index);
        auto* object = new juce::DynamicObject();
        juce::var record (object);
        object->setProperty ("id", old["id"].toString());
        copySyncFields (old, *object);
        object->removeProperty ("idem");
        const auto time = (juce::int64) now();
        object->setProperty ("deleted", time);
        object->setProperty ("updated", time);
        // A record without a remote is told from the start, so store() can drop it once its time
        // is over.
        object->setProperty ("told", told || ! object->hasProperty ("remote"));
        records.set (index, record);
    }

    juce::String newId()
    {
        const auto bits = juce::Random::getSystemRandom().nextInt64();
        // Padding keeps small numbers valid: 255 gives ff, which becomes u00000000000000ff.
        return "u" + juce::String::toHexString (bits).paddedLeft ('0', 16).substring (0, 16);
    }

    // An empty presetId makes a new preset and receives its id; otherwise the preset with that id
    // is overwritten.
    juce::String save (const juce::String& pluginId, juce::String& presetId, const juce::String& name, const juce::var& values)
    {
        if (! isValidPluginId (pluginId))
            return "This plugin has no marketplace id yet, so its presets cannot be saved";
        if (presetId.isNotEmpty() && ! isValidId (presetId))
            return "no such preset";
        const auto cleaned = cleanName (name);
        if (cleaned.isEmpty())
            return "A preset needs a name";

        juce::String madeId;
        const auto error = change (pluginId, [&] (juce::Array<juce::var>& records) -> juce::String
        {
            const auto time = now();
            if (presetId.isNotEmpty())
            {
                const auto index = indexOfId (records, presetId);
                if (index < 0 || ! isLive (records.getReference (index)))
                    return "That preset was deleted";
                auto record = records.getReference (index).clone();
                auto* object = record.getDynamicObject();
                object->setProperty ("name", cleaned);
                object->setProperty ("values", cleanValues (values));
                // Goes up even when the clock went back: with 5000 stored and a clock at 4000, the
                // result is 5001. As it differs after each save, the file is written even if name
                // and values are the same.
                object->setProperty ("updated", wholeOrDouble (std::max (number (record, "updated") + 1.0, (double) time)));
                object->setProperty ("dirty", true);
                object->setProperty ("rev", StoredJson::revision (juce::var (number (record, "rev") + 1.0), true));
                records.set (index, record);
                return {};
            }

            int live = 0;
            for (const auto& record : records)
                live += isLive (record) ? 1 : 0;
            // Two limits: deleted records do not count towards maxLive, but they do take up room
            // towards maxRecords.
            if (live >= maxLive)
                return "you have " + juce::String (maxLive) + " presets for this plugin: delete one first";
            if (records.size() >= maxRecords)
                return "This plugin has too many presets saved on this computer: delete some first";

            madeId = newId();
            auto* object = new juce::DynamicObject();
            juce::var record (object);
            object->setProperty ("id", madeId);
            object->setProperty ("name", cleaned);
            object->setProperty ("values", cleanValues (values));
            object->setProperty ("created", (juce::int64) time);
            object->setProperty ("updated", (juce::int64) time);
            object->setProperty ("dirty", true);
            object->setProperty ("rev", 1);
            object->setProperty ("idem", madeId);
            // Normalised here, so the record has the same form in memory and in the cache as after
            // a fresh read.
            records.add (normalise (record));
            return {};
        });
        // The id is handed out only after the file was written; after a failure the caller's
        // presetId is still empty.
        if (error.isEmpty() && madeId.isNotEmpty())
            presetId = madeId;
        return error;
    }

    juce::String rename (const juce::String& pluginId, const juce::String& presetId, const juce::String& name)
    {
        const auto cleaned = cleanName (name);
        if (cleaned.isEmpty())
            return "A preset needs a name";
        if (! isValidId (presetId))
            return "no such preset";
        return change (pluginId, [&] (juce::Array<juce::var>& records) -> juce::String
        {
            const auto index = indexOfId (records, presetId);
            if (index < 0 || ! isLive (records.getReference (index)))
                return "That preset was deleted";
            auto record = records.getReference (index).clone();
            // The same name leaves the array untouched, so change() writes nothing and updated,
            // dirty and rev stay as they are.
            if (record["name"].toString() == cleaned)
                return {};
            auto* object = record.getDynamicObject();
            object->setProperty ("name", cleaned);
            object->setProperty ("updated", wholeOrDouble (std::max (number (record, "updated") + 1.0, (double) now())));
            object->setProperty ("dirty", true);
            object->setProperty ("rev", StoredJson::revision (juce::var (number (record, "rev") + 1.0), true));
            records.set (index, record);
            return {};
        });
    }

    juce::String remove (const juce::String& pluginId, const juce::String& presetId)
    {
        if (! isValidId (presetId))
            return "no such preset";
        return change (pluginId, [&] (juce::Array<juce::var>& records) -> juce::String
        {
            const auto index = indexOfId (records, presetId);
            // A preset that is unknown or already deleted counts as success and causes no write.
            if (index >= 0 && isLive (records.getReference (index)))
                markDeleted (records, index, false);
            return {};
        });
    }

    juce::var get (const juce::String& pluginId, const juce::String& presetId)
    {
        if (! isValidPluginId (pluginId) || ! isValidId (presetId))
            return {};
        const auto file = loadForRead (pluginId);
        for (const auto& record : file->presets)
            if (record["id"].toString() == presetId && isLive (record))
                return record.clone();
        return {};
    }

    juce::Array<juce::var> records (const juce::String& pluginId)
    {
        // Deleted records are included. Unlike get and list, this hands out the shared record
        // objects themselves, so callers must clone one before changing it.
        return isValidPluginId (pluginId) ? loadForRead (pluginId)->presets : juce::Array<juce::var>();
    }

    juce::var list (const juce::String& pluginId)
    {
        juce::Array<juce::var> live;
        if (isValidPluginId (pluginId))
        {
            const auto file = loadForRead (pluginId);
            for (const auto& record : file->presets)
                if (isLive (record))
                    live.add (record.clone());
        }
        static const juce::Identifier nameKey ("name"), createdKey ("created");
        std::stable_sort (live.begin(), live.end(), [] (const juce::var& a, const juce::var& b)
        {
            // Natural order without regard to case, so "Preset 2" comes before "Preset 10". Equal
            // names are ordered by creation time.
            const auto order = a[nameKey].toString().compareNatural (b[nameKey].toString(), false);
            if (order != 0)
                return order < 0;
            return StoredJson::number (a[createdKey]) < StoredJson::number (b[createdKey]);
        });
        return juce::var (live);
    }

    int64_t folderStamp()
    {
        // One read of the folder with each entry's record: the tick asks for this every few frames.
        const auto folder = Account::folder().getChildFile ("Presets");
        std::vector<FolderEntry> entries;
        if (! Platform::readFolder (folder.getFullPathName().toRawUTF8(), entries))
            return 0;
        // The folder's own stamp is the starting value, and each .json file is mixed in with a
        // factor of 31. A name that is just ".json" is skipped, as are subfolders and the .tmp
        // files of a write.
        auto h = (uint64_t) FileUtil::writeStamp (folder);
        for (const auto& entry : entries)
            if (! entry.stat.folder && entry.name.size() > 5 && entry.name.compare (entry.name.size() - 5, 5, ".json") == 0)
                h = h * 31u + (uint64_t) FileUtil::writeStampOf (entry.stat);
        // Cut to 52 bits, so the stamp is never negative and fits a double exactly.
        return (int64_t) (h & ((uint64_t (1) << 52) - 1));
    }
}
