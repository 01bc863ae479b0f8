/*
 * Keeps the resident account's racks in one JSON file and hands out checked copies of them. A read
 * runs from the bytes through parseRacks to normalise, which rebuilds a record from the keys that
 * pass its checks; the parsed File is kept and shared while the bytes stay the same. A change
 * holds the lock from load to store, because a write by another process in between would otherwise
 * be overwritten. Elements that the checks turn down travel in the carried arrays, so that store
 * can put them back. Records are shared between File copies, so an edit is made on a clone that
 * then replaces the record.
 */
#include "Stores/RackStore.h"

#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/JsonFiles.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Manifest.h"
#include "Stores/StoredJson.h"

#include <algorithm>
#include <cmath>

// A plain scan in array order, so the first of two records with the same id wins. A record without
// the property reads as empty text.
int indexOfId (const juce::Array<juce::var>& records, const juce::String& id)
{
    for (int i = 0; i < records.size(); ++i)
        if (records.getReference (i).getProperty ("id", {}).toString() == id)
            return i;
    return -1;
}

namespace
{
    /** The record keys, made once (each juce::Identifier made from text takes the pool's lock). */
    struct Keys
    {
        const juce::Identifier id { "id" }, kind { "kind" }, name { "name" }, created { "created" }, updated { "updated" },
            slots { "slots" }, remote { "remote" }, account { "account" }, base { "base" }, dirty { "dirty" },
            rev { "rev" }, idem { "idem" }, plugin { "plugin" }, release { "release" }, bypass { "bypass" },
            values { "values" };
    };
    const Keys keys;

    /** True when every character of the text is in the ASCII alphabet. */
    bool allOf (const juce::String& text, const char* alphabet)
    {
        // One table lookup per character, whatever the size of the alphabet. Empty text passes, so
        // the callers check the length themselves.
        bool allowed[128] = {};
        for (auto* c = alphabet; *c != 0; ++c)
            allowed[(unsigned char) *c] = true;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            // The range test has to come first: it keeps the index inside the table's 128 entries.
            if (c >= 128 || ! allowed[c])
                return false;
        }
        return true;
    }

    using RackStore::isRemoteId;

    // Only the length is checked, as the key is compared as a whole and its characters carry no
    // rule here.
    bool isAccountKey (const juce::String& text)
    {
        return text.isNotEmpty() && text.length() <= RackStore::maxAccountKeyLength;
    }

    // Both forms made here fit the range: a rack's own id from newId has 17 characters, and
    // freshIdem adds 9 to an id, which gives 26.
    bool isIdem (const juce::String& text)
    {
        return text.length() >= 8 && text.length() <= 64
            && allOf (text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
    }

    // Whole numbers become int64, so 1700000000000.0 is stored as an integer, while 1.5 stays a
    // double. The limit lies just below 2^53, up to which a double holds each whole number
    // exactly.
    juce::var timeNumber (const juce::var& value)
    {
        const auto n = StoredJson::number (value);
        return n == std::floor (n) && std::abs (n) < 9.0e15 ? juce::var ((juce::int64) n) : juce::var (n);
    }

    // A negative base becomes 0, the same floor that baseOf puts under the service's time, so the
    // two can be compared.
    juce::var baseNumber (const juce::var& value)
    {
        return timeNumber (juce::var (std::max (0.0, StoredJson::number (value))));
    }

    // Builds a new object with just the three keys. Void means the element names no usable server
    // rack, and parseRacks then carries it instead of dropping it.
    juce::var tombstone (const juce::var& element)
    {
        const auto remote = element.getProperty ("remote", {}).toString();
        const auto account = element.getProperty ("account", {}).toString();
        if (! isRemoteId (remote) || ! isAccountKey (account))
            return {};
        auto* object = new juce::DynamicObject();
        object->setProperty ("remote", remote);
        object->setProperty ("account", account);
        object->setProperty ("base", baseNumber (element.getProperty ("base", {})));
        return juce::var (object);
    }

    using RackStore::newId;

    int64_t now() { return juce::Time::currentTimeMillis(); }
}

