#pragma once

#include "Dsp/WasmRuntime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

/**
    Compiles plug-in modules without letting a hostile one freeze or exhaust the process that loads it.

    The compiler's time and memory depend on the module's shape in ways no size limit bounds (deeply
    nested loops, huge functions, many data segments), so modules are compiled by a helper program,
    orvek-wasm-compile, in a child process that is stopped when a compile outlives the time it is given
    or the helper holds more than `memoryLimitBytes`. One helper stays resident per process: started on
    first use, reused for later compiles, and started again after it was stopped, ended or refused a
    module (a second compile at the same time gets a helper of its own, which ends afterwards). It
    talks only to this process over a private socket pair. The helper makes its engine with
    `WasmRuntime::makeEngine`, the same configuration as ours, and hands the compiled module back
    serialized; the loader deserializes it into its own engine.

    Compiled modules are kept by the SHA-256 of their bytes in this process, and on disk
    (`CompiledModuleCache`, keyed by that digest and `WasmRuntime::engineConfiguration`), so a module
    loaded again, after a restart or in another instance is not compiled again. Loads of one module
    at the same time share one compile.

    The helper lies beside the binary that holds this code: beside the program, or beside the plug-in
    library inside its bundle (Contents/x86_64-linux/). Without it no module loads.

    Threads: `compile` is for the loading thread (it blocks while the helper runs) and may run on
    several threads at once; the shared state has its own lock. Never for the audio thread.
*/
namespace WasmCompiler
{
    /** The helper program's file name. */
    inline constexpr char helperName[] = "orvek-wasm-compile";

    /** Resident memory the compiler may hold for one module. */
    inline constexpr uint64_t memoryLimitBytes = uint64_t (512) << 20;

    /** Largest module the helper takes. */
    inline constexpr size_t maxModuleBytes = size_t (64) << 20;

    /** Largest answer read from the helper; a helper that states a longer one is ended. */
    inline constexpr uint64_t maxAnswerBytes = uint64_t (256) << 20;

    /** The kind byte of the helper's answer (see Helpers/WasmCompile/main.cpp for the exchange). */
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
        helper missing, failing, frozen (stopped answering) or answering more than `maxAnswerBytes`. */
    [[nodiscard]] Result compile (wasm_engine_t* engine, const uint8_t* bytes, size_t size,
                                  std::chrono::milliseconds budget);

    /** The path the helper is looked for at. */
    std::string helperPath();

    /** How many modules were sent to a helper in this process (kept modules are not counted). */
    uint64_t helperRuns();

    /** Tests only: the resident helper's process id (-1 when none is idle); a smaller memory or answer
        limit (0 restores the normal one); forgetting the modules kept in this process (as a restart
        would), or those and the ones on disk. */
    pid_t residentHelperForTesting();
    void setMemoryLimitForTesting (uint64_t bytes);
    void setAnswerLimitForTesting (uint64_t bytes);
    void forgetKeptForTesting();
    void forgetCompiledForTesting();
}
