/*
 * Turns a sound file into interleaved floats, runs jobs on threads of their own and reduces
 * decoded sound to drawable peaks. decodeFile picks a format from the first bytes and sets one
 * deadline; the WAV path converts the file piece by piece, while the FLAC path checks the header,
 * loads the whole file and hands it to decodeFlac. Both call checkLimits before they allocate
 * sample storage. The process-wide Workers list owns the threads, and its closed flag is what
 * isClosing reports to a running decode. Peaks are cached under a mutex with weak references to
 * the audio.
 */
#include "Dsp/AudioDecode.h"

#include "Dsp/Mp3Decode.h"
#include "Dsp/WavSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>

namespace AudioDecode
{
namespace
{
    const char* const notAudioText = "this is not an audio file this app can read (wav, flac, mp3)";
    const char* const cutOffText = "the file is shorter than its header says (it is cut off)";
    const char* const closingText = "was not decoded (the app is closing)";
    const char* const tooLongText = "took too long to decode";

    constexpr juce::int64 largestFileBytes = 2147483648LL;
    // Milliseconds for one decode, counted from the moment decodeFile has recognised the format.
    constexpr double decodeTimeMs = 30000.0;
    constexpr int maxSourceChannels = 8;
    constexpr juce::int64 maxDecodedBytes = 104857600;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    void emptyAudio (DecodedAudio& out)
    {
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity. The sample rate is left as it was.
        std::vector<float>().swap (out.samples);
        out.frames = 0;
        out.channels = 0;
    }

    using ByteReading::le16;
    using ByteReading::le32;

    // A whole number when the value is whole, else one decimal.
    juce::String secondsText (double seconds, bool whole)
    {
        if (whole)
            return juce::String ((juce::int64) std::llround (seconds));
        return juce::String (seconds, 1);
    }

    //==========================================================================
    // WAV: read from the stream in pieces, never the whole file at once.

    struct WavLayout
    {
        // Stays empty until a "fmt " chunk is found, as dataStart stays -1 until a "data" chunk
        // is; decodeWav takes either as missing audio.
        std::vector<uint8_t> fmt;
        juce::int64 dataStart = -1;
        uint32_t dataSize = 0;
    };

    // Finds the "fmt " and "data" chunks; answers a text on failure.
    juce::String scanWavChunks (juce::FileInputStream& in, juce::int64 fileLength, WavLayout& layout)
    {
        // The first chunk header spans bytes 12 to 19, so a shorter file holds none. That is no
        // error here: the layout stays empty and decodeWav reports it.
        if (fileLength <= 19)
            return {};

        juce::int64 position = 12;
        for (int chunk = 0; chunk < 4096; ++chunk)
        {
            uint8_t header[8];
            if (! in.setPosition (position) || in.read (header, 8) != 8)
                return "the file cannot be read";

            const uint32_t size = le32 (header + 4);
            if (std::memcmp (header, "fmt ", 4) == 0)
            {
                // At least 16 bytes, because readWavFormat reads up to offset 15 without looking
                // at the size again.
                if (size < 16 || size > 64)
                    return "this wav file has a broken header";
                layout.fmt.assign (size, 0);
                if (in.read (layout.fmt.data(), (int) size) != (int) size)
                    return "this wav file has a broken header";
            }
            else if (std::memcmp (header, "data", 4) == 0)
            {
                // The scan ends at the first data chunk, so a fmt chunk stored after it is not
                // seen.
                layout.dataStart = position + 8;
                layout.dataSize = size;
                return {};
            }

            // Chunks are padded to an even length that the size field leaves out: a chunk of 5
            // bytes moves on by 8 + 5 + 1 = 14. The sum is 64-bit, so a size near 4 GB cannot wrap
            // it backwards.
            position += 8 + (juce::int64) size + (size & 1);
            if (position + 8 > fileLength)
                break;
        }
        return {};
    }

    struct WavFormat
    {
        uint32_t tag = 0, channels = 0, bits = 0;
        double sampleRate = 0;
    };