namespace
{
    /** Reads racks.json into bytes; false when there is nothing to parse (no file, or an unreadable
        one: file is then marked damaged). */
    bool readRacksFile (juce::MemoryBlock& bytes, RackStore::File& file)
    {
        const auto path = RackStore::racksFile();
        // exists() follows links, so a link whose target is gone would pass for a missing file.
        // The second test sends it on to the read, where a failure marks the file damaged.
        if (! path.exists() && ! FileUtil::isLink (path))
            return false;
        if (! JsonFiles::readFile (path, JsonFiles::maxRecordBytes, bytes))
        {
            file.damaged = true;
            return false;
        }
        return true;
    }

    void parseRacks (const juce::MemoryBlock& bytes, RackStore::File& file)
    {
        juce::var parsed;
        // A file of the wrong shape leaves all arrays empty and sets the mark that makes store
        // move the old file aside before it writes.
        if (! OutsideJson::parse (bytes, parsed) || ! parsed.isObject() || ! parsed.getProperty ("racks", {}).isArray())
        {
            file.damaged = true;
            return;
        }

        for (const auto& element : *parsed.getProperty ("racks", {}).getArray())
        {
            // Once the cap is reached, the rest is carried without being checked: 203 usable racks
            // give 200 in racks and 3 in carriedRacks.
            auto rack = file.racks.size() < RackStore::maxRacksRead ? RackStore::normalise (element) : juce::var();
            if (rack.isVoid())
                file.carriedRacks.add (element);
            else
                file.racks.add (rack);
        }
        // Unlike racks, this key may be missing without the file counting as damaged, since store
        // leaves it out when there is nothing to list.
        if (const auto* gone = parsed.getProperty ("gone", {}).getArray())
        {
            for (const auto& element : *gone)
            {
                auto entry = file.gone.size() < RackStore::maxTombstonesRead ? tombstone (element) : juce::var();
                if (entry.isVoid())
                    file.carriedGone.add (element);
                else
                    file.gone.add (entry);
            }
        }
    }

    // Looked up by path and bytes together, so neither another account's folder nor a write by
    // another process can be answered with old records.
    StoredJson::ParsedCache<RackStore::File> parsedRacks (2);

    /** The file for a read, shared with other reads while racks.json holds the same bytes; the
        caller takes copies of what it hands out. */
    std::shared_ptr<const RackStore::File> loadForRead()
    {
        auto file = std::make_shared<RackStore::File>();
        juce::MemoryBlock bytes;
        // No file gives an empty File, and an unreadable one an empty File marked damaged. Neither
        // reaches the cache.
        if (! readRacksFile (bytes, *file))
            return file;
        const auto path = RackStore::racksFile();
        // The bytes are read on each call; a hit only saves the parsing and checking.
        if (auto kept = parsedRacks.find (path, bytes))
            return kept;
        parseRacks (bytes, *file);
        // A damaged result is not kept, so the next read judges the file again.
        if (! file->damaged)
            parsedRacks.keep (path, bytes, file);
        return file;
    }
}

namespace RackStore
{
    juce::File racksFile() { return Account::folder().getChildFile ("racks.json"); }
    juce::File lockFile() { return Account::locksFolder().getChildFile ("racks.lock"); }

    bool isRemoteId (const juce::String& text)
    {
        return text.length() >= 6 && text.length() <= 40 && allOf (text, "abcdefghijklmnopqrstuvwxyz0123456789");
    }

    juce::String newId()
    {
        // The hex text drops leading zeros, so it is padded to 16 digits: the bits 0x1f give
        // r000000000000001f, 17 characters that pass isValidId. Nothing here compares the id with
        // those already stored.
        const auto bits = static_cast<uint64_t> (juce::Random::getSystemRandom().nextInt64());
        return "r" + juce::String::toHexString ((juce::int64) bits).paddedLeft ('0', 16);
    }

