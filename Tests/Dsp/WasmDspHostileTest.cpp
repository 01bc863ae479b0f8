// Hostile modules (Tests/Dsp/modules and the generated ones of hostile.cmake): none may end, freeze or
// bloat the host. Each is refused or stopped with a text that says why, and the host works after each.
#include "Dsp/WasmCompiler.h"
#include "Dsp/WasmDsp.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string wrongTypesText =
    "module exports have the wrong types (build it with `orvek build` so ORVEK_PLUGIN generates them)";
const std::string timeoutText = "the plugin took too long to answer and was stopped (it may be stuck in a loop)";
const std::string tooComplexText = "the plugin's code is too large or complex to load: ";

std::vector<uint8_t> bytesOf (const std::string& name)
{
    const auto block = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile (name + ".wasm"));
    const auto* data = static_cast<const uint8_t*> (block.getData());
    return { data, data + block.getSize() };
}

bool load (WasmDsp& dsp, const std::vector<uint8_t>& bytes)
{
    return dsp.load (bytes.data(), bytes.size());
}

milliseconds since (Clock::time_point started)
{
    return std::chrono::duration_cast<milliseconds> (Clock::now() - started);
}

// The host still loads a plain module and runs a block through it.
void expectHostWorks()
{
    WasmDsp dsp;
    ASSERT_TRUE (load (dsp, bytesOf ("gain"))) << dsp.lastError();
    dsp.setParam (0, 0.5f);
    std::vector<float> left (64, 1.0f), right (64, 1.0f);
    float* channels[] { left.data(), right.data() };
    dsp.processBlock (channels, 2, 64, nullptr, 0);
    EXPECT_FALSE (dsp.isDead()) << dsp.lastError();
    EXPECT_EQ (left[10], 0.5f);
}

// Test limits for one scope, the normal ones again after it.
struct ShortLimits
{
    ShortLimits (milliseconds budget, uint64_t memory)
    {
        WasmDsp::setLoadBudgetForTesting (budget);
        WasmCompiler::setMemoryLimitForTesting (memory);
    }
    ~ShortLimits()
    {
        WasmDsp::setLoadBudgetForTesting (milliseconds (0));
        WasmCompiler::setMemoryLimitForTesting (0);
    }
};
}

TEST (WasmDspHostile, typesTheRuntimeCannotExpressAreCheckedWithoutEndingTheHost)
{
    for (const char* name : { "v128_process", "ref_process" })
    {
        SCOPED_TRACE (name);
        WasmDsp dsp;
        EXPECT_FALSE (load (dsp, bytesOf (name)));
        EXPECT_EQ (dsp.lastError(), wrongTypesText);
    }

    // Optional groups with such types are absent; SIMD inside the code is fine.
    WasmDsp dsp;
    ASSERT_TRUE (load (dsp, bytesOf ("v128_groups"))) << dsp.lastError();
    const auto& g = dsp.groups();
    EXPECT_FALSE (g.usesMidi || g.usesHost || g.hasState);
    std::vector<float> left (64, 0.75f), right (64, 0.5f);
    float* channels[] { left.data(), right.data() };
    dsp.processBlock (channels, 2, 64, nullptr, 0);
    EXPECT_FALSE (dsp.isDead()) << dsp.lastError();
    EXPECT_EQ (left[63], 0.375f);
    EXPECT_EQ (right[0], 0.25f);
    expectHostWorks();
}

TEST (WasmDspHostile, trapsSayWhatWentWrong)
{
    struct Case { int mode; std::string text; };
    const Case cases[] = {
        { 1, "module trapped: wasm `unreachable` instruction executed" },
        { 2, "module trapped: integer divide by zero" },
        { 3, "module trapped: out of bounds memory access" },
        { 4, "module trapped: call stack exhausted" },
        { 5, "module trapped: indirect call type mismatch" },
        { 6, "module trapped: uninitialized element" },
        { 7, "module trapped: invalid conversion to integer" },
    };
    const auto traps = bytesOf ("traps");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        WasmDsp dsp;
        ASSERT_TRUE (load (dsp, traps)) << dsp.lastError();
        dsp.setParam (0, float (c.mode));
        std::vector<float> samples (64, 0.0f);
        float* channels[] { samples.data() };
        dsp.processBlock (channels, 1, 64, nullptr, 0);
        EXPECT_TRUE (dsp.isDead());
        EXPECT_FALSE (dsp.deadByTimeout());
        EXPECT_EQ (dsp.lastError(), c.text);
    }

    WasmDsp dsp;
    EXPECT_FALSE (load (dsp, bytesOf ("start_trap")));
    EXPECT_EQ (dsp.lastError(), "could not start module: wasm `unreachable` instruction executed");
    EXPECT_FALSE (load (dsp, bytesOf ("needs_import")));
    EXPECT_EQ (dsp.lastError(), "could not start module: expected 1 imports, found 0");
    const uint8_t junk[] = { 0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x04, 0x01, 0x02, 0x00, 0xff };
    EXPECT_FALSE (dsp.load (junk, sizeof junk));
    EXPECT_EQ (dsp.lastError().rfind ("not a valid wasm module: failed to parse WebAssembly module: ", 0), 0u)
        << dsp.lastError();
    expectHostWorks();
}

