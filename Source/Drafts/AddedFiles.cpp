// Checks and cleaning of files a person adds: recognised by their first bytes, sounds decoded and
// written again as plain WAV or FLAC, fonts kept only as WOFF2, pictures refused on this computer.
#include "Drafts/DraftAssets.h"
#include "Dsp/AudioDecode.h"
#include "Foundation/FileUtil.h"
#include "Platform/SystemRandom.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace
{
using DraftAssets::CleanResult;

constexpr int maxChannels = 8;
constexpr int pieceFrames = 4096;

const juce::String& damagedText()
{
    static const juce::String text ("looks damaged or cut off. Save it again and add it once more.");
    return text;
}

const char* const notNowText = "could not be cleaned just now. Try again.";
const char* const aiffKindText = "uses a kind of aiff orvek cannot read. Save it as wav.";
const char* const rateText = "has a sample rate orvek cannot use. Save it at 44.1 or 48 kHz.";
const char* const silentText = "has no sound in it.";

CleanResult refusal (const juce::String& error)
{
    CleanResult r;
    r.error = error;
    return r;
}

bool startsWith (const juce::uint8* d, size_t size, size_t at, const char* text)
{
    const auto n = std::strlen (text);
    return size >= at + n && std::memcmp (d + at, text, n) == 0;
}

juce::uint32 be32 (const juce::uint8* p) { return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | p[3]; }
// Signed, so an AIFF channel count or bit depth with its top bit set turns negative and fails the
// "below 1" test in aiffToWav.
juce::int16 be16 (const juce::uint8* p) { return (juce::int16) (((unsigned) p[0] << 8) | p[1]); }
unsigned le16 (const juce::uint8* p) { return (unsigned) p[0] | ((unsigned) p[1] << 8); }
juce::uint32 le32 (const juce::uint8* p) { return le16 (p) | ((juce::uint32) le16 (p + 2) << 16); }

// The 80-bit IEEE 754 extended number of an AIFF rate.
double extendedToDouble (const juce::uint8* p)
{
    // One sign bit, 15 exponent bits with a bias of 16383, then 64 mantissa bits with an explicit
    // leading one, hence the extra 63 in the shift. For 44100 Hz the exponent is 0x400E (16398)
    // and the mantissa starts with 0xAC44: 0xAC44 * 2^48 * 2^(16398 - 16383 - 63) = 44100.
    const bool negative = (p[0] & 0x80) != 0;
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    juce::uint64 mantissa = 0;
    for (int i = 0; i < 8; ++i)
        mantissa = (mantissa << 8) | p[2 + i];
    if (exponent == 0 && mantissa == 0)
        return 0.0;
    if (exponent == 0x7FFF)
        return negative ? -HUGE_VAL : HUGE_VAL;
    const double value = std::ldexp ((double) mantissa, exponent - 16383 - 63);
    return negative ? -value : value;
}

// Takes the pointer by reference and moves it past what was written, so header fields follow one
// another by call order alone.
void putLe16 (juce::uint8*& p, unsigned v) { *p++ = (juce::uint8) v; *p++ = (juce::uint8) (v >> 8); }
void putLe32 (juce::uint8*& p, juce::uint32 v) { putLe16 (p, v & 0xFFFF); putLe16 (p, v >> 16); }

// The canonical 44-byte WAV header.
void writeWavHeader (juce::uint8* p, juce::uint32 dataBytes, int channels, int rate, int bits, bool isFloat)
{
    std::memcpy (p, "RIFF", 4); p += 4;
    // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk and
    // 8 of the data chunk's header make 36.
    putLe32 (p, dataBytes + 36);
    std::memcpy (p, "WAVEfmt ", 8); p += 8;
    putLe32 (p, 16);
    putLe16 (p, isFloat ? 3 : 1);
    putLe16 (p, (unsigned) channels);
    putLe32 (p, (juce::uint32) rate);
    // Bytes per second, then bytes per frame: 16-bit stereo at 44100 Hz gives 2 * 16 / 8 * 44100 =
    // 176400 and 4.
    putLe32 (p, (juce::uint32) (channels * bits / 8 * rate));
    putLe16 (p, (unsigned) (channels * bits / 8));
    putLe16 (p, (unsigned) bits);
    std::memcpy (p, "data", 4); p += 4;
    putLe32 (p, dataBytes);
}

int roundedRate (double rate) { return (int) std::nearbyint (rate); }

struct SourceDepth
{
    int bits = 16;
    bool isFloat = false;
};

// Reads the sample depth from the file's own header, because the decoded floats no longer show it.
// Other formats, such as mp3, and a wav without a usable fmt chunk keep the default of 16 bits.
SourceDepth sourceDepth (const juce::MemoryBlock& bytes, const juce::String& format)
{
    SourceDepth depth;
    const auto* d = static_cast<const juce::uint8*> (bytes.getData());
    const auto size = bytes.getSize();
    // STREAMINFO ends at byte 42 and holds the depth less one in five bits, split over two bytes.
    // For 24 bits the value is 23, binary 10111: 1 from byte 20 and 7 from byte 21, so 16 + 7 + 1
    // = 24.
    if (format == "flac" && size >= 42)
        depth.bits = (((d[20] & 1) << 4) | (d[21] >> 4)) + 1;
    else if (format == "wav")
    {
        size_t at = 12;
        for (int n = 0; n < 4096 && at + 8 <= size; ++n)
        {
            const auto chunkSize = le32 (d + at + 4);
            if (std::memcmp (d + at, "fmt ", 4) == 0 && chunkSize >= 16 && at + 8 + 16 <= size)
            {
                const auto* f = d + at + 8;
                depth.bits = (int) le16 (f + 14);
                auto tag = le16 (f);
                // The extensible tag only says that the real one is in the sub-format, whose first
                // two bytes lie 24 into the chunk.
                if (tag == 0xFFFE && chunkSize >= 40 && at + 8 + 26 <= size)
                    tag = le16 (f + 24);
                depth.isFloat = tag == 3;
                break;
            }
            // Chunks are padded to an even length: one of 5 bytes at 12 puts the next at 12 + 8 +
            // 5 + 1 = 26. A size beyond the file simply ends the loop.
            at += 8 + (size_t) chunkSize + (chunkSize & 1);
        }
    }
    return depth;
}

juce::String roundedLength (double seconds)
{
    // 89 seconds stay seconds, while 90 are 1.5 minutes and read "2 minutes", since nearbyint
    // rounds halves to the even number.
    if (seconds < 90.0)
        return juce::String ((juce::int64) std::nearbyint (seconds)) + " seconds";
    return juce::String ((juce::int64) std::nearbyint (seconds / 60.0)) + " minutes";
}

// A private folder of its own for one cleaning, deleted with everything in it when it goes.
struct CleaningFolder
{
    // folder stays empty when there are no random bytes or the folder cannot be made, so the user
    // of this object must test it before writing.
    CleaningFolder()
    {
        juce::uint64 random = 0;
        if (! systemRandomBytes (&random, sizeof random))
            return;
        const auto candidate = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getChildFile ("orvek-clean-" + juce::String ((int) ::getpid()) + "-"
                                                 + juce::String::toHexString ((juce::int64) random).toLowerCase());
        if (FileUtil::createPrivateFolder (candidate))
            folder = candidate;
    }
    ~CleaningFolder()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }
    // Not copyable: the first copy to go would delete the folder while the other still uses it.
    CleaningFolder (const CleaningFolder&) = delete;
    CleaningFolder& operator= (const CleaningFolder&) = delete;

    juce::File folder;
};

