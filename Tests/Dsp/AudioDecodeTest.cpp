/*
 * Checks that WAV and FLAC input decodes to exact float samples, and that bad input gives a fixed
 * text and no samples. Most cases build or patch a file in memory, write it to a temporary
 * directory and pass it to decodeFile, which answers in whole sentences. The FLAC decoder is also
 * called directly with a frame limit, a deadline and a flag for trailing bytes, and answers with
 * sentence fragments. In both, an empty string means success. The corpus test compares against raw
 * reference samples stored beside the audio files, and the random tests use fixed seeds.
 */
#include "Dsp/AudioDecode.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

namespace
{
using Bytes = std::vector<uint8_t>;

const juce::String notAudio = "this is not an audio file this app can read (wav, flac, mp3)";
const juce::String cutOff = "the file is shorter than its header says (it is cut off)";
const juce::String damaged = "this flac file could not be decoded (damaged audio data)";

juce::File corpusDir() { return TestSupport::suiteBinaryDir().getChildFile ("audio"); }

Bytes readBytes (const juce::File& file)
{
    const auto block = TestSupport::readBinary (file);
    return Bytes ((const uint8_t*) block.getData(), (const uint8_t*) block.getData() + block.getSize());
}

// The default name has no extension, so rows that go through here also show that the kind of a
// file is found from its bytes. An empty vector takes the create() path because its data() may be
// null.
juce::File writeTemp (const Bytes& bytes, const juce::String& name = "sound")
{
    auto file = TestSupport::makeTempDir().getChildFile (name);
    EXPECT_TRUE (bytes.empty() ? file.create().wasOk() : file.replaceWithData (bytes.data(), bytes.size()));
    return file;
}

juce::String decodeBytes (const Bytes& bytes, DecodedAudio& out, double maxSeconds = 600)
{
    return AudioDecode::decodeFile (writeTemp (bytes), maxSeconds, out);
}

// Little-endian, low 16 bits only: higher bits of v are dropped, which put32 relies on when it
// writes the low half first. 44100 (0xAC44) through put32 becomes 44 AC 00 00.
void put16 (Bytes& b, uint32_t v) { b.push_back ((uint8_t) v); b.push_back ((uint8_t) (v >> 8)); }
void put32 (Bytes& b, uint32_t v) { put16 (b, v & 0xFFFF); put16 (b, v >> 16); }

// One RIFF chunk; `size` overrides the size field (a lying header).
Bytes chunk (const char* id, const Bytes& body, int64_t size = -1)
{
    Bytes b (id, id + 4);
    // Any negative size means the true body length. An override of 0xFFFFFFFF is still positive in
    // an int64_t, so it reaches the file as given and is not mistaken for the default.
    put32 (b, size < 0 ? (uint32_t) body.size() : (uint32_t) size);
    b.insert (b.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets, so an odd body gets a pad byte that the size field does
    // not count. A 3-byte body takes 8 + 3 + 1 = 12 bytes in the file.
    if (body.size() % 2 == 1)
        b.push_back (0);
    return b;
}

// The plain 16-byte format body. Byte rate and frame size are derived from the other fields:
// stereo 16-bit at 44100 Hz gives 176400 bytes per second and 4 bytes per frame. No argument is
// checked, so rows can ask for 0 channels or 12 bits.
Bytes fmtBody (uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits)
{
    Bytes b;
    put16 (b, tag);
    put16 (b, channels);
    put32 (b, rate);
    put32 (b, rate * channels * bits / 8);
    put16 (b, channels * bits / 8);
    put16 (b, bits);
    return b;
}

// The extensible form of fmtBody with the given sub-format tag and GUID tail.
Bytes extensibleBody (uint32_t subTag, uint32_t channels, uint32_t rate, uint32_t bits, bool standardTail = true)
{
    // The outer tag 0xFFFE says that the real format tag is in the sub-format field that follows.
    // The whole body is 16 + 2 + 22 = 40 bytes.
    Bytes b = fmtBody (0xFFFE, channels, rate, bits);
    // Length of the extension: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format (the
    // tag plus its 14-byte tail).
    put16 (b, 22);
    put16 (b, bits);
    // The channel mask stays at front left and right even when a row asks for one or four
    // channels, so those rows also need the decoder to go by the channel count.
    put32 (b, 3);
    put16 (b, subTag);
    const uint8_t tail[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
    b.insert (b.end(), tail, tail + 14);
    // Changes only the last byte of the tail. The tag in front still says a known format, so such
    // a file is refused only if the tail is compared too.
    if (! standardTail)
        b.back() ^= 0xFF;
    return b;
}

// Joins finished chunks behind the WAVE marker. The outer size is counted from the bytes really
// present, so a chunk with an overridden size disagrees with the RIFF size as well as with the
// file.
Bytes riff (std::initializer_list<Bytes> chunks)
{
    Bytes body { 'W', 'A', 'V', 'E' };
    for (auto& c : chunks)
        body.insert (body.end(), c.begin(), c.end());
    Bytes b { 'R', 'I', 'F', 'F' };
    put32 (b, (uint32_t) body.size());
    b.insert (b.end(), body.begin(), body.end());
    return b;
}

// Copies the floats in the byte order of the machine, which matches the WAV format only on a
// little-endian host.
Bytes floats (std::initializer_list<float> values)
{
    Bytes b (values.size() * 4);
    std::memcpy (b.data(), values.begin(), b.size());
    return b;
}

Bytes int16s (std::initializer_list<int16_t> values)
{
    Bytes b;
    for (auto v : values)
        put16 (b, (uint16_t) v);
    return b;
}

//==============================================================================
struct Case
{
    // The name finds the reference samples (name + ".raw"), while file is the audio file itself,
    // with its extension.
    std::string name, file;
    int bits = 0;
    bool isFloat = false;
    int channels = 0;
    double rate = 0;
};

// Reads one case per line, as six fields separated by white space, with isFloat as 0 or 1. Every
// line has to be complete: a blank or short one leaves channels at 0, and referenceSamples divides
// by that. A missing list gives an empty vector, not an error.
std::vector<Case> corpus()
{
    std::vector<Case> cases;
    std::ifstream list (corpusDir().getChildFile ("cases.txt").getFullPathName().toStdString());
    for (std::string line; std::getline (list, line);)
    {
        std::istringstream fields (line);
        Case c;
        int isFloat = 0;
        fields >> c.name >> c.file >> c.bits >> isFloat >> c.channels >> c.rate;
        c.isFloat = isFloat != 0;
        cases.push_back (c);
    }
    return cases;
}

// The reference samples as floats: integers of the file's depth scaled to -1..1, or floats as stored.
std::vector<float> referenceSamples (const Case& c, int64_t& frames)
{
    const Bytes raw = readBytes (corpusDir().getChildFile (c.name + ".raw"));
    // Depths between whole bytes round up: 12 bits take (12 + 7) / 8 = 2 bytes. Float references
    // are 4 bytes per sample whatever the bits field says.
    const int bytesPerSample = c.isFloat ? 4 : (c.bits + 7) / 8;
    frames = (int64_t) raw.size() / (bytesPerSample * c.channels);
    // The raw file holds every channel, but decoding keeps the first two at most. Frames are
    // therefore stepped over with c.channels below, while only outChannels values are taken from
    // each.
    const int outChannels = std::min (c.channels, 2);
    std::vector<float> samples;
    for (int64_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < outChannels; ++ch)
        {
            const uint8_t* p = raw.data() + (size_t) ((f * c.channels + ch) * bytesPerSample);
            if (c.isFloat)
            {
                float v;
                std::memcpy (&v, p, 4);
                samples.push_back (v);
                continue;
            }
            // Builds the sample from little-endian bytes, lowest byte first.
            uint32_t u = 0;
            for (int i = 0; i < bytesPerSample; ++i)
                u |= (uint32_t) p[i] << (8 * i);
            // Sign extension: the value is moved to the top of 32 bits and shifted back down as a
            // signed number. For 16 bits the shift is 16, so 0x8000 becomes 0x80000000 and then
            // -32768.
            const int shift = 32 - 8 * bytesPerSample;
            const auto v = (int32_t) (u << shift) >> shift;
            // The divisor follows the stored byte width, not the bits field: a 2-byte sample is
            // divided by 32768 even if the file has 12 bits, so its reference has to be stored
            // scaled to the full two bytes. Dividing in double is exact for 32-bit integers, which
            // leaves the cast to float as the only rounding.
            samples.push_back ((float) ((double) v / std::ldexp (1.0, 8 * bytesPerSample - 1)));
        }
    return samples;
}
}

//==============================================================================
TEST (AudioDecode, CorpusDecodesToTheReferenceSamples)
{
    const auto cases = corpus();
    // Without this a missing or cut list would run few cases or none, and the test would pass.
    ASSERT_GE (cases.size(), 30u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int64_t frames = 0;
        const auto expected = referenceSamples (c, frames);

        DecodedAudio out;
        const auto file = corpusDir().getChildFile (c.file);
        ASSERT_EQ (AudioDecode::decodeFile (file, 600, out), "");
        EXPECT_EQ (out.frames, frames);
        EXPECT_EQ (out.channels, std::min (c.channels, 2));
        EXPECT_EQ (out.sampleRate, c.rate);
        ASSERT_EQ (out.samples.size(), expected.size());
        // Compares bits, with no tolerance, so even -0.0 against 0.0 fails. The size check above
        // has to stop the test first, because memcmp reads expected.size() floats from both
        // vectors.
        EXPECT_EQ (std::memcmp (out.samples.data(), expected.data(), expected.size() * sizeof (float)), 0);

        if (file.hasFileExtension ("flac"))
        {
            // The bundled-sound path reads the same bytes strictly.
            const Bytes bytes = readBytes (file);
            DecodedAudio strict;
            // The frame limit is exactly the length of the file, which shows that the limit is
            // inclusive. The deadline is an absolute time on the millisecond counter, here 30
            // seconds ahead, and the final false refuses bytes after the last frame.
            EXPECT_EQ (AudioDecode::decodeFlac (bytes.data(), bytes.size(), frames, 2, juce::Time::getMillisecondCounterHiRes() + 30000,
                                                &strict, false), "");
            EXPECT_EQ (strict.samples, out.samples);
        }
    }
}

TEST (AudioDecode, CheckLimits)
{
    struct Row { double rate; int channels; int64_t frames; double maxSeconds; const char* text; };
    // Lengths are given in whole seconds if that still reads as over the limit: 61.2 s becomes "61
    // s" and 2.6 s against 2.5 becomes "3 s", but 60.3 s against 60 keeps its decimal. The size
    // limit is 104857600 bytes of decoded floats: 13107200 frames x 2 channels x 4 bytes. Six
    // channels have the same frame limit as two because only two are kept, and mono has twice as
    // many. At 192000 Hz these lengths are far below 600 s, so the size limit alone decides.
    const Row rows[] = {
        { 48000, 2, 60 * 48000, 60, "" },
        { 48000, 2, 61 * 48000 + 9600, 60, "it is 61 s long and this slot takes at most 60 s" },
        { 48000, 2, 60 * 48000 + 14400, 60, "it is 60.3 s long and this slot takes at most 60 s" },
        { 10000, 1, 26000, 2.5, "it is 3 s long and this slot takes at most 2.5 s" },
        { 192000, 2, 13107200, 600, "" },
        { 192000, 2, 13107201, 600, "it is too long (over 100 MB decoded)" },
        { 192000, 6, 13107201, 600, "it is too long (over 100 MB decoded)" },
        { 192000, 6, 13107200, 600, "" },
        { 192000, 1, 26214400, 600, "" },
        { 192000, 1, 26214401, 600, "it is too long (over 100 MB decoded)" },
        { 44100, 9, 100, 60, "it has 9 channels; files with 1 to 8 channels can be loaded" },
        { 44100, 8, 100, 60, "" },
        { 7999, 2, 100, 60, "its sample rate is not supported" },
        { 192001, 2, 100, 60, "its sample rate is not supported" },
        { 8000, 2, 100, 60, "" },
        { 44100, 0, 100, 60, "it has no audio" },
        { 44100, 2, 0, 60, "it has no audio" },
    };
    for (const auto& r : rows)
        EXPECT_EQ (AudioDecode::checkLimits (r.rate, r.channels, r.frames, r.maxSeconds), r.text)
            << r.rate << " Hz, " << r.channels << " ch, " << r.frames << " frames, max " << r.maxSeconds;
}

TEST (AudioDecode, WavHeadersAndLimits)
{
    // Two stereo frames, 8 bytes. Rows with a larger size in the data header promise more than
    // these bytes.
    const Bytes stereo = int16s ({ 1000, -1000, 2000, -2000 });
    struct Row { const char* what; Bytes file; double maxSeconds; juce::String text; };
    // Several rows are wrong in one way only, so that one check has to answer: the short
    // extensible row has a valid 16-byte body under tag 0xFFFE, and the cut fmt row claims 40
    // bytes where 16 follow. Where two checks could answer, the row fixes their order. One frame
    // over the size limit must give the limit's text although the data is missing too. The slot
    // row claims 48000 bytes at 16000 per second, which is 3 s against 2.5. A data size of
    // 0xFFFFFFFF counts as no audio.
    const Row rows[] = {
        { "data before fmt", riff ({ chunk ("data", stereo), chunk ("fmt ", fmtBody (1, 2, 44100, 16)) }), 60, "this wav file has no audio" },
        { "no data chunk", riff ({ chunk ("fmt ", fmtBody (1, 2, 44100, 16)), chunk ("LIST", Bytes (20)) }), 60, "this wav file has no audio" },
        { "fmt too long", riff ({ chunk ("fmt ", Bytes (66)), chunk ("data", stereo) }), 60, "this wav file has a broken header" },
        { "fmt too short", riff ({ chunk ("fmt ", Bytes (14)), chunk ("data", stereo) }), 60, "this wav file has a broken header" },
        { "fmt cut off", riff ({ chunk ("fmt ", fmtBody (1, 2, 44100, 16), 40) }), 60, "this wav file has a broken header" },
        { "short extensible", riff ({ chunk ("fmt ", fmtBody (0xFFFE, 2, 44100, 16)), chunk ("data", stereo) }), 60, "this wav file has a broken header" },
        { "unknown sub-format", riff ({ chunk ("fmt ", extensibleBody (1, 2, 44100, 16, false)), chunk ("data", stereo) }), 60,
          "this wav file uses a sub-format this app does not read" },
        { "adpcm", riff ({ chunk ("fmt ", fmtBody (2, 2, 44100, 4)), chunk ("data", stereo) }), 60,
          "this app reads wav files of 8, 16, 24 or 32-bit integers or 32-bit float" },
        { "12-bit", riff ({ chunk ("fmt ", fmtBody (1, 2, 44100, 12)), chunk ("data", stereo) }), 60,
          "this app reads wav files of 8, 16, 24 or 32-bit integers or 32-bit float" },
        { "64-bit float", riff ({ chunk ("fmt ", fmtBody (3, 1, 44100, 64)), chunk ("data", stereo) }), 60,
          "this app reads wav files of 8, 16, 24 or 32-bit integers or 32-bit float" },
        { "extensible float 64", riff ({ chunk ("fmt ", extensibleBody (3, 1, 44100, 64)), chunk ("data", stereo) }), 60,
          "this app reads wav files of 8, 16, 24 or 32-bit integers or 32-bit float" },
        { "no channels", riff ({ chunk ("fmt ", fmtBody (1, 0, 44100, 16)), chunk ("data", stereo) }), 60, "it has no audio" },
        { "empty data", riff ({ chunk ("fmt ", fmtBody (1, 2, 44100, 16)), chunk ("data", {}) }), 60, "it has no audio" },
        { "unknown data size", riff ({ chunk ("fmt ", fmtBody (1, 2, 44100, 16)), chunk ("data", stereo, 0xFFFFFFFF) }), 60, "it has no audio" },
        { "nine channels", riff ({ chunk ("fmt ", fmtBody (1, 9, 44100, 16)), chunk ("data", Bytes (36)) }), 60,
          "it has 9 channels; files with 1 to 8 channels can be loaded" },
        { "rate too low", riff ({ chunk ("fmt ", fmtBody (1, 2, 4000, 16)), chunk ("data", stereo) }), 60, "its sample rate is not supported" },
        { "data cut off", riff ({ chunk ("fmt ", fmtBody (1, 2, 44100, 16)), chunk ("data", stereo, 400) }), 60, cutOff },
        // Only the header is written: the limits are checked before the data is read.
        { "largest 192k stereo", riff ({ chunk ("fmt ", fmtBody (1, 2, 192000, 16)), chunk ("data", stereo, 13107200u * 4) }), 600, cutOff },
        { "one frame too many", riff ({ chunk ("fmt ", fmtBody (1, 2, 192000, 16)), chunk ("data", stereo, 13107201u * 4) }), 600,
          "it is too long (over 100 MB decoded)" },
        { "too long for the slot", riff ({ chunk ("fmt ", fmtBody (1, 1, 8000, 16)), chunk ("data", stereo, 8000 * 2 * 3) }), 2.5,
          "it is 3 s long and this slot takes at most 2.5 s" },
    };
    for (const auto& r : rows)
    {
        DecodedAudio out;
        EXPECT_EQ (decodeBytes (r.file, out, r.maxSeconds), r.text) << r.what;
        // A refused file must leave no samples behind, whichever check refused it.
        EXPECT_TRUE (out.samples.empty()) << r.what;
    }
}

TEST (AudioDecode, WavSamples)
{
    struct Row { const char* what; Bytes file; int channels; std::vector<float> samples; };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Expected values worked out by hand. 8-bit WAV is unsigned, so 0, 128 and 255 become -1, 0
    // and 127/128. Five 16-bit values in stereo are 10 bytes, or two frames of 4, and the last
    // value is dropped. The 3-byte LIST chunk makes the reader skip a pad byte before it can find
    // fmt. In the four-channel row 12 bytes are a single frame, of which 0x800000 and 0x7FFFFF are
    // kept. Float 3.5 is passed on without clamping.
    const Row rows[] = {
        { "float keeps values, NaN and infinities become 0",
          riff ({ chunk ("fmt ", fmtBody (3, 1, 8000, 32)), chunk ("data", floats ({ 3.5f, nan, -inf, inf, -0.25f })) }), 1,
          { 3.5f, 0.0f, 0.0f, 0.0f, -0.25f } },
        { "odd chunk before fmt, trailing chunk, remainder ignored",
          riff ({ chunk ("LIST", Bytes (3, 'x')), chunk ("fmt ", fmtBody (1, 2, 8000, 16)),
                  chunk ("data", int16s ({ -32768, 16384, 32767, 0, 7 })), chunk ("junk", Bytes (5)) }), 2,
          { -1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f } },
        { "later fmt replaces an earlier one",
          riff ({ chunk ("fmt ", fmtBody (1, 2, 8000, 16)), chunk ("fmt ", fmtBody (1, 1, 8000, 8)), chunk ("data", { 0, 128, 255 }) }), 1,
          { -1.0f, 0.0f, 127.0f / 128.0f } },
        { "extensible 24-bit, four channels keep the first two",
          riff ({ chunk ("fmt ", extensibleBody (1, 4, 8000, 24)),
                  chunk ("data", { 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 1, 0, 0, 2, 0, 0 }) }), 2,
          { -1.0f, 8388607.0f / 8388608.0f } },
        { "32-bit integers", riff ({ chunk ("fmt ", fmtBody (1, 1, 8000, 32)), chunk ("data", { 0, 0, 0, 0x80, 0, 0, 0, 0x40 }) }), 1,
          { -1.0f, 0.5f } },
    };
    for (const auto& r : rows)
    {
        DecodedAudio out;
        ASSERT_EQ (decodeBytes (r.file, out), "") << r.what;
        EXPECT_EQ (out.channels, r.channels) << r.what;
        EXPECT_EQ (out.frames, (int) r.samples.size() / r.channels) << r.what;
        EXPECT_EQ (out.sampleRate, 8000.0) << r.what;
        // Plain equality is enough here because NaN is replaced by 0; a NaN left in the output
        // would compare unequal even to itself.
        EXPECT_EQ (out.samples, r.samples) << r.what;
    }
}

TEST (AudioDecode, FileKindAndSize)
{
    DecodedAudio out;
    const auto dir = TestSupport::makeTempDir();
    EXPECT_EQ (AudioDecode::decodeFile (dir.getChildFile ("missing.wav"), 60, out), "the file is gone");
    // A directory gets the same text as a missing file.
    EXPECT_EQ (AudioDecode::decodeFile (dir, 60, out), "the file is gone");

    struct Row { const char* what; Bytes file; bool isNotAudio; };
    // The last column tells whether the bytes are refused as no known format. Where it is false,
    // the start was recognised as mp3 and the zeros after it fail with some other text. FF FB
    // starts with eleven set bits and is taken as mp3; FF C0 starts with ten and is not. The RIFF
    // row is stretched to 40 bytes, so that its wrong marker is what refuses it and not its
    // length.
    const Row rows[] = {
        { "text", Bytes (100, 'a'), true },
        { "short", Bytes { 'R', 'I', 'F', 'F' }, true },
        { "empty", Bytes {}, true },
        { "RIFF without WAVE", [] { auto b = riff ({}); b[8] = 'A'; b.resize (40); return b; }(), true },
        { "id3 tag", [] { Bytes b (64, 0); b[0] = 'I'; b[1] = 'D'; b[2] = '3'; return b; }(), false },
        { "mpeg sync", [] { Bytes b (64, 0); b[0] = 0xFF; b[1] = 0xFB; return b; }(), false },
        { "11-bit sync only", [] { Bytes b (64, 0); b[0] = 0xFF; b[1] = 0xC0; return b; }(), true },
    };
    for (const auto& r : rows)
    {
        const auto text = decodeBytes (r.file, out);
        EXPECT_EQ (text == notAudio, r.isNotAudio) << r.what << ": " << text;
        EXPECT_FALSE (text.isEmpty()) << r.what;
    }

    // A file of exactly 2 GiB is opened (sparse: only its header is written); one byte more is refused.
    Bytes header = riff ({ chunk ("fmt ", fmtBody (1, 1, 8000, 16)), chunk ("data", int16s ({ 16384 })) });
    // 2147483648 is 2 to the power of 31, the largest size that is accepted.
    for (const int64_t size : { (int64_t) 2147483648LL, (int64_t) 2147483649LL })
    {
        const auto file = dir.getChildFile ("big" + juce::String (size) + ".wav");
        ASSERT_TRUE (file.replaceWithData (header.data(), header.size()));
        // Growing a file with truncate adds zeros without writing them, so the test needs little
        // disk space. The zeros lie behind the data chunk, and the one sample must still decode as
        // 16384 / 32768 = 0.5.
        ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), size), 0);
        const auto text = AudioDecode::decodeFile (file, 60, out);
        if (size == 2147483648LL)
        {
            EXPECT_EQ (text, "");
            EXPECT_EQ (out.samples, std::vector<float> { 0.5f });
        }
        else
        {
            EXPECT_EQ (text, "the file is too large");
        }
        file.deleteFile();
    }
}