    // The lengths include the leading r, so at least eight characters follow it.
    bool isValidId (const juce::String& text)
    {
        return text.length() >= 9 && text.length() <= 40 && text.startsWithChar ('r')
            && allOf (text, "abcdefghijklmnopqrstuvwxyz0123456789-");
    }

    // Text that cleans down to nothing gets a fixed name, so a normalised rack is never without
    // one.
    juce::String cleanName (const juce::String& text)
    {
        const auto cleaned = cleanLine (text, maxNameLength);
        return cleaned.isEmpty() ? juce::String ("untitled rack") : cleaned;
    }

    juce::Array<juce::var> cleanSlots (const juce::var& slots)
    {
        juce::Array<juce::var> kept;
        const auto* array = slots.getArray();
        if (array == nullptr)
            return kept;

        for (const auto& element : *array)
        {
            // Counts the slots kept, not those read: an unusable slot takes no place. Slots after
            // the fourth kept one are dropped from the result.
            if (kept.size() >= maxSlots)
                break;
            // An element that is not an object ends the list instead of being skipped. From [slot,
            // 5, slot] only the first remains, and normalise then refuses the rack for having
            // fewer than two.
            if (! element.isObject())
                break;

            // A malformed plugin id or release is blanked on its own, so the slot can still be
            // kept for the sake of the other one.
            auto plugin = element.getProperty (keys.plugin, {}).toString();
            if (! (plugin.length() >= 4 && plugin.length() <= 40
                   && allOf (plugin, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-")))
                plugin = {};
            auto release = element.getProperty (keys.release, {}).toString();
            if (! (release.length() == 64 && allOf (release, "0123456789abcdef")))
                release = {};

            auto* slot = new juce::DynamicObject();
            juce::var slotVar (slot);
            slot->setProperty (keys.plugin, plugin);
            slot->setProperty (keys.release, release);
            slot->setProperty (keys.name, cleanLine (element.getProperty (keys.name, {}).toString(), maxSlotNameLength));
            slot->setProperty (keys.bypass, static_cast<bool> (element.getProperty (keys.bypass, false)));

            auto* values = new juce::DynamicObject();
            slot->setProperty (keys.values, juce::var (values));
            // The values object is already in the slot at this point, so a slot without usable
            // values still has an empty one.
            if (auto* given = element.getProperty (keys.values, {}).getDynamicObject())
            {
                // (number, name, value) of the keys that are 1 to 6 digits, in number order.
                struct Entry { int number; juce::Identifier name; const juce::var* value; };
                std::vector<Entry> entries;
                for (const auto& property : given->getProperties())
                {
                    const auto key = property.name.toString();
                    // Six digits at most keep the number far inside the int range. The pointer to
                    // the value holds because given is not changed while the entries are in use.
                    if (key.isNotEmpty() && key.length() <= 6 && allOf (key, "0123456789"))
                        entries.push_back ({ key.getIntValue(), property.name, &property.value });
                }
                std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b)
                {
                    // Keys such as 7 and 007 have the same number, so their text decides. Without
                    // that the order of equal numbers would be open, and the same content could
                    // give different texts in contentKey.
                    return a.number != b.number ? a.number < b.number : a.name.toString() < b.name.toString();
                });
                for (const auto& entry : entries)
                {
                    // As the entries are sorted, the cap keeps the 16 lowest numbers.
                    if (values->getProperties().size() >= maxValues)
                        break;
                    const auto& value = *entry.value;
                    double v = 0.0;
                    // Clamped to 0 to 1 and rounded to six decimals: 0.12345678 becomes 0.123457
                    // and 1.7 becomes 1. Text, booleans and numbers that are not finite stay at 0.
                    if ((value.isDouble() || value.isInt() || value.isInt64()) && std::isfinite ((double) value))
                        v = std::round (std::clamp ((double) value, 0.0, 1.0) * 1000000.0) / 1000000.0;
                    values->setProperty (entry.name, v);
                }
            }

            // With neither a plugin nor a release nothing says what the slot holds, so it is left
            // out.
            if (plugin.isNotEmpty() || release.isNotEmpty())
                kept.add (slotVar);
        }
        return kept;
    }

    // Void sends a record read from the file to the carried array and makes save answer an error.
    // Keys that are not copied below are lost from the result.
    juce::var normalise (const juce::var& record)
    {
        if (! record.isObject())
            return {};
        const auto id = record.getProperty (keys.id, {}).toString();
        if (! isValidId (id))
            return {};
        const auto kind = record.getProperty (keys.kind, {}).toString();
        if (kind != "effect" && kind != "synth")
            return {};

        auto slots = cleanSlots (record.getProperty (keys.slots, {}));
        // Counted after the cleaning, so a rack listed with three slots of which two are unusable
        // is refused.
        if (slots.size() < 2)
            return {};

        auto* object = new juce::DynamicObject();
        juce::var result (object);
        object->setProperty (keys.id, id);
        object->setProperty (keys.kind, kind);
        object->setProperty (keys.name, cleanName (record.getProperty (keys.name, {}).toString()));
        object->setProperty (keys.created, timeNumber (record.getProperty (keys.created, {})));
        object->setProperty (keys.updated, timeNumber (record.getProperty (keys.updated, {})));
        object->setProperty (keys.slots, juce::var (slots));

        const auto remote = record.getProperty (keys.remote, {}).toString();
        const auto account = record.getProperty (keys.account, {}).toString();
        // The link is taken whole or not at all: with one half malformed the rack counts as local
        // only, and base goes too.
        if (isRemoteId (remote) && isAccountKey (account))
        {
            object->setProperty (keys.remote, remote);
            object->setProperty (keys.account, account);
            object->setProperty (keys.base, baseNumber (record.getProperty (keys.base, {})));
        }
        const auto* given = record.getDynamicObject();
        // A record that does not say counts as changed, so it is sent to the service and not taken
        // for synced.
        object->setProperty (keys.dirty, given->hasProperty (keys.dirty) ? static_cast<bool> (given->getProperty (keys.dirty)) : true);
        object->setProperty (keys.rev, StoredJson::revision (record.getProperty (keys.rev, {})));
        const auto idem = record.getProperty (keys.idem, {}).toString();
        // A malformed idem is left out without refusing the rack; pendingOf then falls back on the
        // local id.
        if (isIdem (idem))
            object->setProperty (keys.idem, idem);
        return result;
    }

    File load()
    {
        // Copies the arrays, but the records in them are still the objects of the kept File. Clone
        // a record before editing it, or later reads of the same bytes would see the edit.
        return *loadForRead();
    }

    bool store (const File& file)
    {
        auto* object = new juce::DynamicObject();
        juce::var top (object);
        object->setProperty ("v", 1);
        // The carried records go after the usable ones, so when a rack is removed, a rack carried
        // only for the cap can take its place on the next read.
        auto racks = file.racks;
        racks.addArray (file.carriedRacks);
        object->setProperty ("racks", juce::var (racks));
        auto gone = file.gone;
        gone.addArray (file.carriedGone);
        if (! gone.isEmpty())
            object->setProperty ("gone", juce::var (gone));

        const auto target = racksFile();
        // The folder has to be there before the file can be moved aside or the temporary file
        // written.
        if (! FileUtil::createPrivateFolderPath (target.getParentDirectory()))
            return false;
        // When the damaged file cannot be moved, nothing is written, so its bytes are not lost
        // under the new ones.
        if (file.damaged && ! StoredJson::moveAside (target, "racks", ".json"))
            return false;
        const auto text = StoredJson::oneLine (top);
        if (! StoredJson::writeThrough (target, target.getSiblingFile ("racks.tmp"), text))
            return false;
        // The next read of these bytes takes the records as they are here, without parsing them
        // again; records carried are left to a fresh read, which may take them in.
        if (file.carriedRacks.isEmpty() && file.carriedGone.isEmpty())
        {
            // The kept File shares its records with the caller's, so they must not be edited after
            // this. The mark is cleared because the file now holds good text.
            auto kept = std::make_shared<File> (file);
            kept->damaged = false;
            parsedRacks.keep (target, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), std::move (kept));
        }
        return true;
    }

