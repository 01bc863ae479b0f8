// The plug-in host's costs: loading a large module, a block through a module that does nothing,
// and a biquad in a module against the same code compiled natively.
#include "BenchHome.h"
#include "Dsp/WasmCompiler.h"
#include "Dsp/WasmDsp.h"
#include "biquad_native.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
// The least of the repetitions' means: on a shared machine the closest figure to the code's own cost.
double leastOf (const std::vector<double>& means)
{
    return *std::min_element (means.begin(), means.end());
}

juce::MemoryBlock moduleBytes (const char* name)
{
    juce::MemoryBlock bytes;
    juce::File (ORVEK_BENCH_BINARY_DIR).getChildFile (name).loadFileAsData (bytes);
    return bytes;
}

bool loadModule (WasmDsp& dsp, const juce::MemoryBlock& bytes)
{
    return dsp.load (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
}

// The benchmark library crashes computing the statistics of a benchmark whose first repetition was
// skipped with an error, so these repeated benchmarks end the program when they cannot go on.
[[noreturn]] void giveUp (const char* module, const std::string& error)
{
    std::fflush (stdout);
    std::fprintf (stderr, "%s: %s\n", module, error.c_str());
    std::exit (1);
}

struct StereoBlock
{
    explicit StereoBlock (int frames) : left (size_t (frames)), right (size_t (frames))
    {
        for (int i = 0; i < frames; ++i)
        {
            left[size_t (i)] = float (std::sin (0.05 * i));
            right[size_t (i)] = float (std::sin (0.07 * i));
        }
        pointers[0] = left.data();
        pointers[1] = right.data();
    }
    std::vector<float> left, right;
    float* pointers[2] {};
};

void processThrough (benchmark::State& state, const char* module)
{
    const auto frames = int (state.range (0));
    const auto bytes = moduleBytes (module);
    WasmDsp dsp;
    if (! loadModule (dsp, bytes))
        giveUp (module, dsp.lastError());
    dsp.reset (48000.0f);
    StereoBlock block (frames);
    int64_t restarts = 0;
    for (auto _ : state)
    {
        dsp.processBlock (block.pointers, 2, frames, nullptr, 0);
        benchmark::ClobberMemory();
        if (dsp.isDead())
        {
            // Stopped as too slow: a loaded machine can keep this thread off its core for 200 ms.
            // Loaded again outside the timing; any other fault ends the run.
            state.PauseTiming();
            if (! dsp.deadByTimeout() || ! loadModule (dsp, bytes))
                giveUp (module, dsp.lastError());
            dsp.reset (48000.0f);
            ++restarts;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed (state.iterations() * frames);
    state.counters["restarts"] = double (restarts);
}

// Loads the large module again and again, its bytes changed each time (a custom section carries a
// counter) when freshBytes is set, or with nothing kept in the process (as after a restart) when
// afterRestart is set. Another module stays loaded meanwhile, so the ticker thread keeps
// running as it does in a container.
void loadLargeRepeatedly (benchmark::State& state, bool freshBytes, bool afterRestart = false)
{
    static TempBenchHome home ("orvek-bench-wasm");  // compiled modules kept on disk go there
    const auto large = moduleBytes ("bench_large.wasm");
    WasmDsp keeper;
    if (! loadModule (keeper, moduleBytes ("bench_trivial.wasm")))
        giveUp ("bench_trivial.wasm", keeper.lastError());
    WasmDsp dsp;
    static uint32_t counter = 0;  // across repetitions too
    const auto runs = WasmCompiler::helperRuns();
    for (auto _ : state)
    {
        state.PauseTiming();
        juce::MemoryBlock bytes (large);
        if (freshBytes)
        {
            const uint8_t section[] = { 0x00, 0x06, 0x01, 'n', uint8_t (counter), uint8_t (counter >> 8),
                                        uint8_t (counter >> 16), uint8_t (counter >> 24) };
            bytes.append (section, sizeof section);
            ++counter;
        }
        if (afterRestart)
            WasmCompiler::forgetKeptForTesting();
        state.ResumeTiming();
        if (! loadModule (dsp, bytes))
            giveUp ("bench_large.wasm", dsp.lastError());
        state.PauseTiming();
        dsp.unload();
        state.ResumeTiming();
    }
    state.counters["module_bytes"] = double (large.getSize());
    state.counters["compiled"] = double (WasmCompiler::helperRuns() - runs) / double (std::max<int64_t> (1, state.iterations()));
}
}

// Compile and instantiate a module of about 200 KB; after the first load the compiled module is kept.
static void BM_WasmDspLoadLargeModule (benchmark::State& state)
{
    loadLargeRepeatedly (state, false);
}
BENCHMARK (BM_WasmDspLoadLargeModule)->Unit (benchmark::kMillisecond)->MinTime (1.0)->Repetitions (5)
    ->ComputeStatistics ("min", leastOf)->ReportAggregatesOnly (true);

// The same module compiled every time: the cost of a plug-in's first load.
static void BM_WasmDspLoadLargeModuleFirstTime (benchmark::State& state)
{
    loadLargeRepeatedly (state, true);
}
BENCHMARK (BM_WasmDspLoadLargeModuleFirstTime)->Unit (benchmark::kMillisecond)->MinTime (1.0)->Repetitions (5)
    ->ComputeStatistics ("min", leastOf)->ReportAggregatesOnly (true);

// The same module after a restart of the program: nothing kept in the process (the first load
// compiles it; later ones find it on disk).
static void BM_WasmDspLoadLargeModuleAfterRestart (benchmark::State& state)
{
    loadLargeRepeatedly (state, false, true);
}
BENCHMARK (BM_WasmDspLoadLargeModuleAfterRestart)->Unit (benchmark::kMillisecond)->MinTime (1.0)->Repetitions (5)
    ->ComputeStatistics ("min", leastOf)->ReportAggregatesOnly (true);

// A stereo block through a module whose process does nothing: the host's own cost.
static void BM_WasmDspProcessBlockTrivial (benchmark::State& state)
{
    processThrough (state, "bench_trivial.wasm");
}
BENCHMARK (BM_WasmDspProcessBlockTrivial)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kNanosecond)
    ->Repetitions (5)->ComputeStatistics ("min", leastOf)->ReportAggregatesOnly (true);

// A stereo biquad in a module, through the host.
static void BM_WasmDspProcessBlockBiquad (benchmark::State& state)
{
    processThrough (state, "bench_biquad.wasm");
}
BENCHMARK (BM_WasmDspProcessBlockBiquad)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kNanosecond)
    ->Repetitions (5)->ComputeStatistics ("min", leastOf)->ReportAggregatesOnly (true);

// The same biquad compiled natively by the same compiler at the same optimisation, on the same
// blocks, filtered in place as a native plug-in would.
static void BM_NativeBiquad (benchmark::State& state)
{
    const auto frames = int (state.range (0));
    nativeBiquadInit();
    StereoBlock block (frames);
    for (auto _ : state)
    {
        nativeBiquadProcess (block.pointers, frames, 2);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * frames);
}
BENCHMARK (BM_NativeBiquad)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kNanosecond)
    ->Repetitions (5)->ComputeStatistics ("min", leastOf)->ReportAggregatesOnly (true);