TEST (WasmDspHostile, oneBudgetCoversTheWholeLoad)
{
    // Each of the seven calls while loading (start, uses_host, uses_midi, io_ptr, io_stride,
    // uses_sidechain, sc_ptr) spins for the count at the marker's place.
    const uint8_t marker[] = { 0xde, 0xc0, 0xad, 0x0b };
    auto withCount = [&] (uint32_t count) {
        auto bytes = bytesOf ("slow_load");
        const auto at = std::search (bytes.begin(), bytes.end(), marker, marker + 4);
        EXPECT_NE (at, bytes.end());
        for (int i = 0; i < 4; ++i)
            at[i] = uint8_t (count >> (8 * i));
        return bytes;
    };

    // How long a spin takes here: the quickest of three process calls under a long block deadline.
    WasmDsp timer;
    ASSERT_TRUE (load (timer, withCount (0))) << timer.lastError();
    const uint32_t probe = 1u << 24;
    timer.setParam (0, float (probe));
    std::vector<float> samples (64);
    float* channels[] { samples.data() };
    int64_t quickest = INT64_MAX;
    for (int round = 0; round < 3; ++round)
    {
        timer.armBlockDeadline (1 << 22);
        const auto started = Clock::now();
        timer.processBlock (channels, 1, 64, nullptr, 0);
        quickest = std::min<int64_t> (quickest, std::max<int64_t> (1, since (started).count()));
        timer.blockArmed = false;
    }
    ASSERT_FALSE (timer.isDead()) << timer.lastError();
    const double perSpin = double (quickest) / probe;

    // 7 calls of 600 ms each: 4.2 s (more than a budget of 1 s even if the machine was slow above).
    const auto count = uint32_t (std::min (600.0 / perSpin, 2.0e9));
    ShortLimits limits (milliseconds (1000), 0);
    WasmDsp dsp;
    const auto loading = Clock::now();
    EXPECT_FALSE (load (dsp, withCount (count)));
    const auto took = since (loading);
    EXPECT_EQ (dsp.lastError(), timeoutText);
    EXPECT_LT (took, milliseconds (1600));
    EXPECT_GE (took, milliseconds (900));
    expectHostWorks();
}

TEST (WasmDspHostile, compilingIsBoundedInTimeAndMemory)
{
    {
        ShortLimits limits (milliseconds (1000), 0);
        WasmDsp dsp;
        const auto started = Clock::now();
        EXPECT_FALSE (load (dsp, bytesOf ("deep_loops")));
        EXPECT_LT (since (started), milliseconds (1500));
        EXPECT_EQ (dsp.lastError(), tooComplexText + "compiling it took longer than a load may take (5 seconds)");
        EXPECT_FALSE (dsp.isLoaded());
    }
    expectHostWorks();
    {
        ShortLimits limits (milliseconds (0), uint64_t (64) << 20);
        WasmDsp dsp;
        EXPECT_FALSE (load (dsp, bytesOf ("many_functions")));
        EXPECT_EQ (dsp.lastError(), tooComplexText + "compiling it needed more than 64 MB of memory");
    }
    expectHostWorks();
}

TEST (WasmDspHostile, aModuleLoadedAgainIsNotCompiledAgain)
{
    WasmCompiler::forgetCompiledForTesting();
    const auto runs = WasmCompiler::helperRuns();
    const auto bytes = bytesOf ("gain");
    WasmDsp first, second;
    ASSERT_TRUE (load (first, bytes)) << first.lastError();
    ASSERT_TRUE (load (second, bytes)) << second.lastError();
    EXPECT_EQ (WasmCompiler::helperRuns(), runs + 1);
    EXPECT_EQ (WasmCompiler::helperPath().substr (WasmCompiler::helperPath().rfind ('/') + 1), "orvek-wasm-compile");
}

TEST (WasmDspHostile, aRefusalTextCutsTheModulesLongNames)
{
    // Two exports of one 100,000-character name: the refusal names it, cut.
    const std::string name (100000, 'n');
    std::vector<uint8_t> exports { 2 };
    for (int i = 0; i < 2; ++i)
    {
        for (auto n = name.size(); ; n >>= 7)
        {
            exports.push_back ((uint8_t) ((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
            if (n < 0x80)
                break;
        }
        exports.insert (exports.end(), name.begin(), name.end());
        exports.push_back (0x02);  // memory 0
        exports.push_back (0x00);
    }
    std::vector<uint8_t> module { 0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07 };
    for (auto n = exports.size(); ; n >>= 7)
    {
        module.push_back ((uint8_t) ((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
        if (n < 0x80)
            break;
    }
    module.insert (module.end(), exports.begin(), exports.end());

    WasmDsp dsp;
    EXPECT_FALSE (load (dsp, module));
    EXPECT_LT (dsp.lastError().size(), 1200u) << dsp.lastError().substr (0, 300);
    EXPECT_NE (dsp.lastError().find ("`" + std::string (64, 'n') + "...`"), std::string::npos) << dsp.lastError().substr (0, 300);
    expectHostWorks();
}