// The sound for the decoder inside the private folder: a scratch copy, deleted after the call, so it
// is not flushed to disk.
bool writeScratch (const juce::File& file, const juce::MemoryBlock& bytes)
{
    juce::FileOutputStream out (file);
    // The stream buffers its writes, so the status is read after the flush; a disk that fills up
    // may show only then.
    return out.openedOk() && out.write (bytes.getData(), bytes.getSize()) && (out.flush(), out.getStatus().wasOk());
}

// Turns the decoder's message into the text for the user by looking for fragments of it. The first
// match wins, and a message that matches nothing counts as a damaged file, so new wording in the
// decoder ends up there.
juce::String decodeRefusal (const juce::String& t, const juce::String& kind)
{
    if (t.contains ("sample rate"))
        return rateText;
    if (t.contains ("channels"))
        return "has more than " + juce::String (maxChannels) + " channels. Save it as mono or stereo.";
    if (t.contains ("no audio"))
        return silentText;
    // Has to come before the next test: "took too long" also contains "too long" and would blame
    // the sound's length for a slow decode.
    if (t.contains ("took too long") || t.contains ("closing"))
        return notNowText;
    if (t.contains (" s long") || t.contains ("too long"))
        return "is too long. A sound can be 10 minutes, and 16 MB once cleaned.";
    // For mp3 these messages fall through to the damaged text, since for that kind there is no
    // other variant to point to.
    if (kind != "mp3" && (t.contains ("not an audio file") || t.contains ("reads wav files of") || t.contains ("sub-format")))
        return "uses a kind of " + kind + " orvek cannot read. Save it as 16 or 24-bit wav.";
    return damagedText();
}
}