    bool change (const std::function<void (File&)>& step)
    {
        FileLock lock;
        if (! FileLock::acquire (lock, lockFile(), changeWaitMs))
            return false;
        auto file = load();
        // These copies share their records with file, so the step has to replace a record instead
        // of editing it in place. An edit in place would show on both sides and the change would
        // not be written.
        const auto racks = file.racks;
        const auto gone = file.gone;
        step (file);
        if (StoredJson::sameRecords (racks, file.racks) && StoredJson::sameRecords (gone, file.gone))
            return false;
        return store (file);
    }

    juce::var get (const juce::String& id)
    {
        if (! isValidId (id))
            return {};
        std::shared_ptr<const File> file;
        {
            FileLock lock;
            // The read goes ahead even when the lock is not had in time. Writers replace the file
            // by a move, so such a read still meets a whole file, at worst the one before.
            juce::ignoreUnused (FileLock::acquire (lock, lockFile(), readWaitMs));
            file = loadForRead();
        }
        const auto index = indexOfId (file->racks, id);
        // The caller gets its own copy, as the record found belongs to the shared File.
        return index < 0 ? juce::var() : file->racks.getReference (index).clone();
    }

    juce::var listOfKind (const juce::String& kind)
    {
        std::shared_ptr<const File> file;
        {
            FileLock lock;
            juce::ignoreUnused (FileLock::acquire (lock, lockFile(), readWaitMs));
            file = loadForRead();
        }
        juce::Array<juce::var> found;
        for (const auto& rack : file->racks)
            if (rack.getProperty (keys.kind, {}).toString() == kind)
                found.add (rack.clone());
        // Racks with the same updated time keep their file order.
        std::stable_sort (found.begin(), found.end(), [] (const juce::var& a, const juce::var& b)
        {
            return StoredJson::number (a.getProperty (keys.updated, {})) > StoredJson::number (b.getProperty (keys.updated, {}));
        });
        return juce::var (found);
    }

