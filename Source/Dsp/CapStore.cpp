/*
 * Keeps two kinds of data on disk: small per-plug-in settings as JSON in the resident account's
 * folder, and decoded audio in files named by a hash of their contents. A settings change goes
 * first into a cached entry and its pending list; a timer, an account change, the last container
 * closing or process exit then merges the list into the file under a lock file. The cache is
 * guarded by one recursive mutex. Settings and audio share the same write path, a temporary file
 * that then replaces the target.
 */
#include "Dsp/CapStore.h"

#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Capabilities.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace CapStore
{
namespace
{
    constexpr int flushPeriodMs = 250;
    // An entry is written once it has gone this long without a change. With a check every 250 ms,
    // that is normally 1 to 1.25 seconds after the last one.
    constexpr double quietMs = 1000.0;
    constexpr int readLockWaitMs = 2000;
    constexpr int writeLockWaitMs = 4000;
    constexpr const char* keptMagic = "AUDPCM02";

    using EntryKey = std::pair<juce::String, juce::String>;  // account folder path, plug-in id

    // Recursive because containerClosed holds it while calling flushAll, which locks it again.
    std::recursive_mutex& storeMutex()
    {
        static std::recursive_mutex mutex;
        return mutex;
    }

    // Holds loaded settings as well as unsaved ones. The folder in the key lets entries of a
    // former account keep their own files after a switch.
    std::map<EntryKey, Entry>& pendingWrites()
    {
        // An object made first starts JUCE's count of objects, which must outlive the cache's values.
        static std::map<EntryKey, Entry> cache = ((void) juce::var (new juce::DynamicObject()), std::map<EntryKey, Entry>());
        return cache;
    }

    // Made on the message thread on first need and deleted by the last container. Never deleted at
    // exit: a timer must not outlive the message loop's own objects.
    Flusher* flusher = nullptr;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    bool hasGlobalPrefix (const juce::String& key) { return key.startsWith ("global:"); }

    juce::var emptyObject() { return juce::var (new juce::DynamicObject()); }

    // A void value means removal, here and when the pending list is replayed.
    void applyChange (juce::var& values, const juce::String& key, const juce::var& value)
    {
        if (auto* object = values.getDynamicObject())
        {
            if (value.isVoid())
                object->removeProperty (key);
            else
                object->setProperty (key, value);
        }
    }

    /** The file's size (-1 when missing) and modification time in nanoseconds. */
    std::pair<juce::int64, juce::int64> fileStamp (const juce::File& file)
    {
        FileStat stat;
        // Anything but a regular file, such as a folder, counts as missing.
        if (! FileUtil::statPath (file, stat) || ! stat.regular)
            return { -1, 0 };
        return { (juce::int64) stat.size, (juce::int64) stat.lastWrite };
    }

    juce::int64 utf8Length (const juce::String& text) { return (juce::int64) text.getNumBytesAsUTF8(); }

    /** The entry of the plug-in for the resident account, re-read when its file changed on disk. */
    Entry& cachedEntry (const juce::String& pluginId)
    {
        const auto folder = Account::folder();
        auto& entry = pendingWrites()[{ folder.getFullPathName(), pluginId }];
        // A default File marks an entry that the map lookup has just created.
        if (entry.file == juce::File())
        {
            entry.values = emptyObject();
            entry.file = folder.getChildFile ("PluginStore").getChildFile (pluginId + ".json");
            entry.lockFile = folder.getChildFile ("Locks").getChildFile ("pluginstore-" + pluginId + ".lock");
        }

        const auto [size, time] = fileStamp (entry.file);
        // A missing file stamps as -1, so -2 matches no stamp and forces a read.
        if (entry.fileSize == -2 || size != entry.fileSize || time != entry.fileTime)
        {
            FileLock lock;
            (void) FileLock::acquire (lock, entry.lockFile, readLockWaitMs);  // read all the same without it
            entry.values = readSettingsFile (entry.file);
            // Stamped again after the read: the values above may predate a write that finished
            // while this call waited for the lock.
            std::tie (entry.fileSize, entry.fileTime) = fileStamp (entry.file);
            // Unsaved changes go back on top, so a reload doesn't lose them. If the file now says
            // 1 for a key and 2 is pending, the cache shows 2.
            for (const auto& [key, value] : entry.pending)
                applyChange (entry.values, key, value);
            // A negative count means unknown and is measured again just below.
            entry.jsonBytes = -1;
        }

        if (entry.jsonBytes < 0)
            entry.jsonBytes = utf8Length (toJson (entry.values));
        return entry;
    }

    bool tooLarge (const juce::File& file)
    {
        const auto size = fileStamp (file).first;
        return size > maxSettingsFileBytes;
    }

    /** Writes the entry's pending changes over the current file. The caller holds the CapStore mutex. */
    juce::String writeSettingsFile (Entry& entry)
    {
        // Nothing pending counts as success, without touching the lock or the file.
        if (entry.pending.empty())
            return {};

        FileLock lock;
        if (! FileLock::acquire (lock, entry.lockFile, writeLockWaitMs))
            return "the settings file is busy";
        // readSettingsFile gives an empty object for an oversized file, so going on would replace
        // its contents with the pending changes alone.
        if (tooLarge (entry.file))
            return "the settings file is too large to change";

        // Starts from the file and not from the cached values, to keep what another process saved
        // meanwhile. With a=1, b=5 on disk and a=2 pending, the result is a=2, b=5.
        auto fresh = readSettingsFile (entry.file);
        for (const auto& [key, value] : entry.pending)
            applyChange (fresh, key, value);

        auto* root = new juce::DynamicObject();
        root->setProperty ("v", 1);
        root->setProperty ("values", fresh);
        const auto text = toJson (juce::var (root));
        if (! writeAtomically (entry.file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
            return "could not save the setting";

        // Cleared only now that the file is in place; each earlier return leaves the changes
        // pending.
        entry.pending.clear();
        entry.values = fresh;
        entry.jsonBytes = -1;
        // Taking the new stamp keeps cachedEntry from treating this write as an outside change.
        std::tie (entry.fileSize, entry.fileTime) = fileStamp (entry.file);
        return {};
    }

    struct ExitFlush
    {
        ~ExitFlush() { flushAtExit(); }
    };

    /** Tells the store of resident-account changes; registered by the first container. */
    struct AccountWatch : Account::Listener
    {
        void accountWillChange (const juce::String&) override { flushAll(); }
        // The CapStore:: prefix is needed, since the bare name would find this member function
        // instead.
        void accountChanged (const juce::String&, const juce::String&, Account::Cause) override { CapStore::accountChanged(); }
    };

    AccountWatch accountWatch;
    int containers = 0;  // message thread

    void ensureExitFlush()
    {
        // Made after the mutex and the cache, so destroyed before them.
        static ExitFlush exitFlush = ((void) storeMutex(), (void) pendingWrites(), ExitFlush());
    }
}

//==============================================================================
juce::File settingsFile (const juce::String& pluginId)
{
    return Account::folder().getChildFile ("PluginStore").getChildFile (pluginId + ".json");
}

juce::String toJson (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}

// Measures a one-member object and takes off its two braces, leaving the bytes the member adds,
// without a separator.
juce::int64 memberBytes (const juce::String& key, const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty (key, value);
    return utf8Length (toJson (juce::var (object))) - 2;
}

// Finds the separator's size by measuring. If one member takes 8 bytes and two take 16, then 16 -
// 2 * 8 + 2 = 2; the final 2 makes up for the second pair of braces subtracted.
juce::int64 separatorBytes()
{
    static const juce::int64 bytes = []
    {
        auto* both = new juce::DynamicObject();
        both->setProperty ("a", 1);
        both->setProperty ("b", 1);
        auto* one = new juce::DynamicObject();
        one->setProperty ("a", 1);
        return utf8Length (toJson (juce::var (both))) - 2 * utf8Length (toJson (juce::var (one))) + 2;
    }();
    return bytes;
}

// The result is an object even when the file is missing, too large or has no values object, so
// callers can use getDynamicObject without a null check.
juce::var readSettingsFile (const juce::File& file)
{
    auto result = emptyObject();
    const auto size = fileStamp (file).first;
    if (size < 0 || size > maxSettingsFileBytes)
        return result;

    const auto parsed = OutsideJson::parse (file.loadFileAsString());
    const auto values = parsed.getProperty ("values", {});
    if (auto* object = values.getDynamicObject())
        for (const auto& member : object->getProperties())
        {
            const auto key = member.name.toString();
            // Other keys are dropped here, and so vanish from the file at its next write.
            if (Capabilities::isValidStorageKey (key) && hasGlobalPrefix (key))
                result.getDynamicObject()->setProperty (member.name, member.value);
        }
    return result;
}

bool writeAtomically (const juce::File& file, const void* bytes, size_t length)
{
    const auto parent = file.getParentDirectory();
    (void) parent.createDirectory();
    FileUtil::makeFolderPrivate (parent);

    juce::uint32 random = 0;
    Crypto::randomBytes (&random, sizeof random);
    // Placed beside the target so the replacement stays within one folder; the random suffix keeps
    // two writers from sharing a temporary file.
    const auto temp = parent.getChildFile (file.getFileName() + ".tmp" + juce::String::toHexString ((juce::int64) random));

    bool written = false;
    {
        // The inner block closes the stream before the file is moved or deleted, which Windows can
        // refuse while it is open.
        juce::FileOutputStream out (temp, 16384);
        if (out.openedOk())
        {
            written = out.write (bytes, length);
            // The write may only have filled the buffer, so an error such as a full disk can first
            // show up after this flush.
            out.flush();
            written = written && out.getStatus().wasOk();
        }
    }
    if (! written)
    {
        (void) temp.deleteFile();
        return false;
    }

    FileUtil::makeFilePrivate (temp);
    if (! FileUtil::replaceFile (temp, file))
    {
        (void) temp.deleteFile();
        return false;
    }
    return true;
}

// Includes changes not yet saved. Returns a clone because copies of a var share one object, and a
// caller's edits would otherwise reach the cache outside the mutex.
juce::var globalSettings (const juce::String& pluginId)
{
    if (! isValidPluginId (pluginId))
        return emptyObject();
    std::lock_guard<std::recursive_mutex> lock (storeMutex());
    ensureExitFlush();
    return cachedEntry (pluginId).values.clone();
}

// Returns an empty string on success, otherwise a message. When the write is left to the timer,
// success means only that the change was accepted into the cache.
juce::String setGlobalSetting (const juce::String& pluginId, const juce::String& key, const juce::var& value,
                               int quotaBytes)
{
    if (! isValidPluginId (pluginId))
        return "plugin-wide settings need a plugin from the marketplace";
    if (! Capabilities::isValidStorageKey (key) || ! hasGlobalPrefix (key))
        return "bad key";

    std::lock_guard<std::recursive_mutex> lock (storeMutex());
    ensureExitFlush();
    if (tooLarge (settingsFile (pluginId)))
        return "the settings file is too large to change";

    auto& entry = cachedEntry (pluginId);
    auto* object = entry.values.getDynamicObject();
    const int count = object->getProperties().size();
    const bool had = object->hasProperty (key);
    auto size = entry.jsonBytes;
    // Works out the new size without serialising everything. With two settings in 100 bytes and
    // 2-byte separators, replacing a 20-byte member by a 30-byte one gives 100 - 22 + 32 = 110. A
    // sole setting has no separator.
    if (had)
        size -= (count >= 2 ? separatorBytes() : 0) + memberBytes (key, object->getProperty (key));
    if (! value.isVoid())
        size += (count - (had ? 1 : 0) >= 1 ? separatorBytes() : 0) + memberBytes (key, value);
    // Checked before anything is modified, so a refusal leaves the cache and the pending list as
    // they were.
    if (size > quotaBytes)
        return "over this plugin's storage quota";

    applyChange (entry.values, key, value);
    entry.jsonBytes = size;
    entry.pending.emplace_back (key, value.clone());
    // Each change restarts the quiet period, so a quick run of changes ends in one write.
    entry.lastChange = now();

    // Without a message manager no timer can fire, so the change is written at once and the caller
    // gets the write's own result.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return writeSettingsFile (entry);

    if (flusher == nullptr)
        flusher = new Flusher();
    flusher->startTimer (flushPeriodMs);
    return {};
}

void Flusher::timerCallback()
{
    std::lock_guard<std::recursive_mutex> lock (storeMutex());
    const double time = now();
    bool waiting = false;
    for (auto& [key, entry] : pendingWrites())
    {
        if (entry.pending.empty())
            continue;
        if (time - entry.lastChange >= quietMs)
            (void) writeSettingsFile (entry);  // a failed write stays pending for a later pass
        else
            waiting = true;
    }
    // setGlobalSetting starts the timer again at the next change.
    if (! waiting)
        stopTimer();
}

// Ignores the quiet period. Failures aren't reported, but the changes stay pending.
void flushAll()
{
    std::lock_guard<std::recursive_mutex> lock (storeMutex());
    for (auto& [key, entry] : pendingWrites())
        (void) writeSettingsFile (entry);
}

void flushAtExit()
{
    flushAll();
}

void accountChanged()
{
    std::lock_guard<std::recursive_mutex> lock (storeMutex());
    const auto resident = Account::folder().getFullPathName();
    auto& cache = pendingWrites();
    for (auto it = cache.begin(); it != cache.end();)
    {
        (void) writeSettingsFile (it->second);
        // An entry of another account goes only once its changes are saved; after a failed write
        // it stays for a later attempt.
        if (it->first.first != resident && it->second.pending.empty())
            it = cache.erase (it);
        else
            ++it;
    }
}

void containerOpened()
{
    if (containers++ == 0)
        Account::addListener (&accountWatch);
}

void containerClosed()
{
    // A close without a matching open does nothing, so the count can't go negative.
    if (containers == 0 || --containers > 0)
        return;
    Account::removeListener (&accountWatch);
    // Held until the flusher is gone, so setGlobalSetting on another thread can't use it halfway
    // through deletion. Clearing the pointer lets a later change make a new one.
    std::lock_guard<std::recursive_mutex> lock (storeMutex());
    flushAll();
    delete std::exchange (flusher, nullptr);
}

//==============================================================================
juce::File keptAudioFolder()
{
    return appDataFolder().getChildFile ("UserFiles");
}

bool isKeptAudioName (const juce::String& name)
{
    return isSha256Hex (name);
}

// Layout: 8 bytes of magic, channels at 8, frames at 12, the rate's bits at 16, then samples after
// the header. Numbers are stored lowest byte first whatever the machine, so equal audio gives
// equal bytes and thus the same name.
juce::MemoryBlock keptAudioBytes (const DecodedAudio& audio)
{
    const auto count = audio.samples.size();
    // Zero-filled, so header bytes not set below can't vary the hash.
    juce::MemoryBlock bytes ((size_t) keptAudioHeaderBytes + count * 4, true);
    auto* out = static_cast<uint8_t*> (bytes.getData());
    std::memcpy (out, keptMagic, 8);
    const auto putInt = [] (uint8_t* at, uint32_t v) { for (int i = 0; i < 4; ++i) at[i] = (uint8_t) (v >> (8 * i)); };
    putInt (out + 8, (uint32_t) audio.channels);
    putInt (out + 12, (uint32_t) audio.frames);
    uint64_t rateBits = 0;
    std::memcpy (&rateBits, &audio.sampleRate, 8);
    for (int i = 0; i < 8; ++i)
        out[16 + i] = (uint8_t) (rateBits >> (8 * i));
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t bits = 0;
        std::memcpy (&bits, &audio.samples[i], 4);
        putInt (out + keptAudioHeaderBytes + 4 * i, bits);
    }
    return bytes;
}

// Returns the name to pass to loadKeptAudio, or an empty string with error set.
juce::String keepAudio (const DecodedAudio& audio, juce::String& error)
{
    if (audio.frames < 1 || (audio.channels != 1 && audio.channels != 2)
        || audio.samples.size() != (size_t) audio.frames * (size_t) audio.channels)
    {
        error = "nothing to keep";
        return {};
    }

    const auto bytes = keptAudioBytes (audio);
    const auto name = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    const auto file = keptAudioFolder().getChildFile (name + ".pcm");
    // The name is the content's hash, so a file of the right size is reused. Refreshing its time
    // makes trimKeptAudio see it as recent.
    if (file.existsAsFile() && file.getSize() == (juce::int64) bytes.getSize())
    {
        (void) file.setLastModificationTime (juce::Time::getCurrentTime());
        return name;
    }

    if (! writeAtomically (file, bytes.getData(), bytes.getSize()))
    {
        error = "could not keep the file in the app's folder";
        return {};
    }
    // Passing the name protects the new file even if it exceeds the limit by itself.
    trimKeptAudio (keptAudioLimitBytes, name);
    return name;
}

int trimKeptAudio (juce::int64 limit, const juce::String& keep)
{
    struct Found { juce::File file; juce::int64 time; juce::int64 size; };
    std::vector<Found> files;
    for (const auto& item : juce::RangedDirectoryIterator (keptAudioFolder(), false, "*.pcm", juce::File::findFiles))
        files.push_back ({ item.getFile(), item.getModificationTime().toMilliseconds(), item.getFileSize() });
    std::stable_sort (files.begin(), files.end(), [] (const Found& a, const Found& b) { return a.time > b.time; });

    juce::int64 total = 0;
    int deleted = 0;
    for (const auto& found : files)
    {
        // Goes from newest to oldest and skips what doesn't fit rather than stopping there. With a
        // limit of 100 and sizes 60, 50, 30, the 50 is deleted (110) and the 30 stays (90).
        if (total + found.size > limit && found.file.getFileNameWithoutExtension() != keep)
        {
            if (found.file.deleteFile())
                ++deleted;
            continue;
        }
        total += found.size;
    }
    return deleted;
}

std::shared_ptr<const DecodedAudio> loadKeptAudio (const juce::String& name)
{
    if (! isKeptAudioName (name))
        return {};
    const auto file = keptAudioFolder().getChildFile (name + ".pcm");
    const auto size = fileStamp (file).first;
    // The lower bound also keeps the header reads below inside the buffer.
    if (size < keptAudioHeaderBytes || size > maxKeptAudioBytes)
        return {};

    juce::MemoryBlock bytes;
    // Hashing again catches a file that was damaged or altered since it was kept.
    if (! file.loadFileAsData (bytes) || (juce::int64) bytes.getSize() != size
        || Crypto::sha256Hex (bytes.getData(), bytes.getSize()) != name)
        return {};
    (void) file.setLastModificationTime (juce::Time::getCurrentTime());

    const auto* in = static_cast<const uint8_t*> (bytes.getData());
    // Reads from the highest byte down, undoing putInt: 02 00 00 00 gives 2.
    const auto getInt = [in] (size_t at) { uint32_t v = 0; for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + (size_t) i]; return v; };
    const auto channels = (int32_t) getInt (8);
    const auto frames = (int32_t) getInt (12);
    uint64_t rateBits = ((uint64_t) getInt (20) << 32) | getInt (16);
    double rate = 0.0;
    std::memcpy (&rate, &rateBits, 8);
    // The rate test is written as a negated range so that NaN fails it too. The exact size match,
    // computed in 64 bits, keeps the sample loop within the buffer: two channels of 1000 frames
    // need 8000 bytes after the header.
    if (std::memcmp (in, keptMagic, 8) != 0 || (channels != 1 && channels != 2) || frames < 1
        || ! (rate >= 8000.0 && rate <= 192000.0)
        || size != keptAudioHeaderBytes + 4 * (juce::int64) channels * frames)
        return {};

    auto audio = std::make_shared<DecodedAudio>();
    audio->channels = channels;
    audio->frames = frames;
    audio->sampleRate = rate;
    audio->samples.resize ((size_t) channels * (size_t) frames);
    for (size_t i = 0; i < audio->samples.size(); ++i)
    {
        const auto bits = getInt ((size_t) keptAudioHeaderBytes + 4 * i);
        float sample = 0.0f;
        std::memcpy (&sample, &bits, 4);
        // NaN and infinity become silence, so callers receive finite samples only.
        audio->samples[i] = std::isfinite (sample) ? sample : 0.0f;
    }
    return audio;
}
}