namespace DraftAssets
{
// Goes by content alone, never by a file name. Each test checks the size before it reads, so short
// or empty data matches nothing and gives the empty text.
juce::String sniffKind (const void* data, size_t size)
{
    const auto* d = static_cast<const juce::uint8*> (data);
    auto at = [&] (size_t i) { return i < size ? d[i] : (juce::uint8) 0; };
    if (size >= 8 && std::memcmp (d, "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
    if (size >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return "jpeg";
    if (startsWith (d, size, 0, "RIFF") && startsWith (d, size, 8, "WEBP")) return "webp";
    if (startsWith (d, size, 0, "RIFF") && startsWith (d, size, 8, "WAVE")) return "wav";
    if (startsWith (d, size, 0, "GIF8") && size >= 6 && (at (4) == 0x37 || at (4) == 0x39) && at (5) == 0x61) return "gif";
    if (startsWith (d, size, 0, "BM") && size >= 26) return "bmp";
    if (size >= 4 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 0x2A && d[3] == 0) || (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 0x2A))) return "tiff";
    if (startsWith (d, size, 0, "fLaC")) return "flac";
    if (startsWith (d, size, 0, "FORM") && (startsWith (d, size, 8, "AIFF") || startsWith (d, size, 8, "AIFC"))) return "aiff";
    if (startsWith (d, size, 0, "wOF2")) return "woff2";
    if (startsWith (d, size, 0, "wOFF")) return "woff";
    if (startsWith (d, size, 0, "OTTO")) return "otf";
    if ((size >= 4 && d[0] == 0 && d[1] == 1 && d[2] == 0 && d[3] == 0) || startsWith (d, size, 0, "true")) return "ttf";
    if (startsWith (d, size, 4, "ftyp") && size >= 12)
    {
        // In this container family the brand follows "ftyp" at byte 8. A brand on neither list
        // gives the empty text at once instead of trying the frame tests below.
        const juce::String brand (reinterpret_cast<const char*> (d + 8), 4);
        for (auto* b : { "heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1" })
            if (brand == b)
                return "heic";
        for (auto* b : { "M4A ", "M4B ", "mp42", "mp41", "isom", "iso2" })
            if (brand == b)
                return "m4a";
        return {};
    }
    // Clearing bits 0 and 3 lets 0xF0, 0xF1, 0xF8 and 0xF9 through, the second bytes of an ADTS
    // frame. It must stand before the mp3 test, which takes everything from 0xE0 up and would
    // claim these too.
    if (size >= 2 && d[0] == 0xFF && (d[1] & ~0x09) == 0xF0) return "aac";
    if (startsWith (d, size, 0, "ID3")) return "mp3";
    if (size >= 2 && d[0] == 0xFF && d[1] > 0xDF) return "mp3";
    return {};
}

// Walks the chunks for COMM (the format) and SSND (the samples), checks that the two agree, then
// writes the same samples behind a WAV header without changing depth or rate. wav is touched only
// after every check has passed; a refusal returns its text and leaves it alone.
juce::String aiffToWav (const juce::MemoryBlock& aiff, juce::MemoryBlock& wav)
{
    const auto* d = static_cast<const juce::uint8*> (aiff.getData());
    const auto size = aiff.getSize();
    if (size < 12 || std::memcmp (d, "FORM", 4) != 0)
        return damagedText();
    const bool aifc = std::memcmp (d + 8, "AIFC", 4) == 0;
    juce::String compression ("NONE");
    int channels = 0, bits = 0;
    juce::uint32 frames = 0;
    double rate = 0.0;
    bool haveComm = false, haveSound = false;
    size_t soundAt = 0, soundBytes = 0;

    size_t at = 12;
    for (int n = 0; n < 4096 && size > 19 && at + 8 <= size; ++n)
    {
        const auto chunkSize = (size_t) be32 (d + at + 4);
        const bool sound = std::memcmp (d + at, "SSND", 4) == 0;
        // Only the sound chunk may claim more than the file holds. usable cuts it to what is
        // there, and the comparison with dataBytes further down decides whether samples are really
        // missing.
        if (! sound && at + 8 + chunkSize > size)
            return damagedText();
        const auto usable = juce::jmin (chunkSize, size - at - 8);
        const auto* c = d + at + 8;
        if (std::memcmp (d + at, "COMM", 4) == 0)
        {
            if (usable < 18 || (aifc && usable < 22))
                return damagedText();
            channels = be16 (c);
            frames = be32 (c + 2);
            bits = be16 (c + 6);
            rate = extendedToDouble (c + 8);
            if (aifc)
                compression = juce::String (reinterpret_cast<const char*> (c + 18), 4);
            haveComm = true;
        }
        else if (sound)
        {
            if (usable < 8)
                return damagedText();
            const auto offset = (size_t) be32 (c);
            if (usable < offset + 8)
                return damagedText();
            // The chunk's 8-byte header and two 4-byte fields, offset and block size, come before
            // the samples. With the chunk at 38 and offset 0 they start at 54, and a chunk size of
            // 4008 leaves 4000 bytes of sound.
            soundAt = at + 16 + offset;
            soundBytes = usable - 8 - offset;
            haveSound = true;
        }
        const auto next = at + 8 + chunkSize + (chunkSize & 1);
        if (next + 8 > size)
            break;
        at = next;
    }
    if (! haveComm || channels < 1 || bits < 1 || ! haveSound)
        return damagedText();

    // Plain AIFF keeps the "NONE" set at the start. "sowt" is little-endian as WAV is; the other
    // accepted kinds, 32-bit float included, are big-endian and get their bytes turned round.
    bool isFloat = false, littleEndian = false;
    if (compression == "fl32" || compression == "FL32")
        isFloat = true;
    else if (compression == "sowt")
        littleEndian = true;
    else if (compression != "NONE" && compression != "twos")
        return aiffKindText;
    if (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return aiffKindText;
    if (channels > maxChannels)
        return "has " + juce::String (channels) + " channels. A sound can have up to " + juce::String (maxChannels) + ".";
    // Also stops a rate of 0 or infinity before the division by rate below.
    if (! (rate >= 8000.0 && rate <= 192000.0))
        return rateText;
    if (frames == 0)
        return silentText;
    if ((double) frames / rate > 600.0)
        return "is " + juce::String ((juce::int64) std::nearbyint ((double) frames / rate / 60.0)) + " minutes long. A sound can be 10 minutes.";
    const auto bytesPerSample = (size_t) bits / 8;
    // Worked out in 64 bits: 1000 stereo frames of 16 bits need 1000 * 2 * 2 = 4000 bytes. The
    // upper limit leaves room for the 36 that the header adds in a 32-bit field.
    const auto dataBytes = (juce::uint64) frames * (juce::uint64) channels * bytesPerSample;
    if (soundBytes < dataBytes || dataBytes > 0xFFFFFFFFull - 36)
        return damagedText();

    wav.setSize (44 + (size_t) dataBytes);
    auto* out = static_cast<juce::uint8*> (wav.getData());
    writeWavHeader (out, (juce::uint32) dataBytes, channels, roundedRate (rate), bits, isFloat);
    out += 44;
    const auto* in = d + soundAt;
    // A whole number of frames, 24576 bytes for 24-bit stereo, so a sample is never split between
    // two pieces when its bytes are reversed.
    const auto pieceBytes = (size_t) pieceFrames * (size_t) channels * bytesPerSample;
    for (juce::uint64 done = 0; done < dataBytes; done += pieceBytes)
    {
        const auto n = (size_t) juce::jmin ((juce::uint64) pieceBytes, dataBytes - done);
        // 8-bit samples are signed in AIFF and unsigned in WAV: silence goes from 0 to 128, and
        // the lowest value, 0x80, to 0.
        if (bits == 8)
            for (size_t i = 0; i < n; ++i)
                out[i] = (juce::uint8) (in[i] - 128);
        else if (littleEndian)
            std::memcpy (out, in, n);
        else
            for (size_t i = 0; i < n; i += bytesPerSample)
                for (size_t b = 0; b < bytesPerSample; ++b)
                    out[i + b] = in[i + bytesPerSample - 1 - b];
        in += n;
        out += n;
    }
    return {};
}

// Expects interleaved samples and a depth of 16, 24 or 32, where 32 means float. The data size
// goes into a 32-bit header field, so the caller has to keep the sound small enough; cleanSound
// does so with its size test.
juce::MemoryBlock encodeWav (const float* samples, int frames, int channels, int sampleRate, int bits)
{
    const auto bytesPerSample = (size_t) bits / 8;
    const auto dataBytes = (size_t) frames * (size_t) channels * bytesPerSample;
    juce::MemoryBlock wav (44 + dataBytes);
    auto* out = static_cast<juce::uint8*> (wav.getData());
    writeWavHeader (out, (juce::uint32) dataBytes, channels, sampleRate, bits, bits == 32);
    out += 44;
    const auto total = (size_t) frames * (size_t) channels;
    for (size_t start = 0; start < total; start += (size_t) pieceFrames * (size_t) channels)
    {
        const auto end = juce::jmin (total, start + (size_t) pieceFrames * (size_t) channels);
        for (auto i = start; i < end; ++i)
        {
            float x = samples[i];
            if (! std::isfinite (x))
                x = 0.0f;
            if (bits == 32)
            {
                // Float samples keep values beyond -1 to 1; only those that are not finite have
                // become 0.
                std::memcpy (out, &x, 4);
                out += 4;
                continue;
            }
            const double clamped = juce::jlimit (-1.0, 1.0, (double) x);
            if (bits == 16)
            {
                // Full scale has one step less on the positive side: 1.0 gives 32768 and is
                // limited to 32767, while -1.0 gives -32768 and fits.
                const auto v = (int) juce::jlimit (-32768.0, 32767.0, std::nearbyint (clamped * 32768.0));
                *out++ = (juce::uint8) v;
                *out++ = (juce::uint8) (v >> 8);
            }
            else
            {
                const auto v = (int) juce::jlimit (-8388608.0, 8388607.0, std::nearbyint (clamped * 8388608.0));
                *out++ = (juce::uint8) v;
                *out++ = (juce::uint8) (v >> 8);
                *out++ = (juce::uint8) (v >> 16);
            }
        }
    }
    return wav;
}

// Needs at least one channel and interleaved samples. An empty block means that encoding failed.
juce::MemoryBlock encodeFlac (const DecodedAudio& audio, int bits)
{
    juce::MemoryBlock flac;
    {
        juce::FlacAudioFormat format;
        // The writer owns the stream once it exists. Both go at the end of this inner block, which
        // finishes the FLAC data in flac; reading it any earlier could find it incomplete.
        auto* stream = new juce::MemoryOutputStream (flac, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream, audio.sampleRate, (unsigned int) audio.channels, bits, {}, 5));
        if (writer == nullptr)
        {
            // Without a writer nothing has taken the stream over, so it is deleted here.
            delete stream;
            return {};
        }
        constexpr int block = 65536;
        juce::AudioBuffer<float> buffer (audio.channels, block);
        for (int start = 0; start < audio.frames; start += block)
        {
            const int n = juce::jmin (block, audio.frames - start);
            for (int ch = 0; ch < audio.channels; ++ch)
            {
                auto* dest = buffer.getWritePointer (ch);
                // First sample of this channel in the block; the loop then steps by the channel
                // count. For stereo, the second block of the right channel starts at 65536 * 2 + 1
                // = 131073.
                const auto* src = audio.samples.data() + (size_t) start * (size_t) audio.channels + (size_t) ch;
                for (int i = 0; i < n; ++i)
                {
                    const float x = src[(size_t) i * (size_t) audio.channels];
                    dest[i] = std::isfinite (x) ? juce::jlimit (-1.0f, 1.0f, x) : 0.0f;
                }
            }
            if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
                return {};
        }
    }
    if (flac.isEmpty())
        return {};
    return stripAssetMetadata ("x.flac", flac);
}

PictureCopy makeSmallerCopy (const juce::MemoryBlock&)
{
    PictureCopy copy;
    copy.error = "the smaller copy could not be made";
    return copy;
}

juce::String sizeMB (juce::int64 bytes)
{
    const double m = (double) bytes / 1048576.0;
    if (m < 10.0)
    {
        // One decimal below 10 MB: 1.25 becomes 12.5 tenths, then 13, and reads "1.3 MB".
        const double tenths = std::round (m * 10.0);   // halves away from zero
        return juce::String (tenths / 10.0, 1) + " MB";
    }
    return juce::String ((juce::int64) std::nearbyint (m)) + " MB";
}

juce::String sizeText (juce::int64 bytes)
{
    if (bytes <= 0)
        return "0 MB";
    // Rounds to the nearest KB but never shows 0: 1536 bytes read "2 KB" and 100 bytes "1 KB".
    if (bytes < 1048576)
        return juce::String (juce::jmax ((juce::int64) 1, (bytes + 512) / 1024)) + " KB";
    return sizeMB (bytes);
}
}

// Decodes the sound and writes it anew, so only samples, rate, channel count and depth carry over
// from the added file. AIFF is first turned into WAV for the decoder. The result is WAV if that
// fits the size limit, else FLAC; a FLAC source stays FLAC.
CleanResult cleanSound (const juce::MemoryBlock& bytes, const juce::String& kind)
{
    CleanResult result;
    result.description = kind + " sound";
    auto fail = [&result] (const juce::String& error) {
        result.error = error;
        result.bytes.reset();
        result.format = {};
        return result;
    };

    const juce::MemoryBlock* working = &bytes;
    juce::MemoryBlock converted;
    juce::String format = kind;
    if (kind == "aiff")
    {
        if (const auto refused = DraftAssets::aiffToWav (bytes, converted); refused.isNotEmpty())
            return fail (refused);
        working = &converted;
        format = "wav";
    }
    else if (kind == "m4a" || kind == "aac")
        return fail ("cannot be read on this computer. Save it as wav or mp3 first.");

    // Has to be read before converted is emptied below, since for AIFF working points at it.
    const auto depth = sourceDepth (*working, format);

    DecodedAudio audio;
    {
        // Lives only for this block, so the scratch copy is gone before encoding starts, and also
        // on each early return.
        CleaningFolder cleaning;
        const auto sound = cleaning.folder.getChildFile ("sound");
        if (cleaning.folder == juce::File() || ! writeScratch (sound, *working))
            return fail (notNowText);
        // Gives back the converted AIFF's memory before decoding needs its own; working must not
        // be read after this.
        converted.reset();
        if (const auto refused = AudioDecode::decodeFile (sound, 600.0, audio); refused.isNotEmpty())
            return fail (decodeRefusal (refused, kind));
    }
    if (audio.frames <= 0 || audio.channels <= 0)
        return fail (silentText);

    // Float sources stay 32-bit float, integers above 16 bits become 24, the rest 16. FLAC is
    // written from integers here, so a float source gets 24 bits there.
    const int wavBits = depth.isFloat ? 32 : depth.bits > 16 ? 24 : 16;
    const int flacBits = depth.isFloat || depth.bits > 16 ? 24 : 16;
    // The exact size is known before encoding: 60 seconds of 16-bit stereo at 44100 Hz are 44 +
    // 2646000 * 2 * 16 / 8 = 10584044 bytes.
    const auto wavBytes = 44 + (juce::int64) audio.frames * audio.channels * wavBits / 8;
    if (kind != "flac" && wavBytes <= DraftAssets::maxCleanedBytes)
    {
        result.bytes = DraftAssets::encodeWav (audio.samples.data(), audio.frames, audio.channels,
                                               roundedRate (audio.sampleRate), wavBits);
        result.format = "wav";
        return result;
    }
    auto flac = DraftAssets::encodeFlac (audio, flacBits);
    if (flac.isEmpty())
        return fail (notNowText);
    if ((juce::int64) flac.getSize() > DraftAssets::maxCleanedBytes)
        return fail ("is " + roundedLength ((double) audio.frames / audio.sampleRate) + " long, "
                     + DraftAssets::sizeText ((juce::int64) flac.getSize())
                     + " even after cleaning. A file can be 16 MB, so a shorter sound would fit.");
    result.bytes = std::move (flac);
    result.format = "flac";
    return result;
}

// The entry point for an added file: size first, then the kind by its first bytes, then the path
// for that kind. Either error is set or bytes, format and description are.
CleanResult checkAddedFile (const juce::MemoryBlock& bytes)
{
    if (bytes.isEmpty())
        return refusal ("is empty.");
    if ((juce::int64) bytes.getSize() > DraftAssets::maxLookedAtBytes)
        return refusal ("is " + DraftAssets::sizeText ((juce::int64) bytes.getSize()) + ". A file can be 16 MB.");
    const auto kind = DraftAssets::sniffKind (bytes.getData(), bytes.getSize());
    if (kind == "ttf" || kind == "otf" || kind == "woff")
        return refusal ("is a " + kind + " font. Fonts can be added as woff2 only for now.");
    if (kind == "woff2")
    {
        CleanResult r;
        PackageAssets::Info info;
        // An empty answer means the font passed. Unlike a sound, it is kept byte for byte and not
        // written again.
        if (PackageAssets::checkAsset ("x.woff2", static_cast<const juce::uint8*> (bytes.getData()), bytes.getSize(), info).isNotEmpty())
            return refusal ("is a font orvek cannot check. Save it again as woff2.");
        r.bytes = bytes;
        r.format = "woff2";
        r.description = "woff2 font";
        return r;
    }
    // Anything thrown on the way, such as a failed allocation for a large sound, becomes a refusal
    // and does not reach the caller.
    try
    {
        if (kind == "png" || kind == "jpeg" || kind == "webp" || kind == "heic" || kind == "gif" || kind == "bmp" || kind == "tiff")
            return refusal ("cannot be added on this computer yet. Pictures are cleaned on a Mac only for now.");
        if (kind == "wav" || kind == "flac" || kind == "mp3" || kind == "aiff" || kind == "m4a" || kind == "aac")
            return cleanSound (bytes, kind);
        return refusal ("cannot be added. Use a picture (png, jpg, heic), a sound (wav, mp3, aiff) or a woff2 font.");
    }
    catch (...)
    {
        return refusal (damagedText());
    }
}