    juce::String save (const juce::var& record, juce::String& id)
    {
        if (! record.isObject())
            return "nothing to save";

        FileLock lock;
        if (! FileLock::acquire (lock, lockFile(), changeWaitMs))
            return busyText;
        auto file = load();
        const auto time = now();

        // An id that is given but malformed is an error and does not turn into a new rack.
        if (id.isNotEmpty() && ! isValidId (id))
            return "no such rack";
        const auto index = id.isEmpty() ? -1 : indexOfId (file.racks, id);
        const bool isNew = id.isEmpty();
        juce::String rackId = id;
        if (isNew)
        {
            // Counts racks of both kinds, and only a new one is refused. Racks from the service
            // come in up to maxRacksRead, so the file can hold more than this, and saving over an
            // existing one still works.
            if (file.racks.size() >= maxSavedHere)
                return "you have " + juce::String (maxSavedHere) + " saved racks: delete one first";
            rackId = newId();
        }
        else if (index < 0)
        {
            return "That rack was deleted";
        }

        auto built = record.clone();
        auto* object = built.getDynamicObject();
        // The sync state comes from the stored rack alone; whatever the caller's record says about
        // it is thrown away.
        for (const auto* key : { "remote", "account", "base", "idem", "dirty", "rev" })
            object->removeProperty (key);
        object->setProperty ("id", rackId);
        object->setProperty ("updated", (juce::int64) time);
        if (isNew)
        {
            object->setProperty ("created", (juce::int64) time);
            // The first create goes out under the rack's own id, so sending it again repeats the
            // same idem.
            object->setProperty ("idem", rackId);
            object->setProperty ("rev", 1);
        }
        else
        {
            const auto& stored = file.racks.getReference (index);
            const auto* storedObject = stored.getDynamicObject();
            object->setProperty ("created", storedObject->hasProperty ("created") ? stored["created"] : juce::var ((juce::int64) time));
            for (const auto* key : { "remote", "account", "base" })
                if (storedObject->hasProperty (key))
                    object->setProperty (key, stored[key]);
            object->setProperty ("idem", storedObject->hasProperty ("idem") ? stored["idem"] : juce::var (rackId));
            // A higher rev tells the answer to an earlier request that the rack has changed since.
            // If rev 3 was sent and this save makes it 4, the answer for 3 leaves the rack dirty.
            object->setProperty ("rev", (juce::int64) StoredJson::number (stored["rev"]) + 1);
        }
        object->setProperty ("dirty", true);

        // Checked by the same rules as a read, so what is saved here is not carried as unusable
        // the next time.
        auto rack = normalise (built);
        if (rack.isVoid())
            return "A rack needs at least two plugins";
        // Measured in UTF-8 bytes on the cleaned record, so keys that normalise dropped do not
        // count.
        if (StoredJson::oneLine (rack).getNumBytesAsUTF8() > (size_t) maxRackBytes)
            return "This rack is too big to save";

        if (isNew)
            file.racks.add (rack);
        else
            file.racks.set (index, rack);
        if (! store (file))
            return writeFailedText;
        // Handed back only after the write, so a new rack that failed to save leaves the caller's
        // id empty.
        id = rackId;
        return {};
    }

