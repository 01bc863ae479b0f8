/*
 * Copies sounds that a plug-in offers out of its memory, writes them as WAV files and places them
 * in a folder for dragging. A Capture moves one sound at a time through an atomic state: update
 * asks, pump measures, update allocates, pump copies in portions, and update hands the samples to
 * a worker that writes a pending file. Whoever the state points to owns index, info and the
 * buffer, so each side changes the state last. Generation and token together identify a sound;
 * dragOut serves only a slot whose pending file is ready.
 */
#include "Dsp/ExportOut.h"

#include "Dsp/AudioDecode.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ExportOut
{
namespace
{
    constexpr int genReadSamples = 4096;
    constexpr double settleMs = 300.0;
    // 33554432 floats of 4 bytes are 128 MiB, the most one capture may ask for.
    constexpr uint64_t mostFloats = 33554432;
    constexpr const char* changedText = "the audio changed while it was copied";

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    // The result of createDirectory is not needed: what counts is that a folder is there
    // afterwards, new or old.
    bool makePrivateFolder (const juce::File& folder)
    {
        (void) folder.createDirectory();
        FileUtil::makeFolderPrivate (folder);
        return folder.isDirectory();
    }

    // Writes the lowest byte first on any host: 0x1234 in 2 bytes becomes 34 12. Bits above the
    // given byte count are dropped.
    void putLe (uint8_t* at, uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            at[i] = (uint8_t) (value >> (8 * i));
    }

    /** The files (or folders) directly inside folder, links left out. */
    juce::Array<juce::File> childrenOf (const juce::File& folder, int what)
    {
        // The list is complete before it is returned, so callers can delete its items without
        // disturbing a running directory walk.
        juce::Array<juce::File> found;
        for (const auto& item : juce::RangedDirectoryIterator (folder, false, "*", what, juce::File::FollowSymlinks::no))
            if (! FileUtil::isLink (item.getFile()))
                found.add (item.getFile());
        return found;
    }

    // Direction controls and zero-width characters, which would make a file name look different
    // from what it holds.
    bool isInvisibleMark (juce::juce_wchar c)
    {
        return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
            || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    }

    // One pass can leave a new match: "...." becomes ".." and only then ".". The loop ends only if
    // to does not itself contain from.
    juce::String replaceUntilGone (juce::String text, const juce::String& from, const juce::String& to)
    {
        while (text.contains (from))
            text = text.replace (from, to);
        return text;
    }

    // Body of the worker task. The samples are released before done is set, and ok and error are
    // written before it, so a reader that sees done with acquire also sees the result.
    void runWriter (const std::shared_ptr<Writer>& job)
    {
        job->ok = writeWav (job->file, job->samples.data(), job->frames, job->channels, job->rate, job->error);
        std::vector<float>().swap (job->samples);
        juce::File folder;
        {
            // Setting done and reading folderToDelete under one lock pairs with the destructor:
            // either it sees done and deletes the folder itself, or its request is seen here.
            std::lock_guard<std::mutex> lock (job->folderLock);
            job->done.store (true, std::memory_order_release);
            folder = job->folderToDelete;
        }
        if (folder != juce::File())
            (void) folder.deleteRecursively (false);
    }
}

//==============================================================================
juce::File exportsFolder() { return appDataFolder().getChildFile ("Exports"); }

juce::File outFolder() { return exportsFolder().getChildFile ("out"); }

// Visits the files directly in the out folder and those one level down; deeper folders are not
// entered. Links are skipped at each level, the out folder itself included, so action is not
// handed a link.
void forEachOutFile (const std::function<void (const juce::File&)>& action, bool deleteEmpty)
{
    const auto out = outFolder();
    if (! out.isDirectory() || FileUtil::isLink (out))
        return;
    for (const auto& child : childrenOf (out, juce::File::findFilesAndDirectories))
    {
        if (! child.isDirectory())
        {
            action (child);
            continue;
        }
        for (const auto& file : childrenOf (child, juce::File::findFiles))
            action (file);
        if (deleteEmpty)
            (void) child.deleteFile();  // removes the folder only when nothing is left in it
    }
}

juce::int64 outFolderUsage (int* count)
{
    juce::int64 bytes = 0;
    int files = 0;
    forEachOutFile ([&] (const juce::File& file) { bytes += file.getSize(); ++files; }, false);
    if (count != nullptr)
        *count = files;
    return bytes;
}

// Answers only the files that were really deleted; one that could not be removed stays, and so
// does its folder.
int clearOutFolder()
{
    int deleted = 0;
    forEachOutFile ([&] (const juce::File& file) { deleted += file.deleteFile() ? 1 : 0; }, true);
    return deleted;
}

// Works in two steps: folders untouched for 24 hours go whole, then single files go, oldest first,
// until the rest fits limitBytes. inUse survives both, so the total can stay above the limit.
void tidyPending (const juce::File& inUse, juce::int64 limitBytes)
{
    const auto pending = exportsFolder().getChildFile ("pending");
    if (! pending.isDirectory())
        return;

    const auto dayAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours (24);
    for (const auto& folder : childrenOf (pending, juce::File::findDirectories))
    {
        // The folder counts as young as its newest direct file, so one with a recent recording
        // stays although it was made long ago.
        auto newest = folder.getLastModificationTime();
        for (const auto& file : childrenOf (folder, juce::File::findFiles))
            newest = std::max (newest, file.getLastModificationTime());
        if (newest < dayAgo && ! inUse.isAChildOf (folder))
            (void) folder.deleteRecursively (false);
    }

    struct Found { juce::File file; juce::Time time; juce::int64 size; };
    std::vector<Found> files;
    juce::int64 total = 0;
    for (const auto& item : juce::RangedDirectoryIterator (pending, true, "*", juce::File::findFiles, juce::File::FollowSymlinks::no))
    {
        files.push_back ({ item.getFile(), item.getModificationTime(), item.getFileSize() });
        total += item.getFileSize();
    }
    if (total <= limitBytes)
        return;
    std::stable_sort (files.begin(), files.end(), [] (const Found& a, const Found& b) { return a.time < b.time; });
    for (const auto& found : files)
    {
        if (total <= limitBytes)
            break;
        // Only a successful deletion lowers the total; after a failure the loop goes on to the
        // next older file.
        if (found.file != inUse && found.file.deleteFile())
            total -= found.size;
    }
}

// Writes 32-bit float samples to a sibling with the extension "part" and moves it over the target
// at the end, so a failed write leaves an earlier target as it was. On failure error holds the
// reason.
bool writeWav (const juce::File& file, const float* samples, int frames, int channels, double rate, juce::String& error)
{
    // The rate test is written as a negated range so that NaN, which fails both comparisons, is
    // refused too.
    if (samples == nullptr || frames < 1 || (channels != 1 && channels != 2) || ! (rate >= 8000.0 && rate <= 192000.0))
    {
        error = "nothing to write";
        return false;
    }
    // Widened to 64 bits before multiplying, so the size check below sees the true count and not
    // an overflowed one.
    const juce::int64 count = (juce::int64) channels * frames;
    if (count * 4 > maxWavDataBytes)
    {
        error = "too long";
        return false;
    }

    const auto temp = file.withFileExtension ("part");
    (void) temp.deleteFile();
    const auto failWith = [&]
    {
        (void) temp.deleteFile();
        error = "the file could not be written";
        return false;
    };

    {
        // The inner block closes the stream before the file is made private and moved.
        juce::FileOutputStream out (temp, 16384);
        if (! out.openedOk())
        {
            error = "the file could not be written";
            return false;
        }

        const auto roundedRate = (uint32_t) std::lround (rate);
        uint8_t header[58] {};
        std::memcpy (header, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 58 of header plus data, minus 8. For
        // 1000 stereo frames the data is 8000 bytes, this field 8050 and the file 8058.
        putLe (header + 4, (uint32_t) (count * 4 + 50), 4);
        std::memcpy (header + 8, "WAVEfmt ", 8);
        putLe (header + 16, 18, 4);
        // Format 3 is IEEE float, which is why the format chunk has 18 bytes with an empty
        // extension and a "fact" chunk gives the frame count.
        putLe (header + 20, 3, 2);
        putLe (header + 22, (uint32_t) channels, 2);
        putLe (header + 24, roundedRate, 4);
        // Bytes per second: stereo at 48000 Hz gives 2 * 48000 * 4 = 384000.
        putLe (header + 28, (uint32_t) channels * roundedRate * 4, 4);
        putLe (header + 32, (uint32_t) channels * 4, 2);
        putLe (header + 34, 32, 2);
        putLe (header + 36, 0, 2);
        std::memcpy (header + 38, "fact", 4);
        putLe (header + 42, 4, 4);
        putLe (header + 46, (uint32_t) frames, 4);
        std::memcpy (header + 50, "data", 4);
        putLe (header + 54, (uint32_t) (count * 4), 4);
        bool good = out.write (header, sizeof header);

        constexpr juce::int64 chunk = 8192;
        std::vector<uint8_t> bytes ((size_t) chunk * 4);
        for (juce::int64 at = 0; good && at < count; at += chunk)
        {
            const auto n = std::min (chunk, count - at);
            for (juce::int64 i = 0; i < n; ++i)
            {
                float value = samples[at + i];
                // NaN and infinities become silence, and the rest is limited to -4..4, so peaks
                // above full scale survive up to that bound.
                value = std::isfinite (value) ? std::clamp (value, -4.0f, 4.0f) : 0.0f;
                uint32_t bits = 0;
                std::memcpy (&bits, &value, 4);
                putLe (bytes.data() + 4 * i, bits, 4);
            }
            good = out.write (bytes.data(), (size_t) n * 4);
        }
        if (! good)
            return failWith();
        // The stream buffers 16384 bytes, so a full disk may show only once the remainder is
        // flushed.
        out.flush();
        if (out.getStatus().failed())
            return failWith();
    }

    // Done before the move, so the final name does not appear with wider access first.
    FileUtil::makeFilePrivate (temp);
    if (! FileUtil::replaceFile (temp, file))
        return failWith();
    return true;
}

// Turns free text into a file name. "../a:b.wav" loses its ending, the slash and colon become
// spaces, ".." shrinks to ".", the leading dot goes, and "a b.wav" comes out. Text with nothing
// usable gives the fallback, then "sound".
juce::String wavName (const juce::String& text, const juce::String& fallback)
{
    juce::String cleaned;
    bool lastWasSpace = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (isInvisibleMark (c))
            continue;
        // Control characters count as spaces, and a run of spaces is reduced to one while copying,
        // so the cut to 80 characters is spent on visible text.
        const bool space = c < 0x20 || c == 0x7f || juce::CharacterFunctions::isWhitespace (c);
        if (space && lastWasSpace)
            continue;
        cleaned += space ? (juce::juce_wchar) ' ' : c;
        lastWasSpace = space;
    }
    cleaned = cleaned.trim().substring (0, 80);

    if (cleaned.endsWithIgnoreCase (".wav"))
        cleaned = cleaned.dropLastCharacters (4);

    juce::String kept;
    for (auto p = cleaned.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // Path separators are not in this set and become spaces, so the result is one name and not
        // a path.
        const bool allowed = juce::CharacterFunctions::isLetterOrDigit (c) || juce::String (" '(),-._").containsChar (c);
        kept += allowed ? c : (juce::juce_wchar) ' ';
    }

    juce::String previous;
    while (previous != kept)
    {
        previous = kept;
        kept = replaceUntilGone (kept, "..", ".");
        kept = replaceUntilGone (kept, "  ", " ");
    }
    kept = kept.trim();
    while (kept.startsWithChar ('.') || kept.startsWithChar ('-'))
        kept = kept.substring (1);
    kept = kept.substring (0, 40).trim();
    while (kept.endsWithChar ('.'))
        kept = kept.dropLastCharacters (1);

    // Only lower-case letters, digits and underscores of the fallback are kept; capitals are
    // dropped, not converted.
    if (kept.isEmpty())
        kept = fallback.retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789_");
    if (kept.isEmpty())
        kept = "sound";
    return kept + ".wav";
}

//==============================================================================
Capture::Capture()
{
    // -1 means no generation read yet; askForChange passes over negative values.
    for (auto& gen : lastGen)
        gen.store (-1, std::memory_order_relaxed);
    for (int i = 0; i < maxSlots; ++i)
    {
        readyGen[i] = -1;
        seenGen[i] = -1;
    }
}

Capture::~Capture()
{
    // Waits at most 200 * 10 ms, about two seconds, for a running write.
    for (int i = 0; i < 200 && writer != nullptr && ! writer->done.load (std::memory_order_acquire); ++i)
        juce::Thread::sleep (10);

    if (pendingFolder != juce::File())
    {
        bool later = false;
        if (writer != nullptr)
        {
            std::lock_guard<std::mutex> lock (writer->folderLock);
            // done is read again under the lock, since the worker may finish between the wait and
            // this point. The worker's task shares ownership of the job, so it outlives this
            // object.
            later = ! writer->done.load (std::memory_order_acquire);
            if (later)
                writer->folderToDelete = pendingFolder;  // the writing thread removes it when it finished
        }
        if (! later)
            (void) pendingFolder.deleteRecursively (false);
    }
    writer.reset();
}

// The swap gives the memory back, which clear() would not do. Call it only when pump cannot be
// copying, because pump writes through buffer.
void Capture::freeBuffer()
{
    std::vector<float>().swap (audio);
    buffer = nullptr;
    wanted = copied = 0;
}

// Forgets the slots and deletes their pending files; files already dragged out stay. The slot
// count goes to 0 first, so a pump call that starts afterwards finds no slots to read.
void Capture::reset()
{
    slotCount.store (0, std::memory_order_release);
    for (auto& gen : lastGen)
        gen.store (-1, std::memory_order_relaxed);
    for (int i = 0; i < maxSlots; ++i)
    {
        auto& e = entries[i];
        if (e.pendingFile != juce::File())
            (void) e.pendingFile.deleteFile();
        e = Entry();
        readyGen[i] = seenGen[i] = -1;
        readyToken[i] = seenToken[i] = nullptr;
        seenAt[i] = 0.0;
    }
    const int s = state.load (std::memory_order_acquire);
    // While asked or copying the state belongs to pump, which may be writing into the buffer, so
    // both are left alone.
    if (s != asked && s != copying)
    {
        freeBuffer();
        state.store (idle, std::memory_order_release);
    }
    pluginKey = {};
}

void Capture::setSlots (const juce::String& key, const std::vector<Capabilities::ExportSlot>& slots,
                        double seconds, const juce::String& name)
{
    pluginName = name;
    // The same key keeps slots and finished files; only the display name has been refreshed.
    if (key == pluginKey)
        return;
    const int s = state.load (std::memory_order_acquire);
    // pluginKey is still the old one here, so a later call with the same key tries again once the
    // capture has moved on.
    if (s == asked || s == copying)
        return;

    reset();
    pluginKey = key;
    maxSeconds = seconds;
    if (key.isEmpty())
        return;
    const int count = (int) std::min<size_t> (slots.size(), maxSlots);
    for (int i = 0; i < count; ++i)
    {
        entries[i].id = slots[(size_t) i].id;
        entries[i].name = slots[(size_t) i].name;
    }
    // Published last, after the entries are filled.
    slotCount.store (count, std::memory_order_release);
}

void Capture::setHeld (bool isHeld, const juce::String& reason)
{
    // Holding stops new requests, makes describe report nothing ready and makes dragOut refuse. A
    // copy or write under way still runs to its end.
    held = isHeld;
    heldReason = reason;
}

// Does a bounded piece of work per call and leaves allocation of the sample buffer and file work
// to update. token identifies the plug-in instance that the generations belong to.
void Capture::pump (const void* token, WasmDsp* dsp, int samples, uint64_t maxPerCall) noexcept
{
    const int s = state.load (std::memory_order_acquire);
    if (dsp == nullptr || ! dsp->groups().hasExports)
    {
        if (s == asked || s == copying)
        {
            failText = "the plugin is gone";
            state.store (failed, std::memory_order_release);
        }
        return;
    }

    const int count = slotCount.load (std::memory_order_acquire);
    if (count == 0)
        return;

    samplesSinceRead += samples;
    // With blocks of 512 samples the generations are read on each eighth call. genToken is stored
    // after them with release, so whoever reads it with acquire sees generations at least that
    // new.
    if (samplesSinceRead >= genReadSamples)
    {
        samplesSinceRead = 0;
        for (int i = 0; i < count; ++i)
            lastGen[i].store (dsp->exportGen (i), std::memory_order_relaxed);
        genToken.store (token, std::memory_order_release);
    }

    if (s == asked)
    {
        askToken = token;
        failCopy = dsp->exportInfo (index, info, maxFloats);
        // failText points into failCopy, so the text is valid only until the next measurement
        // replaces it.
        failText = failCopy.c_str();
        state.store (failCopy.empty() ? measured : failed, std::memory_order_release);
    }
    else if (s == copying)
    {
        // A copy spans several calls, so both marks are checked before each portion; otherwise the
        // buffer could mix two sounds.
        if (token != askToken || (uint32_t) dsp->exportGen (index) != info.generation)
        {
            failText = changedText;
            state.store (failed, std::memory_order_release);
            return;
        }
        // With 96000 floats wanted and 40000 per call, the portions are 40000, 40000 and 16000,
        // and the last one sets copiedAll.
        const uint64_t n = std::min (wanted - copied, maxPerCall);
        if (! dsp->copyExport (info.place, wanted, copied, n, buffer + copied))
        {
            failText = "the plugin's audio is not inside its own memory";
            state.store (failed, std::memory_order_release);
            return;
        }
        copied += n;
        if (copied >= wanted)
            state.store (copiedAll, std::memory_order_release);
    }
}

// One step of the side that may allocate and touch files. It answers true when a slot's reported
// condition may have changed. A finished write is taken first, because askForChange does nothing
// while a writer exists.
bool Capture::update()
{
    bool tell = applyFinishedWrite();
    switch (state.load (std::memory_order_acquire))
    {
        case measured:
            if (takeMeasured (tell))
                return true;  // out of memory: nothing more this step
            break;
        case copiedAll: startWrite(); break;
        case failed: tell = takeFailure() || tell; break;
        default: break;
    }
    return askForChange() || tell;
}

bool Capture::applyFinishedWrite()
{
    if (writer == nullptr || ! writer->done.load (std::memory_order_acquire))
        return false;

    const auto& done = *writer;
    // A write started for another plug-in (the slots were reset meanwhile) is dropped.
    const bool current = done.index < slots() && readyToken[done.index] == done.token
                      && readyGen[done.index] == done.generation;
    // The old pending file is deleted only after the new one was written. After a failed write the
    // generation stays marked as handled, so the slot is not tried again until its sound changes.
    if (current)
    {
        auto& e = entries[done.index];
        if (done.ok)
        {
            if (e.pendingFile != juce::File() && e.pendingFile != done.file)
                (void) e.pendingFile.deleteFile();
            e.pendingFile = done.file;
            e.seconds = done.frames / done.rate;
            e.ready = true;
            e.note = {};
            e.token = done.token;
            e.fileGen = done.generation;
            tidyPending (done.file, pendingLimitBytes);
        }
        else
        {
            e.ready = false;
            e.note = done.error;
        }
    }
    else if (done.ok)
        (void) done.file.deleteFile();
    writer.reset();
    return current;
}

bool Capture::takeMeasured (bool& tell)
{
    // Marked as handled before the outcome is known, so an empty, too long or unaffordable sound
    // is not measured again and again.
    readyToken[index] = askToken;
    readyGen[index] = (int32_t) info.generation;
    auto& e = entries[index];
    if (info.frames == 0)
    {
        // Nothing offered now: the last file goes.
        const bool had = e.ready || e.pendingFile != juce::File();
        if (had)
        {
            (void) e.pendingFile.deleteFile();
            e.pendingFile = juce::File();
            e.ready = false;
        }
        tell = tell || had;
        state.store (idle, std::memory_order_release);
        return false;
    }
    // The small margin absorbs rounding: with a limit of 10 s at 48000 Hz, 480000 frames pass and
    // 480001 do not.
    if (info.frames / (double) info.rate > maxSeconds + 1e-9)
    {
        e.ready = false;
        e.note = "longer than the " + juce::String (maxSeconds, 1) + " s the plugin may hand out";
        tell = true;
        state.store (idle, std::memory_order_release);
        return false;
    }
    try
    {
        audio.assign ((size_t) info.frames * (size_t) info.channels, 0.0f);
    }
    catch (const std::bad_alloc&)
    {
        freeBuffer();
        e.note = "not enough memory";
        state.store (idle, std::memory_order_release);
        return true;
    }
    buffer = audio.data();
    wanted = audio.size();
    copied = 0;
    // The buffer fields must be set before this release store, since pump uses them as soon as it
    // sees copying.
    state.store (copying, std::memory_order_release);
    return false;
}

void Capture::startWrite()
{
    auto job = std::make_shared<Writer>();
    job->index = index;
    job->generation = (int32_t) info.generation;
    job->frames = info.frames;
    job->channels = info.channels;
    job->token = askToken;
    job->rate = info.rate;
    // Moved, not copied, so the sound is held in memory once; freeBuffer then clears the pointer
    // that pump used.
    job->samples = std::move (audio);
    freeBuffer();

    if (pendingFolder == juce::File())
    {
        // 64 random bits as 16 hex digits name the folder, so instances sharing "pending" keep
        // apart. It is made on the first write and kept for the life of this object.
        uint64_t random = 0;
        Crypto::randomBytes (&random, sizeof random);
        const auto name = juce::String::toHexString ((juce::int64) random).paddedLeft ('0', 16);
        pendingFolder = exportsFolder().getChildFile ("pending").getChildFile (name);
        makePrivateFolder (exportsFolder());
        makePrivateFolder (pendingFolder.getParentDirectory());
        makePrivateFolder (pendingFolder);
    }
    // The generation in the name keeps a new file from overwriting the one still on offer.
    job->file = pendingFolder.getChildFile (entries[index].id + "-" + juce::String (job->generation) + ".wav");
    writer = job;
    state.store (idle, std::memory_order_release);

    bool started = false;
    try
    {
        started = AudioDecode::runOnWorker ([job] { runWriter (job); });
    }
    catch (const std::system_error&)
    {
    }
    // A refused or failed start is turned into a finished job, so the next update reports it like
    // a failed write and frees the writer.
    if (! started)
    {
        job->error = "the file could not be written";
        job->done.store (true, std::memory_order_release);
    }
}

bool Capture::takeFailure()
{
    bool tell = false;
    // A sound that changed during the copy is no fault of the slot: no note is set, and the new
    // generation differs from the handled one, so it is asked for again after settling.
    if (std::strcmp (failText, changedText) != 0)
    {
        // Not asked again until the sound changes.
        auto& e = entries[index];
        e.ready = false;
        e.note = failText;
        readyToken[index] = genToken.load (std::memory_order_acquire);
        readyGen[index] = lastGen[index].load (std::memory_order_relaxed);
        tell = true;
    }
    freeBuffer();
    state.store (idle, std::memory_order_release);
    return tell;
}

// Picks at most one slot per call, and only when no capture or write is under way. A slot whose
// sound changed stops being ready at once, before its new sound is fetched.
bool Capture::askForChange()
{
    const int count = slots();
    if (count < 1 || held || writer != nullptr || state.load (std::memory_order_acquire) != idle)
        return false;

    bool tell = false;
    const double time = now();
    const void* token = genToken.load (std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
    {
        const int32_t gen = lastGen[i].load (std::memory_order_relaxed);
        if (gen < 0 || (gen == readyGen[i] && token == readyToken[i]))
            continue;
        if (entries[i].ready)
        {
            entries[i].ready = false;
            tell = true;
        }
        // Each further change restarts the wait: with changes seen at 0 and 200 ms, the slot is
        // asked for at 500 ms at the earliest.
        if (gen != seenGen[i] || token != seenToken[i])
        {
            // The change must settle first.
            seenGen[i] = gen;
            seenToken[i] = token;
            seenAt[i] = time;
        }
        else if (time - seenAt[i] >= settleMs)
        {
            index = i;
            // Room for maxSeconds of stereo at 192000 Hz plus 4 floats: 10 s gives 3840004. From
            // about 87 s on, mostFloats is the limit.
            maxFloats = std::min ((uint64_t) (maxSeconds * 192000.0 * 2.0 + 4.0), mostFloats);
            state.store (asked, std::memory_order_release);
            break;
        }
    }
    return tell;
}

juce::var Capture::describe() const
{
    juce::Array<juce::var> list;
    for (int i = 0; i < slots(); ++i)
    {
        const auto& e = entries[i];
        auto* item = new juce::DynamicObject();
        // While held, a slot reads as not ready although its file is kept, so it is offered again
        // after release.
        const bool ready = e.ready && ! held;
        item->setProperty ("id", e.id);
        item->setProperty ("name", e.name);
        item->setProperty ("ready", ready);
        if (ready)
            item->setProperty ("seconds", std::round (e.seconds * 1000.0) / 1000.0);
        list.add (juce::var (item));
    }
    return list;
}

// Gives the slot's sound a readable name in the out folder and answers that file, or an empty File
// with error set.
juce::File Capture::dragOut (const juce::String& slotId, const juce::String& name, juce::String& error)
{
    if (held)
    {
        error = heldReason.isNotEmpty() ? heldReason : "this plugin is held: nothing can be dragged out of it now";
        return {};
    }
    int found = -1;
    for (int i = 0; i < slots(); ++i)
        if (entries[i].id == slotId)
            found = i;
    if (found < 0)
    {
        error = "no such export slot";
        return {};
    }
    auto& e = entries[found];
    // The pending file may have been deleted by tidyPending. Setting the handled generation to -1
    // makes askForChange fetch the same sound again.
    if (e.ready && ! e.pendingFile.existsAsFile())
    {
        e.ready = false;
        readyGen[found] = -1;
    }
    if (! e.ready)
    {
        error = "the sound is not ready yet";
        return {};
    }

    auto base = name;
    if (base.isEmpty())
    {
        base = e.name.trim();
        // "Plugin Loop" becomes "Loop", unless the plug-in itself is called "Plugin".
        if (base.startsWithIgnoreCase ("Plugin ") && pluginName.trim() != "Plugin")
            base = base.substring (7).trim();
        if (base.isEmpty())
            base = pluginName.trim();
    }
    const auto fileName = wavName (base, e.id);
    const auto folder = outFolder().getChildFile (wavName (pluginName, "plugin").dropLastCharacters (4));

    // Dragging the same sound again under the same name reuses the earlier file instead of adding
    // a numbered copy.
    if (e.draggedFile.existsAsFile() && e.draggedGen == e.fileGen && e.draggedFile.getFileName() == fileName
        && e.draggedFile.getParentDirectory() == folder)
        return e.draggedFile;

    makePrivateFolder (exportsFolder());
    makePrivateFolder (outFolder());
    makePrivateFolder (folder);
    auto target = folder.getChildFile (fileName);
    if (target.exists())
    {
        const auto stem = fileName.upToLastOccurrenceOf (".wav", false, false);
        target = juce::File();
        // Existing files are not overwritten: after "Loop.wav" come "Loop 2.wav" to "Loop
        // 999.wav". An empty File marks that no free name was found yet.
        for (int j = 2; j <= 999 && target == juce::File(); ++j)
        {
            const auto candidate = folder.getChildFile (stem + " " + juce::String (j) + ".wav");
            if (! candidate.exists())
                target = candidate;
        }
        if (target == juce::File())
        {
            error = "too many files with that name";
            return {};
        }
    }

    // A hard link needs no second copy of the data and keeps its content when the pending name is
    // deleted; copying is the fallback where linking fails.
    if (! FileUtil::hardLink (e.pendingFile, target) && ! e.pendingFile.copyFileTo (target))
    {
        error = "the file could not be made";
        return {};
    }
    e.draggedFile = target;
    e.draggedGen = e.fileGen;
    return target;
}
}
