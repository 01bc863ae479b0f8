// Decoding throughput: our FLAC decoder beside the flac command on the same files, and the WAV reader.
#include "Dsp/AudioDecode.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

// posix_spawnp takes the child's environment as an argument, so this process's own is declared
// here and handed on unchanged.
extern char** environ;

namespace
{
juce::File benchAudio (const char* name)
{
    return juce::File (ORVEK_BENCH_BINARY_DIR).getChildFile ("audio").getChildFile (name);
}

// One run of `flac -d` writing the decoded file to /dev/null; answers the seconds it took.
double runFlacCommand (const juce::File& file)
{
    // The argument array keeps only a pointer into this string, so the string has to live until
    // the spawn call has returned.
    const std::string path = file.getFullPathName().toStdString();
    const char* args[] = { "flac", "-d", "-s", "-c", path.c_str(), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // Descriptor 1 is opened on /dev/null in the child alone, so the benchmark's own report still
    // reaches its standard output.
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);

    // The clock runs from before the spawn until the child has ended, so starting the process
    // counts along with decoding.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Starting at -1 makes a spawn that fails give the same -1.0 as a command that ends with an
    // error; only a status of 0 yields a time.
    int status = -1;
    if (posix_spawnp (&pid, "flac", &actions, nullptr, const_cast<char**> (args), environ) == 0)
        waitpid (pid, &status, 0);
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy (&actions);
    return status == 0 ? seconds : -1.0;
}

// The flac command's best time of five on a file, measured once per file in this run.
double flacCommandSeconds (const juce::File& file)
{
    static std::map<juce::String, double> measured;
    // A file asked for the first time gets a new entry of 0.0, which serves as the mark for not
    // measured yet; later calls return the stored time without running the command.
    auto& seconds = measured[file.getFullPathName()];
    if (seconds == 0.0)
    {
        seconds = 1e9;
        for (int i = 0; i < 5; ++i)
            seconds = std::min (seconds, runFlacCommand (file));
    }
    return seconds;
}

// Shared by the FLAC and WAV benchmarks. One DecodedAudio is reused across iterations, and an
// empty error string means success; after SkipWithError the loop has to be left by hand, hence the
// return.
void decodeFileBench (benchmark::State& state, const juce::File& file)
{
    DecodedAudio out;
    int64_t frames = 0;
    for (auto _ : state)
    {
        if (const auto error = AudioDecode::decodeFile (file, 600, out); error.isNotEmpty())
        {
            state.SkipWithError (error.toRawUTF8());
            return;
        }
        frames += out.frames;
        benchmark::DoNotOptimize (out.samples.data());
    }
    state.SetItemsProcessed (frames);
    // Bytes are those of the file on disk, not of the decoded samples, so files of different
    // compression compare better by items, which are frames.
    state.SetBytesProcessed (state.iterations() * file.getSize());
    // Frames over the sample rate is seconds of audio, and kIsRate divides that by the measured
    // time: 4,800,000 frames at 48 kHz are 100 s, and decoded in 2 s they show as 50.
    state.counters["audio_s_per_s"] = benchmark::Counter ((double) frames / out.sampleRate, benchmark::Counter::kIsRate);
}

void BM_FlacDecode (benchmark::State& state, const char* name)
{
    decodeFileBench (state, benchAudio (name));
}

void BM_FlacCommand (benchmark::State& state, const char* name)
{
    const auto file = benchAudio (name);
    for (auto _ : state)
    {
        const double seconds = runFlacCommand (file);
        if (seconds < 0)
        {
            state.SkipWithError ("the flac command failed");
            return;
        }
        // The decoding happens in another process, whose CPU time is not counted for this one, so
        // the measured wall time is reported by hand.
        state.SetIterationTime (seconds);
    }
    state.SetBytesProcessed (state.iterations() * file.getSize());
}

// Our decoder's speed as a share of the flac command's on the same file (above 1: faster).
void BM_FlacSpeedRatio (benchmark::State& state, const char* name)
{
    const auto file = benchAudio (name);
    // Taken before the loop, so the five runs of the command stay out of the benchmark's own
    // timing.
    const double reference = flacCommandSeconds (file);
    DecodedAudio out;
    double best = 1e9;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (AudioDecode::decodeFile (file, 600, out).isNotEmpty())
        {
            state.SkipWithError ("decoding failed");
            return;
        }
        best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
    state.counters["ours_ms"] = best * 1000.0;
    state.counters["flac_ms"] = reference * 1000.0;
    // Best against best: 30 ms for the command and 20 ms for ours give 1.5.
    state.counters["speed_ratio"] = reference / best;
}

void BM_WavDecode (benchmark::State& state, const char* name)
{
    decodeFileBench (state, benchAudio (name));
}
}

BENCHMARK_CAPTURE (BM_FlacDecode, s16_l0, "s16_l0.flac")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacDecode, s16_l5, "s16_l5.flac")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacDecode, s16_l8, "s16_l8.flac")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacDecode, s24_l5, "s24_l5.flac")->Unit (benchmark::kMillisecond);
// UseManualTime is what makes the library use the values given to SetIterationTime; the cases that
// run the command need both.
BENCHMARK_CAPTURE (BM_FlacCommand, s16_l0, "s16_l0.flac")->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacCommand, s16_l5, "s16_l5.flac")->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacCommand, s16_l8, "s16_l8.flac")->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacCommand, s24_l5, "s24_l5.flac")->UseManualTime()->Unit (benchmark::kMillisecond);
// The fixed count makes ours_ms the best of exactly ten decodes.
BENCHMARK_CAPTURE (BM_FlacSpeedRatio, s16_l0, "s16_l0.flac")->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacSpeedRatio, s16_l5, "s16_l5.flac")->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacSpeedRatio, s16_l8, "s16_l8.flac")->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_FlacSpeedRatio, s24_l5, "s24_l5.flac")->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_WavDecode, s16, "s16.wav")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_WavDecode, s24, "s24.wav")->Unit (benchmark::kMillisecond);
