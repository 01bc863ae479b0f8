// What each engine setting is worth to a tight loop: the biquad module's process called straight
// (no host copies) under the engine the plug-in host uses and under settings it does not use, so
// the cost of the epoch checks and of the bounds checks shows apart. Compare with BM_NativeBiquad.
#include "Dsp/WasmRuntime.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <cstring>

namespace
{
// The values 0 to 3 double as the benchmark's first argument and as the index into the labels, so
// the enum, the argument list and the label array must keep the same order.
enum Setting { asThePluginHost, withoutEpochs, boundsChecksDropped, boundsChecksDroppedWithoutEpochs };

WasmRuntime::Engine engineWith (Setting setting)
{
    if (setting == asThePluginHost)
        return WasmRuntime::makeEngine();
    auto* config = wasm_config_new();
    wasmtime_config_cranelift_opt_level_set (config, WASMTIME_OPT_LEVEL_SPEED);
    wasmtime_config_max_wasm_stack_set (config, WasmRuntime::maxWasmStack);
    // The host's own setting has returned above, so of the three left only boundsChecksDropped
    // keeps the epoch checks.
    wasmtime_config_epoch_interruption_set (config, setting == boundsChecksDropped);
    const bool signals = setting == boundsChecksDropped || setting == boundsChecksDroppedWithoutEpochs;
    // A bounds check can be left out only when a stray access faults in the guard region and a
    // signal handler turns that fault into a trap. With signals off, the compiled code has to test
    // addresses itself.
    wasmtime_config_signals_based_traps_set (config, signals);
    if (signals)
    {
        // A 4 GiB reservation with a guard region after it: no access of a 32-bit memory needs a check.
        wasmtime_config_memory_reservation_set (config, uint64_t (1) << 32);
        wasmtime_config_memory_guard_size_set (config, uint64_t (1) << 31);
    }
    // The new engine takes ownership of the config, so it is not deleted here.
    return WasmRuntime::Engine (wasm_engine_new_with_config (config));
}

void BM_WasmBiquadEngineSetting (benchmark::State& state)
{
    const auto setting = Setting (state.range (0));
    const auto frames = int32_t (state.range (1));
    juce::MemoryBlock bytes;
    juce::File (ORVEK_BENCH_BINARY_DIR).getChildFile ("bench_biquad.wasm").loadFileAsData (bytes);
    const auto engine = engineWith (setting);
    wasmtime_module_t* compiled = nullptr;
    if (auto* error = wasmtime_module_new (engine.get(), static_cast<const uint8_t*> (bytes.getData()), bytes.getSize(), &compiled))
    {
        wasmtime_error_delete (error);
        state.SkipWithError ("the module did not compile");
        return;
    }
    const WasmRuntime::Module module (compiled);
    const WasmRuntime::Store store (wasmtime_store_new (engine.get(), nullptr, nullptr));
    auto* context = wasmtime_store_context (store.get());
    // A new store's deadline is the current epoch, so code compiled with epoch checks would trap
    // on its first call. A deadline 2^40 ticks ahead is out of reach, yet the checks still run and
    // their cost is measured.
    wasmtime_context_set_epoch_deadline (context, uint64_t (1) << 40);
    wasmtime_instance_t instance {};
    wasm_trap_t* trap = nullptr;
    if (auto* error = wasmtime_instance_new (context, module.get(), nullptr, 0, &instance, &trap); error != nullptr || trap != nullptr)
    {
        WasmRuntime::message (error, trap);
        state.SkipWithError ("the module did not start");
        return;
    }
    auto function = [&] (const char* name) {
        wasmtime_extern_t found {};
        (void) wasmtime_instance_export_get (context, &instance, name, std::strlen (name), &found);
        return found.of.func;
    };
    const auto process = function ("process");
    const auto reset = function ("reset");
    // Unchecked calls pass raw slots without testing types, so they must match the wasm
    // signatures: one f32 for reset, two i32 for process.
    wasmtime_val_raw_t values[2] {};
    values[0].f32 = 48000.0f;
    (void) wasmtime_func_call_unchecked (context, &reset, values, 1, &trap);
    for (auto _ : state)
    {
        // The slots also carry results back, so the arguments are written anew before each call.
        values[0].i32 = frames;
        values[1].i32 = 2;
        if (wasmtime_func_call_unchecked (context, &process, values, 2, &trap) != nullptr || trap != nullptr)
        {
            state.SkipWithError ("the module trapped");
            break;
        }
    }
    // Counts frames, not samples: 512 frames on two channels are 512 items per iteration.
    state.SetItemsProcessed (state.iterations() * frames);
    static const char* const labels[] = { "as the plug-in host", "without epoch checks", "bounds checks dropped",
                                          "bounds checks dropped, without epoch checks" };
    state.SetLabel (labels[setting]);
}
}

// Four settings by three block lengths give 12 runs; each length fits the module's channel stride
// of 2048.
BENCHMARK (BM_WasmBiquadEngineSetting)->ArgsProduct ({ { 0, 1, 2, 3 }, { 64, 128, 512 } })->Unit (benchmark::kNanosecond);
