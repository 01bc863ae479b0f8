// Decoding one 60 s stereo 44.1 kHz VBR mp3: our decoder (scan, module instance, every frame)
// against libmpg123 on the same file, both to 16-bit samples. The "x_realtime" counter is seconds
// of audio decoded per second.
#include "Dsp/Mp3Decode.h"

#include <benchmark/benchmark.h>
#include <mpg123.h>

namespace
{
// The nominal length of the file, used for the rate; it is not read from the mp3.
const double audioSeconds = 60.0;

// The file must already be in the build folder, as nothing here creates it.
juce::File benchFile() { return juce::File (ORVEK_BENCH_BINARY_DIR).getChildFile ("bench60.mp3"); }

// An empty text means success; otherwise it says what went wrong. The time passed in is taken
// afresh for each call, 60,000 ms ahead of the clock.
juce::String decodeOnce (const juce::File& file, DecodedAudio& out)
{
    return decodeMp3 (file, 600.0, out, juce::Time::getMillisecondCounterHiRes() + 60000.0, [] { return false; });
}

void BM_Mp3DecodeOrvek (benchmark::State& state)
{
    const auto file = benchFile();
    {
        // The inner block frees these samples before the timing starts. The result is ignored,
        // since a failure shows again in the loop.
        DecodedAudio warm;  // compiles the module once, outside the timing
        [[maybe_unused]] const auto text = decodeOnce (file, warm);
    }
    for (auto _ : state)
    {
        DecodedAudio out;
        const auto text = decodeOnce (file, out);
        // A minute holds 2,646,000 frames. One second of slack allows for less, so anything under
        // 2,601,900 counts as short.
        if (text.isNotEmpty() || out.frames < 44100 * 59)
        {
            state.SkipWithError (text.isNotEmpty() ? text.toRawUTF8() : "short output");
            break;
        }
        benchmark::DoNotOptimize (out.samples.data());
    }
    // The rate divides by the measured time: 10 passes in 2 s give 600 / 2 = 300.
    state.counters["x_realtime"] = benchmark::Counter (audioSeconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Mp3DecodeMpg123 (benchmark::State& state)
{
    const auto path = benchFile().getFullPathName();
    std::vector<unsigned char> buffer (65536);
    for (auto _ : state)
    {
        int error = 0;
        mpg123_handle* handle = mpg123_new (nullptr, &error);
        // The null test has to come first, as the later calls use the handle. Clearing the formats
        // before allowing a single one forces 16-bit stereo at 44.1 kHz, and this must be settled
        // before the file is opened.
        if (handle == nullptr || mpg123_param (handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0) != MPG123_OK
            || mpg123_format_none (handle) != MPG123_OK
            || mpg123_format (handle, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK
            || mpg123_open (handle, path.toRawUTF8()) != MPG123_OK)
        {
            state.SkipWithError ("mpg123 cannot open the file");
            mpg123_delete (handle);
            break;
        }
        size_t total = 0, done = 0;
        int result = MPG123_OK;
        do
        {
            // A new format is a notice, not an error, so reading goes on. The bytes are added
            // before the result is tested, because the last read may deliver some along with the
            // end.
            result = mpg123_read (handle, buffer.data(), buffer.size(), &done);
            total += done;
        } while (result == MPG123_OK || result == MPG123_NEW_FORMAT);
        mpg123_close (handle);
        mpg123_delete (handle);
        // Four bytes a frame, two channels of two bytes each, so 59 s are 10,407,600 bytes: the
        // same limit as for our decoder.
        if (result != MPG123_DONE || total < (size_t) 44100 * 59 * 4)
        {
            state.SkipWithError ("mpg123 did not decode the whole file");
            break;
        }
        benchmark::DoNotOptimize (total);
    }
    state.counters["x_realtime"] = benchmark::Counter (audioSeconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}
}

BENCHMARK (BM_Mp3DecodeOrvek)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Mp3DecodeMpg123)->Unit (benchmark::kMillisecond);