    juce::String readWavFormat (const std::vector<uint8_t>& fmt, WavFormat& format)
    {
        format.tag = le16 (fmt.data());
        format.channels = le16 (fmt.data() + 2);
        format.sampleRate = (double) le32 (fmt.data() + 4);
        format.bits = le16 (fmt.data() + 14);

        // With this tag the real one is in the 16-byte identifier at offset 24: its first two
        // bytes are the tag and the other 14 have to match standardTail. The identifier ends at
        // byte 40, hence the size check.
        if (format.tag == 0xFFFE)
        {
            static const uint8_t standardTail[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
            if (fmt.size() < 40)
                return "this wav file has a broken header";
            if (std::memcmp (fmt.data() + 26, standardTail, sizeof (standardTail)) != 0)
                return "this wav file uses a sub-format this app does not read";
            format.tag = le16 (fmt.data() + 24);
        }

        const bool integer = format.tag == 1 && (format.bits == 8 || format.bits == 16 || format.bits == 24 || format.bits == 32);
        const bool floating = format.tag == 3 && format.bits == 32;
        if (! integer && ! floating)
            return "this app reads wav files of 8, 16, 24 or 32-bit integers or 32-bit float";
        return {};
    }

    // Converts `frames` frames of `inChannels` stored samples into `outChannels` floats each.
    template <typename Convert>
    void convertFrames (const uint8_t* src, size_t frameBytes, size_t sampleBytes, int frames,
                        int outChannels, float* dest, Convert convert)
    {
        // src moves by the whole stored frame while only the first outChannels samples are read,
        // so extra channels drop out. With six 16-bit channels frameBytes is 12 and the reads are
        // at offsets 0 and 2.
        for (int f = 0; f < frames; ++f, src += frameBytes)
            for (int c = 0; c < outChannels; ++c)
                *dest++ = convert (src + (size_t) c * sampleBytes);
    }

    // Chooses the conversion once per piece, not per sample. Expects a tag and bit count that
    // readWavFormat accepted, which is why the default case can stand for 32 bits.
    void convertWavPiece (const WavFormat& format, const uint8_t* src, size_t frameBytes, int frames,
                          int outChannels, float* dest)
    {
        if (format.tag == 3)
        {
            convertFrames (src, frameBytes, 4, frames, outChannels, dest, [] (const uint8_t* p) { return WavSamples::fromFloat32 (p); });
            return;
        }

        switch (format.bits)
        {
            case 8:  convertFrames (src, frameBytes, 1, frames, outChannels, dest, [] (const uint8_t* p) { return WavSamples::fromUnsigned8 (p); }); break;
            case 16: convertFrames (src, frameBytes, 2, frames, outChannels, dest, [] (const uint8_t* p) { return WavSamples::fromInt16 (p); }); break;
            case 24: convertFrames (src, frameBytes, 3, frames, outChannels, dest, [] (const uint8_t* p) { return WavSamples::fromInt24 (p); }); break;
            default: convertFrames (src, frameBytes, 4, frames, outChannels, dest, [] (const uint8_t* p) { return WavSamples::fromInt32 (p); }); break;
        }
    }

    juce::String decodeWav (const juce::File& file, double maxSeconds, DecodedAudio& out, double deadline)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return "the file cannot be read";

        const juce::int64 fileLength = in.getTotalLength();
        WavLayout layout;
        if (auto error = scanWavChunks (in, fileLength, layout); error.isNotEmpty())
            return error;
        if (layout.fmt.empty() || layout.dataStart < 0)
            return "this wav file has no audio";

        WavFormat format;
        if (auto error = readWavFormat (layout.fmt, format); error.isNotEmpty())
            return error;
        // Zero channels would make frameBytes zero and the division below undefined.
        if (format.channels == 0 || layout.dataSize == 0 || layout.dataSize == 0xFFFFFFFFu)
            return "it has no audio";

        const size_t frameBytes = (size_t) format.channels * format.bits / 8;
        // Rounds down, so a partial frame at the end is dropped: 10 bytes of 4-byte frames give 2
        // frames.
        const juce::int64 frames = (juce::int64) (layout.dataSize / frameBytes);
        if (auto error = checkLimits (format.sampleRate, (int) format.channels, frames, maxSeconds); error.isNotEmpty())
            return error;
        // Comes before the allocation, so a short file with a large stated size costs no sample
        // memory.
        if (fileLength < layout.dataStart + frames * (juce::int64) frameBytes)
            return cutOffText;

        const int outChannels = (int) std::min<uint32_t> (format.channels, 2);
        out.frames = (int32_t) frames;
        out.channels = outChannels;
        out.sampleRate = format.sampleRate;
        out.samples.assign ((size_t) frames * (size_t) outChannels, 0.0f);

        // Pieces of at most 4 MiB, which is 1048576 frames of 16-bit stereo. The size also sets
        // how often the deadline and the closing flag are looked at.
        const juce::int64 pieceFrames = std::max<juce::int64> ((juce::int64) (4194304 / frameBytes), 1);
        std::vector<uint8_t> buffer ((size_t) std::min (pieceFrames, frames) * frameBytes);

        for (juce::int64 done = 0; done < frames;)
        {
            const char* failure = nullptr;
            const int count = (int) std::min (pieceFrames, frames - done);
            const int bytes = (int) ((size_t) count * frameBytes);
            if (now() > deadline)
                failure = tooLongText;
            else if (isClosing())
                failure = closingText;
            else if (! in.setPosition (layout.dataStart + done * (juce::int64) frameBytes) || in.read (buffer.data(), bytes) != bytes)
                failure = "could not be read";

            if (failure != nullptr)
            {
                emptyAudio (out);
                return failure;
            }

            convertWavPiece (format, buffer.data(), frameBytes, count, outChannels,
                             out.samples.data() + (size_t) done * (size_t) outChannels);
            done += count;
        }
        return {};
    }

