/*
 * Answers a file's SHA-256 from memory for as long as its stat gives the same key, and reads and
 * hashes the file otherwise. cachedFileHash stats the path, looks it up under the lock, and on a
 * miss hashes with the lock released, so two threads may hash one file at the same time and both
 * store the result. fileHashOrStamp turns to a size and time text when there is no hash.
 */
#include "Drafts/FileHashCache.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace
{
    constexpr int64_t maxHashedBytes = 16777216;
    constexpr int64_t settledMs = 3000;
    constexpr size_t maxCachedFiles = 4000;

    struct CachedHash
    {
        juce::String key;
        juce::String hash;
    };

    struct HashCache
    {
        std::mutex lock;
        std::map<juce::String, CachedHash> byPath;
    };

    HashCache& cache()
    {
        static HashCache instance;
        return instance;
    }

    bool isRecent (int64_t ns, int64_t nowMs)
    {
        // The file time is in nanoseconds and the clock in milliseconds. With the clock at 10000
        // and a file time of 12000000000 the difference is 2000, so a time slightly in the future
        // counts as recent too.
        return std::abs (nowMs - ns / 1000000) < settledMs;
    }

    /** The whole file read without following a link; false when it cannot be read whole. */
    bool loadWhole (const juce::File& file, juce::MemoryBlock& out)
    {
        FileUtil::Handle handle;
        FileStat stat;
        // Size and kind are asked again on the open handle, because the path may have changed
        // since the caller's stat.
        if (! FileUtil::openForRead (handle, file) || ! FileUtil::statHandle (handle, stat) || ! stat.regular
            || (int64_t) stat.size > maxHashedBytes)
            return false;
        out.setSize ((size_t) stat.size);
        int64_t done = 0;
        while (done < (int64_t) stat.size)
        {
            const auto n = FileUtil::readHandle (handle, static_cast<char*> (out.getData()) + done, (int64_t) stat.size - done);
            // A file that became shorter after the stat ends here, so a partial read is never
            // hashed.
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
}

juce::String cachedFileHash (const juce::File& file)
{
    // One stat gives the key: size and modification time, and the change time and file number, which
    // move when a file is written back with its old time or replaced by another.
    FileStat stat;
    if (! FileUtil::statPath (file, stat) || ! stat.regular || (int64_t) stat.size > maxHashedBytes)
        return {};
    const auto path = file.getFullPathName();
    const auto key = juce::String ((juce::int64) stat.size) + ":" + juce::String (stat.lastWrite) + ":"
                   + juce::String (stat.lastChange) + ":" + juce::String ((juce::int64) stat.fileIndex);
    auto& shared = cache();
    {
        std::lock_guard<std::mutex> guard (shared.lock);
        const auto found = shared.byPath.find (path);
        if (found != shared.byPath.end() && found->second.key == key)
            return found->second.hash;
    }

    juce::MemoryBlock bytes;
    if (! loadWhole (file, bytes))
        return {};
    const auto hash = Crypto::sha256Hex (bytes.getData(), bytes.getSize());

    const auto now = juce::Time::currentTimeMillis();
    if (! isRecent (stat.lastWrite, now) && ! isRecent (stat.lastChange, now))
    {
        std::lock_guard<std::mutex> guard (shared.lock);
        // Tested before the insert, so the map can reach 4001 entries. Emptying it costs only a
        // new hash for each file.
        if (shared.byPath.size() > maxCachedFiles)
            shared.byPath.clear();
        shared.byPath[path] = { key, hash };
    }
    return hash;
}

juce::String fileHashOrStamp (const juce::File& file)
{
    const auto hash = cachedFileHash (file);
    if (hash.isNotEmpty())
        return hash;
    // The letter t is no hexadecimal digit, so a stamp can never equal a hash.
    return "t" + juce::String ((juce::int64) file.getSize()) + ":" + juce::String (file.getLastModificationTime().toMilliseconds());
}
