#pragma once

#include "Dsp/WasmRuntime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

/**
    Compiles plug-in modules without letting a hostile one freeze or exhaust the process that loads it.

    The compiler's time and memory depend on the module's shape in ways no size limit bounds (deeply
    nested loops, huge functions, many data segments), so each module is compiled by a helper program,
    orvek-wasm-compile, in a child process that is stopped when it outlives the time it is given or holds
    more than `memoryLimitBytes`. The helper makes its engine with `WasmRuntime::makeEngine`, the same
    configuration as ours, and hands the compiled module back serialized; the loader deserializes it
    into its own engine. Compiled modules are kept by the SHA-256 of their bytes (in this process
    only), so a plug-in that is loaded again is not compiled again.

    The helper lies beside the binary that holds this code: beside the program, or beside the plug-in
    library inside its bundle (Contents/x86_64-linux/). Without it no module loads.

    Threads: `compile` is for the loading thread (it blocks while the helper runs) and may run on
    several threads at once; the cache has its own lock. Never for the audio thread.
*/
namespace WasmCompiler
{
    /** The helper program's file name. */
    inline constexpr char helperName[] = "orvek-wasm-compile";

    /** Resident memory the compiler may hold for one module. */
    inline constexpr uint64_t memoryLimitBytes = uint64_t (512) << 20;

    /** Largest module the helper takes. */
    inline constexpr size_t maxModuleBytes = size_t (64) << 20;

    /** The helper's answer on its standard output: one kind byte, the payload, then the payload's
        length as 8 bytes little-endian (so a cut-off answer is never taken for a whole one). */
    enum Answer : uint8_t { compiledModule = 'M', refusedModule = 'E' };

    /** What `compile` hands back: the module, or the text of why there is none. */
    struct Result
    {
        WasmRuntime::Module module;
        std::string error;
    };

    /** The module for engine (made by `WasmRuntime::makeEngine`), compiled by the helper within budget
        and `memoryLimitBytes`, or taken from the kept ones. The error texts: "not a valid wasm module: "
        with the compiler's reason; a module too large or complex to compile within the limits; the
        helper missing or failing. */
    [[nodiscard]] Result compile (wasm_engine_t* engine, const uint8_t* bytes, size_t size,
                                  std::chrono::milliseconds budget);

    /** The path the helper is looked for at. */
    std::string helperPath();

    /** How many modules the helper compiled in this process (kept modules are not counted). */
    uint64_t helperRuns();

    /** Tests only: a smaller memory limit (0 restores `memoryLimitBytes`), and forgetting kept modules. */
    void setMemoryLimitForTesting (uint64_t bytes);
    void forgetCompiledForTesting();
}