//==============================================================================
namespace
{
// Where the frames of a FLAC file start (after the metadata blocks).
size_t firstFrame (const Bytes& b)
{
    size_t at = 4;
    for (;;)
    {
        const bool last = (b[at] & 0x80) != 0;
        at += 4 + (((size_t) b[at + 1] << 16) | ((size_t) b[at + 2] << 8) | b[at + 3]);
        if (last)
            return at;
    }
}

// Writes a 36-bit total-samples field into the stream information at file byte 21.
void setTotal (Bytes& b, uint64_t total)
{
    // The upper half of this byte belongs to the bits-per-sample field and has to survive; only
    // the lower half holds the top 4 bits of the total. A total of 132300 (0x204CC) puts 0 here
    // and 00 02 04 CC in the next four bytes.
    b[21] = (uint8_t) ((b[21] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        b[(size_t) (22 + i)] = (uint8_t) (total >> (24 - 8 * i));
}

// A FLAC file with its metadata replaced by the stream information and the given blocks.
Bytes withBlocks (const Bytes& flac, const std::vector<Bytes>& blocks)
{
    // The first 42 bytes are the marker, one block header and the 34-byte stream information.
    Bytes b (flac.begin(), flac.begin() + 42);
    // Type 0 with the last-block bit cleared, since other blocks follow. If none do, the bit is
    // set again below; exactly one block may carry it, or a reader would take metadata for frames
    // or the reverse.
    b[4] = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        Bytes block = blocks[i];
        if (i + 1 == blocks.size())
            block[0] |= 0x80;
        b.insert (b.end(), block.begin(), block.end());
    }
    if (blocks.empty())
        b[4] = 0x80;
    b.insert (b.end(), flac.begin() + (long) firstFrame (flac), flac.end());
    return b;
}

// A block with a body of zeros. The length has 24 bits, high byte first, and does not include the
// 4 header bytes.
Bytes metadataBlock (uint8_t type, size_t length)
{
    Bytes b { type, (uint8_t) (length >> 16), (uint8_t) (length >> 8), (uint8_t) length };
    b.resize (4 + length, 0);
    return b;
}
}

TEST (AudioDecode, DamagedAndLyingFlacFiles)
{
    const Bytes good = readBytes (corpusDir().getChildFile ("flac_s16_l5.flac"));
    const size_t frames = firstFrame (good);
    // The changes below index up to 3000 bytes past the first frame, so a shorter corpus file has
    // to stop the test here.
    ASSERT_GT (good.size(), frames + 5000);

    struct Row { const char* what; std::function<void (Bytes&)> change; juce::String text; };
    // Offsets count from the start of the file, or from the first frame. Bytes 18 to 20 start with
    // the 20-bit rate: 0B B8 0x is 0x0BB80, or 48000. Sample depth is stored minus one across
    // bytes 20 and 21, so 3 bits are written as 2. Cutting 3000 bytes into the frames reads as a
    // short file, but losing only the last CRC byte reads as damage. The stream information counts
    // as a block, so 1023 added blocks are accepted and 1024 are not.
    const Row rows[] = {
        { "cut inside a frame", [&] (Bytes& b) { b.resize (frames + 3000); }, cutOff },
        { "cut inside the last CRC", [&] (Bytes& b) { b.pop_back(); }, damaged },
        { "a byte changed inside a frame (CRC-16)", [&] (Bytes& b) { b[frames + 2000] ^= 0x10; }, damaged },
        { "the frame number changed (CRC-8)", [&] (Bytes& b) { b[frames + 4] ^= 0x01; }, damaged },
        { "a broken sync code", [&] (Bytes& b) { b[frames] = 0xFE; }, damaged },
        { "a reserved sample-size code", [&] (Bytes& b) { b[frames + 3] = (uint8_t) ((b[frames + 3] & 0xF1) | (3 << 1)); }, damaged },
        { "the stream says 48000 Hz", [&] (Bytes& b) { b[18] = 0x0B; b[19] = 0xB8; b[20] = (uint8_t) ((b[20] & 0x0F) | 0x00); },
          "this flac file does not decode to what its header says" },
        { "more samples than the frames hold", [&] (Bytes& b) { setTotal (b, 44100 * 3); }, cutOff },
        { "no length", [&] (Bytes& b) { setTotal (b, 0); }, "this flac file does not say how long it is" },
        { "3-bit samples", [&] (Bytes& b) { b[20] = (uint8_t) (b[20] & 0xFE); b[21] = (uint8_t) ((b[21] & 0x0F) | 0x20); },
          "this flac file uses 3-bit samples; flac files of 4 to 32 bits can be loaded" },
        { "stream information of 33 bytes", [&] (Bytes& b) { b[7] = 33; }, "this flac file does not start with its stream information" },
        { "first block is padding", [&] (Bytes& b) { b[4] = 1; }, "this flac file does not start with its stream information" },
        { "two stream informations", [&] (Bytes& b) { b = withBlocks (b, { Bytes (b.begin() + 4, b.begin() + 42) }); },
          "this flac file has two stream information blocks" },
        { "metadata past the end", [&] (Bytes& b) { b = withBlocks (b, { metadataBlock (1, 100) }); b.resize (42 + 50); },
          "this flac file is truncated (metadata)" },
        { "1025 metadata blocks", [&] (Bytes& b) { b = withBlocks (b, std::vector<Bytes> (1024, metadataBlock (1, 0))); },
          "this flac file has too many metadata blocks" },
        { "1024 metadata blocks", [&] (Bytes& b) { b = withBlocks (b, std::vector<Bytes> (1023, metadataBlock (1, 0))); }, "" },
        { "bytes after the last frame", [&] (Bytes& b) { b.insert (b.end(), 100, 0xAB); }, "" },
        { "much larger than its audio", [&] (Bytes& b) { setTotal (b, 100); b.resize (b.size() + 16777216u); },
          "the file is larger than its audio could be" },
    };
    for (const auto& r : rows)
    {
        // Each row changes its own copy; r.change may resize or replace it.
        Bytes bytes = good;
        r.change (bytes);
        DecodedAudio out;
        EXPECT_EQ (decodeBytes (bytes, out), r.text) << r.what;
        EXPECT_EQ (out.samples.empty(), r.text.isNotEmpty()) << r.what;
    }
}

TEST (AudioDecode, FlacStrictModeDeadlineAndLength)
{
    Bytes bytes = readBytes (corpusDir().getChildFile ("flac_s16_l5.flac"));
    const double later = juce::Time::getMillisecondCounterHiRes() + 30000;
    const int64_t total = 57330;   // 1.3 s at 44100 Hz
    DecodedAudio out;
    EXPECT_EQ (AudioDecode::decodeFlac (bytes.data(), bytes.size(), total, 2, later, &out, false), "");
    EXPECT_EQ (out.frames, total);

    struct Row { const char* what; Bytes bytes; int64_t maxFrames; double deadline; const char* text; };
    Bytes trailing = bytes;
    trailing.push_back (0);
    // The texts lack the subject that decodeFile puts in front. A stream longer than the caller
    // allows gets the same text as one without a length. The row of 41 bytes is one short of the
    // marker and stream information, and a deadline of 0 has already passed.
    const Row rows[] = {
        { "one byte after the last frame", trailing, total, later, "has bytes after its last frame" },
        { "past its deadline", bytes, total, 0.0, "took too long to decode" },
        { "longer than the caller takes", bytes, total - 1, later, "does not say how long it is (total samples 0)" },
        { "too short", Bytes (bytes.begin(), bytes.begin() + 41), total, later, "is not a FLAC file" },
        { "not flac", Bytes (100, 'x'), total, later, "is not a FLAC file" },
    };
    for (const auto& r : rows)
    {
        EXPECT_EQ (AudioDecode::decodeFlac (r.bytes.data(), r.bytes.size(), r.maxFrames, 2, r.deadline, &out, false), r.text) << r.what;
        // When the first row runs, out still holds the 57330 frames decoded above, so this also
        // shows that a failed call clears what the caller passed in.
        EXPECT_TRUE (out.samples.empty() && out.frames == 0 && out.channels == 0) << r.what;
    }
}

namespace
{
// A 12-bit mono FLAC file of 16 samples in one frame with a constant subframe, whose 20 bits of audio
// leave 4 padding bits before the frame's CRC; both CRCs are right whatever the padding holds.
Bytes constantFlac12 (uint8_t padding)
{
    // Both checksums work from the top bit down, start at 0 and add no final step, as FLAC frames
    // require. This one covers the frame header only.
    auto crc8 = [] (const Bytes& b, size_t from, size_t to) {
        uint8_t c = 0;
        for (size_t i = from; i < to; ++i)
        {
            c ^= b[i];
            for (int k = 0; k < 8; ++k)
                c = (uint8_t) ((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        }
        return c;
    };
    // Covers the whole frame from the sync code on, including the header's CRC-8 and the padding
    // bits.
    auto crc16 = [] (const Bytes& b, size_t from, size_t to) {
        uint16_t c = 0;
        for (size_t i = from; i < to; ++i)
        {
            c ^= (uint16_t) (b[i] << 8);
            for (int k = 0; k < 8; ++k)
                c = (uint16_t) ((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
        }
        return c;
    };
    // fLaC, stream information (last block): blocks of 16, 48000 Hz, 1 channel, 12 bits, 16 samples.
    Bytes b { 'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0,
              0x0B, 0xB8, 0x00, 0xB0, 0, 0, 0, 16 };
    b.resize (b.size() + 16, 0);  // no MD5
    // Offset 42, where both checksums start. In the header, 0x60 picks a block size stored at the
    // end as size minus one (0x0F for 16) and a rate taken from the stream information, and 0x04
    // means mono with 12 bits.
    const size_t frame = b.size();
    // Frame header: sync, block size from the 8-bit field, rate from the stream, mono, 12 bits, frame 0.
    for (const uint8_t x : { 0xFF, 0xF8, 0x60, 0x04, 0x00, 0x0F })
        b.push_back (x);
    b.push_back (crc8 (b, frame, b.size()));
    // Constant subframe of 0x123, then the padding bits.
    for (const uint8_t x : { (uint8_t) 0x00, (uint8_t) 0x12, (uint8_t) (0x30 | (padding & 0x0F)) })
        b.push_back (x);
    // Taken after the padding is in place, so a nonzero padding still has a matching CRC and the
    // file can be refused only for the padding itself.
    const auto crc = crc16 (b, frame, b.size());
    // The frame CRC is stored high byte first, unlike the WAV fields above.
    b.push_back ((uint8_t) (crc >> 8));
    b.push_back ((uint8_t) crc);
    return b;
}
}

TEST (AudioDecode, FlacFramePaddingMustBeZero)
{
    const double later = juce::Time::getMillisecondCounterHiRes() + 30000;
    DecodedAudio out;
    const auto good = constantFlac12 (0);
    ASSERT_EQ (AudioDecode::decodeFlac (good.data(), good.size(), 16, 2, later, &out, true), "");
    ASSERT_EQ (out.frames, 16);
    // 12-bit samples are scaled by 2 to the power of 11: 0x123 is 291, and 291 / 2048 is about
    // 0.142.
    EXPECT_EQ (out.samples[15], (float) 0x123 / 2048.0f);
    // The lowest padding bit, the highest and all four, so a check that looks at only part of the
    // padding would be caught.
    for (const uint8_t padding : { 0x1, 0x8, 0xF })
    {
        const auto bad = constantFlac12 (padding);
        EXPECT_EQ (AudioDecode::decodeFlac (bad.data(), bad.size(), 16, 2, later, &out, true),
                   "could not be decoded (damaged audio data)") << int (padding);
        EXPECT_TRUE (out.samples.empty());
    }
}

TEST (AudioDecode, HostileFlacBytesGiveTextsNeverACrash)
{
    const Bytes good = readBytes (corpusDir().getChildFile ("flac_s16_block_16.flac"));
    // Every text that damage may lead to. The one for a missed deadline is left out on purpose of
    // the check: a round that runs for 30 seconds fails the test.
    const std::set<juce::String> known {
        "", "is truncated", "is truncated (metadata)", "could not be decoded (damaged audio data)",
        "could not be decoded (a sample is outside its range)", "does not decode to what its header says",
        "does not start with its stream information", "has two stream information blocks",
        "does not say how long it is (total samples 0)", "is not a FLAC file", "has bytes after its last frame" };

    std::mt19937 random (1234);
    std::map<juce::String, int> seen;
    for (int round = 0; round < 1500; ++round)
    {
        Bytes bytes = good;
        // Change a few bytes anywhere (metadata included), sometimes cut the end off.
        const int changes = 1 + (int) (random() % 4);
        for (int i = 0; i < changes; ++i)
            bytes[random() % bytes.size()] ^= (uint8_t) (1u << (random() % 8));
        // The new length can be anything from 0 to one byte less than before, so empty input is
        // possible too.
        if (random() % 4 == 0)
            bytes.resize (random() % bytes.size());

        DecodedAudio out;
        // Even rounds allow bytes after the last frame and odd rounds refuse them, so both modes
        // meet damaged input.
        const auto text = AudioDecode::decodeFlac (bytes.data(), bytes.size(), 12345, 2,
                                                   juce::Time::getMillisecondCounterHiRes() + 30000, &out, round % 2 == 0);
        ASSERT_TRUE (known.count (text) == 1) << text;
        // Success must give exactly frames x channels samples, and failure none at all; a partly
        // filled result fails here.
        ASSERT_EQ (out.samples.size(), text.isEmpty() ? (size_t) out.frames * (size_t) out.channels : 0u);
        ++seen[text];
    }
    // The corruption reaches both CRCs and the truncation check, not only the first test on the way.
    EXPECT_GT (seen["could not be decoded (damaged audio data)"], 50);
    EXPECT_GT (seen["is truncated"], 50);
}

TEST (AudioDecode, HostileWavHeadersGiveTextsNeverACrash)
{
    const Bytes good = readBytes (corpusDir().getChildFile ("wav_s24_ext_stereo.wav"));
    const auto file = TestSupport::makeTempDir().getChildFile ("hostile.wav");
    std::mt19937 random (99);
    int decoded = 0;
    for (int round = 0; round < 400; ++round)
    {
        // Flip bits in the first 100 bytes, where the chunk headers and the format live.
        Bytes bytes = good;
        // The corpus file must have at least 100 bytes. Two flips may hit the same bit and cancel
        // out, so a round can end up with fewer changes.
        for (int i = 0; i < 3; ++i)
            bytes[random() % 100] ^= (uint8_t) (1u << (random() % 8));
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

        DecodedAudio out;
        // The text itself is not compared, only that it agrees with the result: samples that match
        // the header on success, or none with a text.
        const auto text = AudioDecode::decodeFile (file, 600, out);
        if (text.isEmpty())
        {
            ++decoded;
            ASSERT_EQ (out.samples.size(), (size_t) out.frames * (size_t) out.channels);
            ASSERT_LE (out.channels, 2);
        }
        else
        {
            ASSERT_TRUE (out.samples.empty()) << text;
        }
    }
    // If every round were refused, the checks on decoded output would never have run.
    EXPECT_GT (decoded, 0);
}
