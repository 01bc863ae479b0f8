#pragma once

#include <wasmtime.h>
#include <memory>
#include <string>

// Small owning wrappers of the wasmtime C handles, and the one engine configuration every
// plug-in module and the mp3 decoder run with. No other code calls the wasmtime delete functions.
// Thread rules are wasmtime's: an engine may be shared between threads; a store, its context and
// everything made in it are used by one thread at a time.
namespace WasmRuntime
{
    struct EngineDeleter { void operator() (wasm_engine_t* e) const noexcept { wasm_engine_delete (e); } };
    struct StoreDeleter  { void operator() (wasmtime_store_t* s) const noexcept { wasmtime_store_delete (s); } };
    struct ModuleDeleter { void operator() (wasmtime_module_t* m) const noexcept { wasmtime_module_delete (m); } };
    struct ErrorDeleter  { void operator() (wasmtime_error_t* e) const noexcept { wasmtime_error_delete (e); } };
    struct TrapDeleter   { void operator() (wasm_trap_t* t) const noexcept { wasm_trap_delete (t); } };
    struct FuncTypeDeleter { void operator() (wasm_functype_t* t) const noexcept { wasm_functype_delete (t); } };

    using Engine   = std::unique_ptr<wasm_engine_t, EngineDeleter>;
    using Store    = std::unique_ptr<wasmtime_store_t, StoreDeleter>;
    using Module   = std::unique_ptr<wasmtime_module_t, ModuleDeleter>;
    using Error    = std::unique_ptr<wasmtime_error_t, ErrorDeleter>;
    using Trap     = std::unique_ptr<wasm_trap_t, TrapDeleter>;
    using FuncType = std::unique_ptr<wasm_functype_t, FuncTypeDeleter>;

    /** Limits of every module's store. */
    inline constexpr int64_t maxMemoryBytes = 268435456;   // 256 MiB of linear memory
    inline constexpr int64_t maxTableElements = 10000;
    inline constexpr int64_t maxInstances = 1;
    inline constexpr int64_t maxTables = 4;
    inline constexpr int64_t maxMemories = 1;
    /** WebAssembly stack of one call, in bytes. */
    inline constexpr size_t maxWasmStack = 65536;

    /** A new engine configured for our modules: cranelift at speed, no signal-based traps (memory may
        move when it grows), epoch interruption as the only way to stop running code, a 64 KiB wasm
        stack. Null when wasmtime cannot make it. Any thread. */
    Engine makeEngine();

    /** A text naming the runtime's version and every setting `makeEngine` makes; compiled modules kept
        on disk are keyed by it. */
    std::string engineConfiguration();

    /** A new store in `engine` with the limits above set. Null when wasmtime cannot make it. Any thread. */
    Store makeLimitedStore (wasm_engine_t* engine);

    /** The message of an error or trap as one line (`cause`); deletes both objects (either may be
        null). Empty when both are null. Any thread; allocates. */
    std::string message (wasmtime_error_t* error, wasm_trap_t* trap);

    /** One line from the runtime's text of an error or trap: its first line and the causes listed
        under "Caused by:", joined by ": "; a first line that only heads a backtrace is left out, and
        so is the "wasm trap: " before a trap's cause. E.g. "integer divide by zero" for a trap,
        "failed to parse WebAssembly module: unknown opcode 0xff (at offset 0x2a)" for a bad module.
        The module's names quoted in it (`...`) are cut to 64 bytes, the whole line to 1024. */
    std::string cause (const std::string& text);

    /** prefix + ": " + message (error, trap), or empty when both are null. Deletes both objects. */
    std::string errorText (const char* prefix, wasmtime_error_t* error, wasm_trap_t* trap);

    /** True when the trap is a passed epoch deadline. Does not delete the trap. */
    bool isInterrupt (const wasm_trap_t* trap);

    /** Type string of a function: params, "->", results, one letter a value ("i" i32, "l" i64,
        "f" f32, "d" f64, "?" other), e.g. "if->" or "->i". Empty when `func` is not a function
        of `context`. Any thread that owns the context; allocates. Asks the runtime, which ends the
        process on a v128 or typed reference type: only for modules of our own (plug-in modules are
        typed by `WasmExportTypes`). */
    std::string signature (wasmtime_context_t* context, const wasmtime_func_t& func);
}