    juce::String rename (const juce::String& id, const juce::String& name)
    {
        FileLock lock;
        if (! FileLock::acquire (lock, lockFile(), changeWaitMs))
            return busyText;
        auto file = load();
        const auto index = indexOfId (file.racks, id);
        if (index < 0)
            return "That rack was deleted";
        // The loaded record may be shared with the kept File, so the new name goes on a copy.
        auto rack = file.racks.getReference (index).clone();
        auto* object = rack.getDynamicObject();
        object->setProperty ("name", cleanName (name));
        object->setProperty ("updated", (juce::int64) now());
        object->setProperty ("dirty", true);
        // Raised as in save, so that a request already under way does not mark the new name as
        // sent.
        object->setProperty ("rev", StoredJson::revision (juce::var ((juce::int64) StoredJson::number (rack["rev"]) + 1)));
        file.racks.set (index, rack);
        return store (file) ? juce::String() : juce::String (writeFailedText);
    }

    juce::String remove (const juce::String& id)
    {
        FileLock lock;
        if (! FileLock::acquire (lock, lockFile(), changeWaitMs))
            return busyText;
        auto file = load();
        const auto index = indexOfId (file.racks, id);
        // A rack that is already gone counts as removed, not as an error.
        if (index < 0)
            return {};
        const auto& rack = file.racks.getReference (index);
        // Always a tombstone, also beyond the 200: without it the service's list would bring the rack back.
        if (rack["remote"].toString().isNotEmpty())
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("remote", rack["remote"]);
            entry->setProperty ("account", rack["account"]);
            entry->setProperty ("base", rack.getDynamicObject()->hasProperty ("base") ? rack["base"] : juce::var (0));
            file.gone.add (juce::var (entry));
        }
        // Comes after the tombstone is built, because rack refers into this array and is not valid
        // once the element is removed.
        file.racks.remove (index);
        return store (file) ? juce::String() : juce::String (writeFailedText);
    }

    int64_t fileStamp()
    {
        return FileUtil::writeStamp (racksFile());
    }
}