    //==========================================================================
    // FLAC: the 42 header bytes are checked before the whole file is read.

    juce::String decodeFlacFile (const juce::File& file, const uint8_t* head, juce::int64 fileSize,
                                 double maxSeconds, DecodedAudio& out, double deadline)
    {
        const juce::String noStreamInfo = "this flac file does not start with its stream information";
        // Byte 4 holds the block type below a last-block flag, which the mask removes, and bytes 5
        // to 7 hold the block length. The offsets used below are right only when this first block
        // is type 0 and 34 bytes long.
        if (fileSize < 42 || (head[4] & 0x7F) != 0 || head[5] != 0 || head[6] != 0 || head[7] != 34)
            return noStreamInfo;

        // The packed fields start 10 bytes into the block body: 4 + 4 + 10 = 18. Bytes 0A C4 42 F0
        // give a rate of 44100, 2 channels and 16 bits.
        const uint8_t* info = head + 18;
        const uint32_t rate = ((uint32_t) info[0] << 12) | ((uint32_t) info[1] << 4) | (info[2] >> 4);
        const int channels = ((info[2] >> 1) & 7) + 1;
        const int bits = (((info[2] & 1) << 4) | (info[3] >> 4)) + 1;
        const juce::int64 total = ((juce::int64) (info[3] & 0x0F) << 32) | ((juce::int64) info[4] << 24)
                                | ((juce::int64) info[5] << 16) | ((juce::int64) info[6] << 8) | info[7];

        if (total == 0)
            return "this flac file does not say how long it is";
        if (bits < 4)
            return "this flac file uses " + juce::String (bits) + "-bit samples; flac files of 4 to 32 bits can be loaded";
        if (auto error = checkLimits ((double) rate, channels, total, maxSeconds); error.isNotEmpty())
            return error;
        // Allows four bytes for each sample of each channel plus 16 MiB for everything else. After
        // checkLimits that is at most 8 x 13107200 x 4 + 16777216 = 436207616 bytes, so the casts
        // of the size to int below hold.
        if (channels * total * 4 + 16777216 < fileSize)
            return "the file is larger than its audio could be";

        std::vector<uint8_t> bytes;
        try
        {
            bytes.resize ((size_t) fileSize);
        }
        catch (const std::bad_alloc&)
        {
            return "the file cannot be read";
        }

        {
            juce::FileInputStream in (file);
            // The length is compared again because the file may have changed since decodeFile
            // measured it, and the buffer has the earlier size.
            if (! in.openedOk() || in.getTotalLength() != fileSize || in.read (bytes.data(), (int) fileSize) != (int) fileSize)
                return "the file cannot be read";
        }

        // total is also the frame limit, so a stream that now claims more than was checked above
        // is refused.
        const juce::String result = decodeFlac (bytes.data(), (uint64_t) fileSize, total, 2, deadline, &out, true);
        if (result.isEmpty())
            return {};
        if (result == "is truncated")
            return cutOffText;
        if (result.startsWith ("was not decoded") || result.startsWith ("took too long"))
            return result;
        return "this flac file " + result;
    }

    enum class Kind { wav, flac, mp3, unknown };

