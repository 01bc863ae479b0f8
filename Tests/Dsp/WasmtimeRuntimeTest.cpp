// The wasmtime C API as the plug-in host configures it: a module built by our wasm32 toolchain
// compiles, runs, and an endless loop is stopped by an epoch deadline.
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <wasmtime.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
// Builds a wasmtime engine with the host's settings, loads one module into a store and calls two
// of its exports, one that returns and one that never does. The deleters let unique_ptr free the C
// objects, since the API hands out raw owning pointers. makeHostEngine comes first, instantiate
// then fills an Instance from the module's bytes, and the test sets a fresh epoch deadline before
// each call. A second thread advances the engine's epoch, and that is what ends the endless loop.
struct EngineDeleter { void operator() (wasm_engine_t* e) const { wasm_engine_delete (e); } };
struct StoreDeleter { void operator() (wasmtime_store_t* s) const { wasmtime_store_delete (s); } };
struct ModuleDeleter { void operator() (wasmtime_module_t* m) const { wasmtime_module_delete (m); } };
struct ErrorDeleter { void operator() (wasmtime_error_t* e) const { wasmtime_error_delete (e); } };
struct TrapDeleter { void operator() (wasm_trap_t* t) const { wasm_trap_delete (t); } };

std::string errorText (wasmtime_error_t* error)
{
    // Takes ownership of the error, so a caller must not use or delete it afterwards. The message
    // bytes are a separate allocation, freed once they are copied.
    std::unique_ptr<wasmtime_error_t, ErrorDeleter> owned (error);
    wasm_byte_vec_t message;
    wasmtime_error_message (error, &message);
    std::string text (message.data, message.size);
    wasm_byte_vec_delete (&message);
    return text;
}

std::unique_ptr<wasm_engine_t, EngineDeleter> makeHostEngine()
{
    auto* config = wasm_config_new();
    wasmtime_config_cranelift_opt_level_set (config, WASMTIME_OPT_LEVEL_SPEED);
    wasmtime_config_signals_based_traps_set (config, false);
    wasmtime_config_macos_use_mach_ports_set (config, false);
    // Makes compiled code compare the engine's epoch with the store's deadline at function entries
    // and loop back edges; without it nothing could stop spin.
    wasmtime_config_epoch_interruption_set (config, true);
    wasmtime_config_max_wasm_stack_set (config, 65536);
    return std::unique_ptr<wasm_engine_t, EngineDeleter> (wasm_engine_new_with_config (config));
}

struct Instance
{
    std::unique_ptr<wasmtime_store_t, StoreDeleter> store;
    std::unique_ptr<wasmtime_module_t, ModuleDeleter> module;
    wasmtime_context_t* context = nullptr;
    wasmtime_instance_t instance {};

    wasmtime_func_t function (const char* name)
    {
        wasmtime_extern_t item;
        EXPECT_TRUE (wasmtime_instance_export_get (context, &instance, name, strlen (name), &item)) << name;
        EXPECT_EQ (item.kind, WASMTIME_EXTERN_FUNC);
        return item.of.func;
    }
};

Instance instantiate (wasm_engine_t* engine, const juce::MemoryBlock& bytes)
{
    Instance result;
    result.store.reset (wasmtime_store_new (engine, nullptr, nullptr));
    result.context = wasmtime_store_context (result.store.get());

    wasmtime_module_t* module = nullptr;
    if (auto* error = wasmtime_module_new (engine, static_cast<const uint8_t*> (bytes.getData()), bytes.getSize(), &module))
        ADD_FAILURE() << "compile: " << errorText (error);
    result.module.reset (module);
    if (module == nullptr)
        return result;

    wasm_trap_t* trap = nullptr;
    // With epoch interruption on, a new store's deadline is already reached, so it has to be set
    // before any wasm code runs. It counts from the current epoch, and no thread is ticking yet.
    wasmtime_context_set_epoch_deadline (result.context, 200);
    if (auto* error = wasmtime_instance_new (result.context, module, nullptr, 0, &result.instance, &trap))
        ADD_FAILURE() << "instantiate: " << errorText (error);
    EXPECT_EQ (trap, nullptr);
    return result;
}
}

TEST (WasmtimeRuntime, callsAnExportAndStopsAnEndlessLoopAtItsDeadline)
{
    auto engine = makeHostEngine();
    ASSERT_NE (engine, nullptr);
    auto bytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("runtime_probe.wasm"));
    auto probe = instantiate (engine.get(), bytes);
    ASSERT_NE (probe.module, nullptr);

    auto add = probe.function ("add");
    // An unchecked call reads its arguments from this array and writes results back over them: 40
    // and 2 go in, 42 comes out in slots[0]. The length must cover the larger of the two counts.
    wasmtime_val_raw_t slots[2] {};
    slots[0].i32 = 40;
    slots[1].i32 = 2;
    wasm_trap_t* trap = nullptr;
    wasmtime_context_set_epoch_deadline (probe.context, 8);
    ASSERT_EQ (wasmtime_func_call_unchecked (probe.context, &add, slots, 2, &trap), nullptr);
    ASSERT_EQ (trap, nullptr);
    EXPECT_EQ (slots[0].i32, 42);

    // A ticker like the host's: one epoch every 25 ms. Two ticks of deadline stop the loop.
    std::atomic<bool> ticking { true };
    std::thread ticker ([&] {
        while (ticking)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
            wasmtime_engine_increment_epoch (engine.get());
        }
    });

    auto spin = probe.function ("spin");
    const auto started = std::chrono::steady_clock::now();
    wasmtime_context_set_epoch_deadline (probe.context, 2);
    auto* error = wasmtime_func_call_unchecked (probe.context, &spin, slots, 2, &trap);
    const auto took = std::chrono::steady_clock::now() - started;
    // The ticker is stopped and joined before the assertions, because an ASSERT that returned
    // early would destroy a joinable thread and end the process.
    ticking = false;
    ticker.join();

    ASSERT_EQ (error, nullptr) << errorText (error);
    ASSERT_NE (trap, nullptr);
    std::unique_ptr<wasm_trap_t, TrapDeleter> owned (trap);
    wasmtime_trap_code_t code = 0;
    ASSERT_TRUE (wasmtime_trap_code (trap, &code));
    EXPECT_EQ (code, WASMTIME_TRAP_CODE_INTERRUPT);
    EXPECT_LT (took, std::chrono::seconds (2));
}
