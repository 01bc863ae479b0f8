/*
 * Decodes the sounds a package lists into float samples and hands them to a WasmDsp, followed by
 * picked files and saved state. decodeBundledSounds builds a read-only set in the order of
 * capabilities.audio, and feedBundledSounds later pairs that set with the same list by index, so
 * both need the same package. Finished sets are shared between callers through a mutex-guarded
 * cache keyed by the package's sha. Each of the two entry points resolves one absolute deadline at
 * its start and measures its sounds and files against it. Failures travel as texts, where empty
 * means success.
 */
#include "Dsp/Feeding.h"
#include "Dsp/WavSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace AudioDecode
{
namespace
{
    struct SoundCache
    {
        std::mutex lock;
        // Weak references, so the cache never keeps samples in memory by itself: a set is freed
        // when its last user lets go, and its entry stays behind expired until a later decode
        // sweeps it out.
        std::map<juce::String, std::weak_ptr<const BundledSounds>> bySha;
    };

    SoundCache& soundCache()
    {
        static SoundCache cache;
        return cache;
    }

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    // Deadlines are absolute times on the clock of now(), not durations. Zero or less means none
    // was given: at now() = 5000 a deadline of 0 becomes 5000 + feedBudgetMs.
    double deadlineOrDefault (double deadline) { return deadline > 0.0 ? deadline : now() + feedBudgetMs; }

    juce::String assetText (const juce::String& name, const juce::String& reason)
    {
        return "asset \"" + name + "\" " + reason;
    }

    juce::String quoted (const juce::String& text) { return "\"" + text + "\""; }

    const juce::String timeOutText = "the plugin took too long to take its bundled sounds and files (over "
                                     + juce::String ((int) (feedBudgetMs / 1000.0)) + " s; it was not loaded)";

    using ByteReading::le32;
}

std::shared_ptr<const BundledSounds> decodeBundledSounds (const Package& package, juce::String& error,
                                                          double deadline)
{
    deadline = deadlineOrDefault (deadline);
    auto& cache = soundCache();
    if (package.sha.isNotEmpty())
    {
        // The lock covers only the lookup, so a long decode does not block other callers. Two
        // threads may therefore decode the same package at once; the later one replaces the entry
        // and both results stay valid.
        std::lock_guard<std::mutex> lock (cache.lock);
        const auto found = cache.bySha.find (package.sha);
        if (found != cache.bySha.end())
            if (auto live = found->second.lock())
                return live;
    }

    auto sounds = std::make_shared<BundledSounds>();
    for (const auto& name : package.capabilities.audio)
    {
        const auto asset = std::find_if (package.assets.begin(), package.assets.end(),
                                         [&name] (const Package::Asset& a) { return a.name == name; });
        if (asset == package.assets.end())
        {
            error = assetText (name, "is missing");
            return {};
        }
        auto audio = std::make_shared<DecodedAudio>();
        // The sounds share one budget: if 1000 ms were left at the start and the first sound took
        // 300, the second gets 700.
        const double remaining = deadline - now();
        if (remaining <= 0.0)
        {
            error = "the bundled sounds took too long to decode (over " + juce::String ((int) (feedBudgetMs / 1000.0)) + " s)";
            return {};
        }
        error = decodeAsset (*asset, *audio, remaining);
        if (error.isNotEmpty())
            return {};
        sounds->push_back (std::move (audio));
    }

    std::shared_ptr<const BundledSounds> result = std::move (sounds);
    std::lock_guard<std::mutex> lock (cache.lock);
    // A package without a sha is never stored, since all such packages would otherwise share one
    // key.
    if (package.sha.isNotEmpty())
        cache.bySha[package.sha] = result;
    // Drops entries whose sounds nobody holds any more. The set just stored survives because
    // result still owns it. erase returns the following iterator, which keeps the loop valid after
    // a removal.
    for (auto it = cache.bySha.begin(); it != cache.bySha.end();)
        it = it->second.expired() ? cache.bySha.erase (it) : std::next (it);
    return result;
}

// Checks the kind and the size from the header before any decoding, then picks the decoder by
// format. remainingMs limits only the FLAC path; the WAV path is a plain conversion and takes no
// time limit.
juce::String decodeAsset (const Package::Asset& asset, DecodedAudio& out, double remainingMs)
{
    out = DecodedAudio();
    const auto& info = asset.info;
    if (asset.kind != AssetKind::audio)
        return assetText (asset.name, "is not a sound");
    // The cast makes the product 64-bit, so large header values do not overflow an int. Decoded
    // size counts 4 bytes per float: 48000 stereo frames take 384000 bytes.
    if ((juce::int64) info.channels * info.frames * 4 > PackageAssets::maxDecodedSoundBytes || info.frames <= 0
        || (info.channels != 1 && info.channels != 2))
        return assetText (asset.name, "is too long");

    const auto& bytes = packageEntryBytes (asset);
    juce::String reason;
    if (info.format == "wav")
        reason = decodeWavAsset (bytes, info, out);
    else if (info.format == "flac")
    {
        reason = decodeFlac (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize(), info.frames, 2,
                             now() + remainingMs, &out, false);
        // The size limit was checked against the header, so a decode that disagrees with it is
        // discarded. Rates are compared as whole numbers.
        if (reason.isEmpty()
            && (out.frames != info.frames || out.channels != info.channels
                || (juce::int64) out.sampleRate != (juce::int64) info.sampleRate))
        {
            out = DecodedAudio();
            reason = "does not decode to what its header says";
        }
    }
    else
        reason = "is in an unknown format";

    return reason.isEmpty() ? juce::String() : assetText (asset.name, reason);
}

juce::String decodeWavAsset (const juce::MemoryBlock& bytes, const PackageAssets::Info& info, DecodedAudio& out)
{
    out = DecodedAudio();
    const auto* data = static_cast<const uint8_t*> (bytes.getData());
    const uint64_t size = bytes.getSize();
    // The first chunk follows the 12-byte RIFF/WAVE header.
    uint64_t at = 12, dataStart = 0, dataSize = 0;
    bool found = false;
    while (at + 8 <= size)
    {
        const uint64_t chunkSize = le32 (data + at + 4);
        if (std::memcmp (data + at, "data", 4) == 0)
        {
            dataStart = at + 8;
            dataSize = chunkSize;
            found = true;
            break;
        }
        // Chunks are padded to an even length: one at 12 with 5 data bytes puts the next at 12 + 8
        // + 5 + 1 = 26. The 64-bit position cannot wrap on a huge chunk size; it just ends the
        // loop.
        at += 8 + chunkSize + (chunkSize & 1);
    }
    if (! found)
        return "has no data";

    const int bytesPerSample = info.bits / 8;
    const bool isFloat = info.isFloat && info.bits == 32;
    if (bytesPerSample < 2 || bytesPerSample > 4 || info.channels < 1 || info.channels > 2)
        return "has no data";
    const uint64_t frameBytes = (uint64_t) info.channels * (uint64_t) bytesPerSample;
    // Takes the smaller of the header's frame count and the whole frames in the chunk. A 10-byte
    // chunk of 16-bit stereo has 4-byte frames, so it gives at most 2 and the last 2 bytes are
    // ignored.
    const auto frames = (int64_t) std::min<uint64_t> ((uint64_t) std::max<juce::int64> (info.frames, 0), dataSize / frameBytes);
    // Tests the frames that will be read, not the chunk's claimed size, so the loop below stays
    // inside the block.
    if (dataStart + (uint64_t) frames * frameBytes > size)
        return "is truncated";

    out.frames = (int32_t) frames;
    out.channels = info.channels;
    out.sampleRate = info.sampleRate;
    out.samples.resize ((size_t) frames * (size_t) info.channels);
    const uint8_t* in = data + dataStart;
    for (auto& sample : out.samples)
    {
        switch (bytesPerSample)
        {
            case 2: sample = WavSamples::fromInt16 (in); break;
            case 3: sample = WavSamples::fromInt24 (in); break;
            // Float files may hold values far beyond full scale, so they are limited: 12.0 becomes
            // 8.0.
            default: sample = isFloat ? std::clamp (WavSamples::fromFloat32 (in), -8.0f, 8.0f) : WavSamples::fromInt32 (in); break;
        }
        in += bytesPerSample;
    }
    return {};
}

// Gives a text only for the two codes that end loading. Other codes, such as noRoom and noGroup,
// give an empty text, and the caller decides what they mean.
juce::String feedFailureText (const WasmDsp& dsp, WasmDsp::HandCode code, const juce::String& what)
{
    if (code == WasmDsp::outside)
        return "the plugin gave the app a place outside its own memory for " + what + " (it was not loaded)";
    if (code == WasmDsp::failed)
    {
        const juce::String error (dsp.lastError());
        return error.isNotEmpty() ? error + " (while taking " + what + ")" : "the plugin crashed while taking " + what;
    }
    return {};
}

namespace
{
    juce::String handSounds (WasmDsp& dsp, const Capabilities& caps, const BundledSounds* sounds, double deadline)
    {
        // The loop below dereferences each sound and indexes caps.audio with the same i, so counts
        // must match and no entry may be null.
        if (sounds == nullptr || sounds->size() != caps.audio.size()
            || std::find (sounds->begin(), sounds->end(), nullptr) != sounds->end())
            return "the bundled sounds could not be read";
        if (! dsp.groups().hasAssets)
            return "the plugin lists bundled sounds but its engine does not take them (build it again with the newer orvek)";
        for (size_t i = 0; i < sounds->size(); ++i)
        {
            const auto& sound = *(*sounds)[i];
            const auto& name = caps.audio[i];
            const auto code = dsp.handAudio (false, (int) i, sound.samples.data(), sound.frames, sound.channels,
                                            (float) sound.sampleRate);
            // Lack of room is fatal for a bundled sound, while for a picked file it only leaves a
            // note.
            if (code == WasmDsp::noRoom)
                return "the plugin has no room for its bundled sound " + quoted (name) + " (raise memoryKB in the manifest)";
            if (auto text = feedFailureText (dsp, code, "its sound " + quoted (name)); text.isNotEmpty())
                return text;
            if (now() > deadline)
                return timeOutText;
        }
        // Must follow the last sound. The plug-in may die in this call, hence the isDead check
        // after it.
        dsp.assetsDone();
        return dsp.isDead() ? feedFailureText (dsp, WasmDsp::failed, "its sounds") : juce::String();
    }

    juce::String handFiles (WasmDsp& dsp, const Capabilities& caps, const PickedFiles& files,
                            std::vector<juce::String>* fileNotes, double deadline)
    {
        const size_t count = std::min (caps.fileSlots.size(), files.size());
        for (size_t i = 0; i < count; ++i)
        {
            const auto& file = files[i];
            // An empty slot is skipped but keeps its number: with only the second file picked,
            // that file is still handed over as index 1.
            if (file == nullptr)
                continue;
            const auto code = dsp.handAudio (true, (int) i, file->samples.data(), file->frames, file->channels,
                                            (float) file->sampleRate);
            if (auto text = feedFailureText (dsp, code, "a picked file"); text.isNotEmpty())
                return text;
            if (now() > deadline)
                return timeOutText;
            if (fileNotes != nullptr && code == WasmDsp::noGroup)
                (*fileNotes)[i] = "the plugin's engine does not take picked files";
            else if (fileNotes != nullptr && code == WasmDsp::noRoom)
                (*fileNotes)[i] = "the plugin had no room for this file (it may be too long for it)";
        }
        return {};
    }

    juce::String handState (WasmDsp& dsp, const Capabilities& caps, const juce::MemoryBlock& state, juce::String* stateNote)
    {
        // A negative storageBytes counts as 0; cast directly to size_t it would become a huge
        // limit and let any state through.
        if (state.getSize() > (size_t) std::max (caps.storageBytes, 0))
        {
            // Handing it over could overrun the plug-in; say so, or its next save replaces the old state unseen.
            if (stateNote != nullptr)
                *stateNote = "the plugin's saved state is larger than it allows (" + juce::String ((juce::int64) state.getSize())
                             + " bytes), so it was not handed over";
            return {};
        }
        const auto code = dsp.handState (state.getData(), (int) state.getSize());
        if (auto text = feedFailureText (dsp, code, "its saved state"); text.isNotEmpty())
            return text;
        if (code == WasmDsp::noRoom && stateNote != nullptr)
            *stateNote = "the plugin did not take its saved state";
        return {};
    }
}

// Hands over sounds, then files, then state, and stops at the first text returned, which means the
// load failed. Lesser problems go into fileNotes and stateNote instead. stateNote is written only
// when there is something to report, so it otherwise keeps what the caller had in it.
juce::String feedBundledSounds (WasmDsp& dsp, const Package& package, const BundledSounds* sounds,
                                const PickedFiles* files, const juce::MemoryBlock* state,
                                std::vector<juce::String>* fileNotes, juce::String* stateNote, double deadline)
{
    deadline = deadlineOrDefault (deadline);
    const auto& caps = package.capabilities;

    if (caps.hasAssets && ! caps.audio.empty())
        if (auto text = handSounds (dsp, caps, sounds, deadline); text.isNotEmpty())
            return text;

    // One empty note per slot, made before handFiles, which writes to the notes by slot index.
    if (fileNotes != nullptr)
        fileNotes->assign (caps.fileSlots.size(), juce::String());

    if (caps.hasFiles && files != nullptr)
        if (auto text = handFiles (dsp, caps, *files, fileNotes, deadline); text.isNotEmpty())
            return text;

    if (caps.hasStorage && state != nullptr && state->getSize() > 0)
        return handState (dsp, caps, *state, stateNote);
    return {};
}
}