    // Reads up to offset 11, so the caller must supply at least 12 bytes. The last mp3 test wants
    // eleven set bits in a row, the start of a frame with no tag before it.
    Kind kindOf (const uint8_t* b)
    {
        if (std::memcmp (b, "RIFF", 4) == 0 && std::memcmp (b + 8, "WAVE", 4) == 0) return Kind::wav;
        if (std::memcmp (b, "fLaC", 4) == 0) return Kind::flac;
        if (b[0] == 'I' && b[1] == 'D' && b[2] == '3') return Kind::mp3;
        if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) return Kind::mp3;
        return Kind::unknown;
    }

    //==========================================================================
    struct PeaksCache
    {
        struct Entry
        {
            // Keeps no sound alive, and guards the raw address in the key: a new sound allocated
            // where a freed one was fails the comparison in waveformPeaks.
            std::weak_ptr<const DecodedAudio> audio;
            std::vector<float> peaks;
        };

        std::mutex lock;
        std::map<std::pair<const DecodedAudio*, int>, Entry> entries;
    };

    PeaksCache& peaksCache()
    {
        static PeaksCache cache;
        return cache;
    }

    // Both peak functions clamp through this, so requests for 5 and 16 points share one cache
    // entry.
    int clampPoints (int points) { return std::clamp (points, 16, 2048); }
}

//==============================================================================
juce::String checkLimits (double sampleRate, int channels, juce::int64 frames, double maxSeconds)
{
    // Written as a negated range so that a NaN rate fails as well.
    if (! (sampleRate >= 8000.0 && sampleRate <= 192000.0))
        return "its sample rate is not supported";
    if (channels <= 0 || frames <= 0)
        return "it has no audio";
    if (channels > maxSourceChannels)
        return "it has " + juce::String (channels) + " channels; files with 1 to "
             + juce::String (maxSourceChannels) + " channels can be loaded";

    const double seconds = (double) frames / sampleRate;
    // The small margin lets a sound of exactly the allowed length pass despite rounding in the
    // division.
    if (seconds > maxSeconds + 1e-9)
    {
        // Whole seconds are shown only when they still exceed the limit: against 30 s, 30.6 prints
        // as 31, but 30.4 would round to 30 and so keeps its decimal.
        const bool roundedAbove = (double) std::llround (seconds) > maxSeconds;
        return "it is " + secondsText (seconds, roundedAbove) + " s long and this slot takes at most "
             + secondsText (maxSeconds, maxSeconds == std::floor (maxSeconds)) + " s";
    }

    // Also keeps the frame count at 26214400 or less, so it fits the 32-bit DecodedAudio::frames.
    if ((juce::int64) std::min (channels, 2) * frames * 4 > maxDecodedBytes)
        return "it is too long (over 100 MB decoded)";
    return {};
}

juce::String decodeFile (const juce::File& file, double maxSeconds, DecodedAudio& out)
{
    emptyAudio (out);
    out.sampleRate = 0.0;

    if (! file.existsAsFile())
        return "the file is gone";
    const juce::int64 fileSize = file.getSize();
    if (fileSize > largestFileBytes)
        return "the file is too large";

    // Zero-filled because a file may end after 16 bytes; only the FLAC path looks further, and it
    // checks the file size first.
    uint8_t head[42] = {};
    {
        juce::FileInputStream in (file);
        if (! in.openedOk() || in.read (head, 16) != 16)
            return notAudioText;
        [[maybe_unused]] const int more = in.read (head + 16, 26);
    }

    const Kind kind = kindOf (head);
    const double deadline = now() + decodeTimeMs;
    switch (kind)
    {
        case Kind::wav:  return decodeWav (file, maxSeconds, out, deadline);
        case Kind::flac: return decodeFlacFile (file, head, fileSize, maxSeconds, out, deadline);
        case Kind::mp3:  return decodeMp3 (file, maxSeconds, out, deadline, [] { return isClosing(); });
        case Kind::unknown: break;
    }
    return notAudioText;
}

//==============================================================================
Workers::~Workers()
{
    close();
}

bool Workers::run (std::function<void()> job)
{
    std::unique_lock<std::mutex> held (lock);
    if (closed.load())
    {
        // The job is destroyed without the lock, because destroying what it captured can run code
        // that uses this list.
        held.unlock();
        job = nullptr;
        return false;
    }

    // Destroying or assigning over a joinable thread ends the program, so finished ones are joined
    // inside the predicate, before remove_if moves later entries onto them. Such a join is short,
    // as setting done is the last step of the thread.
    auto finished = std::remove_if (workers.begin(), workers.end(), [] (Entry& entry)
    {
        if (! entry.done->load())
            return false;
        if (entry.thread.joinable())
            entry.thread.join();
        return true;
    });
    workers.erase (finished, workers.end());

    auto done = std::make_shared<std::atomic<bool>> (false);
    std::thread thread ([job = std::move (job), done]() mutable
    {
        job();
        // The captures are released before done is set, so an entry seen as finished holds nothing
        // of its job any more.
        job = nullptr;
        done->exchange (true);
    });
    workers.push_back ({ std::move (thread), std::move (done) });
    return true;
}

void Workers::close()
{
    // Set before the lock is taken, so running decodes can begin to stop at once. run() tests the
    // flag under the lock: a job is either in the list already and joined here, or refused.
    closed.exchange (true);
    std::lock_guard<std::mutex> held (lock);
    for (auto& entry : workers)
        if (entry.thread.joinable())
            entry.thread.join();
    workers.clear();
}

size_t Workers::pending()
{
    std::lock_guard<std::mutex> held (lock);
    return workers.size();
}

Workers& workers()
{
    static Workers& list = []() -> Workers&
    {
        // The streams a decoder uses count their instances in statics of their own (debug builds);
        // making one first lets those statics outlive this list, whose destructor waits for decoders.
        { juce::FileInputStream first { juce::File() }; }
        static Workers made;
        return made;
    }();
    return list;
}

bool isClosing()
{
    return workers().closed.load();
}

bool runOnWorker (std::function<void()> job)
{
    return workers().run (std::move (job));
}

//==============================================================================
std::vector<float> computePeaks (const DecodedAudio& audio, int points)
{
    const int n = clampPoints (points);
    std::vector<float> peaks ((size_t) n * 2, 0.0f);
    const juce::int64 frames = audio.frames;
    const int channels = audio.channels;
    // Zeros, not an empty answer, come back when there is no sound or fewer samples than the
    // counts claim, so the caller still gets 2 x n values.
    if (frames <= 0 || channels <= 0 || audio.samples.size() < (size_t) frames * (size_t) channels)
        return peaks;

    const auto finish = [] (double v) { return (float) (std::round (std::clamp (v, -1.0, 1.0) * 10000.0) / 10000.0); };
    for (int i = 0; i < n; ++i)
    {
        // Each point covers at least one frame: with 8 frames and 16 points, points 2 and 3 both
        // cover frame 1.
        const juce::int64 first = i * frames / n;
        const juce::int64 end = std::min (std::max ((i + 1) * frames / n, first + 1), frames);
        double lo = std::numeric_limits<double>::max();
        double hi = std::numeric_limits<double>::lowest();
        for (juce::int64 f = first; f < end; ++f)
        {
            const float* frame = audio.samples.data() + (size_t) f * (size_t) channels;
            double sum = 0.0;
            for (int c = 0; c < channels; ++c)
                sum += frame[c];
            // The extremes are those of the channel average, so opposite signals in left and right
            // cancel out in the drawing.
            const double mean = sum / channels;
            lo = std::min (lo, mean);
            hi = std::max (hi, mean);
        }
        if (first < end)
        {
            peaks[(size_t) i * 2] = finish (lo);
            peaks[(size_t) i * 2 + 1] = finish (hi);
        }
    }
    return peaks;
}

std::vector<float> waveformPeaks (const std::shared_ptr<const DecodedAudio>& audio, int points)
{
    if (audio == nullptr)
        return {};
    const int n = clampPoints (points);
    const auto key = std::make_pair (audio.get(), n);
    auto& cache = peaksCache();

    {
        std::lock_guard<std::mutex> held (cache.lock);
        if (auto found = cache.entries.find (key); found != cache.entries.end())
            if (found->second.audio.lock() == audio)
                return found->second.peaks;
    }

    // Computed without the lock so other callers are not held up. Two threads may do the same work
    // at once; the later result then replaces an equal one.
    auto peaks = computePeaks (*audio, n);

    std::lock_guard<std::mutex> held (cache.lock);
    // Expired entries go first. If 32 live ones remain, the lowest in key order is dropped, which
    // need not be the oldest, so the map never exceeds 32.
    for (auto it = cache.entries.begin(); it != cache.entries.end();)
        it = it->second.audio.expired() ? cache.entries.erase (it) : std::next (it);
    if (cache.entries.size() > 31)
        cache.entries.erase (cache.entries.begin());
    cache.entries[key] = { audio, peaks };
    return peaks;
}
}
