// Hostile modules (Tests/Dsp/modules and the generated ones of hostile.cmake): none may end, freeze or
// bloat the host. Each is refused or stopped with a text that says why, and the host works after each.
#include "Dsp/CompiledModuleCache.h"
#include "Dsp/WasmCompiler.h"
#include "Dsp/WasmDsp.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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
    // A new instance, so nothing of a stopped one is left in it. Parameter 0 is the gain: 1.0
    // times 0.5 gives the 0.5 checked below. A failing ASSERT leaves just this function, and the
    // calling test goes on.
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
    // Both limits belong to the process, not to one dsp, and 0 stands for the normal value.
    ShortLimits (milliseconds budget, uint64_t memory)
    {
        WasmDsp::setLoadBudgetForTesting (budget);
        WasmCompiler::setMemoryLimitForTesting (memory);
    }
    // Runs also when an ASSERT leaves the scope early; otherwise the short limits would reach
    // later tests.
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
    // The module halves its input (0.75 to 0.375, 0.5 to 0.25), which shows that its code really
    // ran.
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
        // A trap leaves the instance dead, so each mode gets a new one from the same bytes.
        // Parameter 0 picks the trap.
        WasmDsp dsp;
        ASSERT_TRUE (load (dsp, traps)) << dsp.lastError();
        dsp.setParam (0, float (c.mode));
        std::vector<float> samples (64, 0.0f);
        float* channels[] { samples.data() };
        dsp.processBlock (channels, 1, 64, nullptr, 0);
        EXPECT_TRUE (dsp.isDead());
        // A trap and a stop for lack of time both leave the dsp dead; this tells them apart.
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
    // rfind at position 0 tests for the beginning; the parser's own details follow and are not
    // compared.
    EXPECT_EQ (dsp.lastError().rfind ("not a valid wasm module: failed to parse WebAssembly module: ", 0), 0u)
        << dsp.lastError();
    expectHostWorks();
}

TEST (WasmDspHostile, oneBudgetCoversTheWholeLoad)
{
    // Each of the seven calls while loading (start, uses_host, uses_midi, io_ptr, io_stride,
    // uses_sidechain, sc_ptr) spins for the count at the marker's place.
    const uint8_t marker[] = { 0xde, 0xc0, 0xad, 0x0b };
    // Returns slow_load with its marker replaced by count, lowest byte first, so 0x01000000 is
    // written as 00 00 00 01.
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
    // A count of 0 makes the calls during loading return at once. The spin measured below is set
    // through parameter 0 instead, and 2^24 goes through a float without rounding.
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
        // The quickest round is the one least held up by other work. At least 1 ms is counted,
        // because a time of 0 would later be divided by.
        quickest = std::min<int64_t> (quickest, std::max<int64_t> (1, since (started).count()));
        timer.blockArmed = false;
    }
    ASSERT_FALSE (timer.isDead()) << timer.lastError();
    // If 2^24 spins take 16 ms, a call of 600 ms needs 600 * 16777216 / 16 = 629,145,600. The cap
    // of 2.0e9 below keeps the count inside 32 bits.
    const double perSpin = double (quickest) / probe;

    // 7 calls of 600 ms each: 4.2 s (more than a budget of 1 s even if the machine was slow above).
    const auto count = uint32_t (std::min (600.0 / perSpin, 2.0e9));
    ShortLimits limits (milliseconds (1000), 0);
    WasmDsp dsp;
    const auto loading = Clock::now();
    EXPECT_FALSE (load (dsp, withCount (count)));
    const auto took = since (loading);
    EXPECT_EQ (dsp.lastError(), timeoutText);
    // One call of 600 ms fits the budget of 1 s, so a limit on each call alone would let all seven
    // through in 4.2 s. Ending before 1.6 s shows one budget for the sum, and the lower bound
    // shows that the load was not refused for something else at the start.
    EXPECT_LT (took, milliseconds (1600));
    EXPECT_GE (took, milliseconds (900));
    expectHostWorks();
}

TEST (WasmDspHostile, compilingIsBoundedInTimeAndMemory)
{
    {
        // The inner block ends before expectHostWorks, so that check runs under the normal limits
        // again.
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
        // 64 << 20 is 67,108,864 bytes, the 64 MB of the text; the time budget stays normal.
        ShortLimits limits (milliseconds (0), uint64_t (64) << 20);
        WasmDsp dsp;
        EXPECT_FALSE (load (dsp, bytesOf ("many_functions")));
        EXPECT_EQ (dsp.lastError(), tooComplexText + "compiling it needed more than 64 MB of memory");
    }
    expectHostWorks();
}

namespace
{
// The bytes of gain with a custom section carrying n: a module no earlier load has seen.
std::vector<uint8_t> freshGain (uint32_t n)
{
    // Part of the process id goes into the bytes, so that entries kept on disk by an earlier run
    // do not normally match.
    static const uint32_t run = uint32_t (::getpid());
    auto bytes = bytesOf ("gain");
    // Section id 0, then the length 9: one byte for the name's length, one for the name, four of n
    // and three of the process id. Custom sections do not change what a module does, so it still
    // acts like gain.
    const uint8_t section[] = { 0x00, 0x09, 0x01, 'n', uint8_t (n), uint8_t (n >> 8), uint8_t (n >> 16), uint8_t (n >> 24),
                                uint8_t (run), uint8_t (run >> 8), uint8_t (run >> 16) };
    bytes.insert (bytes.end(), section, section + sizeof section);
    return bytes;
}

std::vector<juce::File> keptOnDisk()
{
    const auto folder = juce::File (CompiledModuleCache::folder());
    std::vector<juce::File> files;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        files.push_back (f);
    return files;
}
}

TEST (WasmDspHostile, aModuleLoadedAgainIsNotCompiledAgain)
{
    // Empties memory and folder, so the first load has to compile and exactly one file is expected
    // on disk afterwards.
    WasmCompiler::forgetCompiledForTesting();
    const auto runs = WasmCompiler::helperRuns();
    const auto bytes = bytesOf ("gain");
    WasmDsp first, second;
    ASSERT_TRUE (load (first, bytes)) << first.lastError();
    ASSERT_TRUE (load (second, bytes)) << second.lastError();
    EXPECT_EQ (WasmCompiler::helperRuns(), runs + 1);
    EXPECT_EQ (WasmCompiler::helperPath().substr (WasmCompiler::helperPath().rfind ('/') + 1), "orvek-wasm-compile");

    // After a restart it comes from the owner-only folder on disk.
    const auto folder = CompiledModuleCache::folder();
    ASSERT_FALSE (folder.empty());
    struct stat info {};
    ASSERT_EQ (::stat (folder.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    ASSERT_EQ (keptOnDisk().size(), 1u);
    // Forgets what is held in memory but leaves the folder, which is how a restart looks. The
    // unchanged run count shows that the third load took its code from the file.
    WasmCompiler::forgetKeptForTesting();
    WasmDsp third;
    ASSERT_TRUE (load (third, bytes)) << third.lastError();
    EXPECT_EQ (WasmCompiler::helperRuns(), runs + 1);

    // A damaged, cut or foreign entry is removed and the module compiled again; a folder opened to
    // others is closed again before it is used.
    const auto entry = keptOnDisk().front();
    juce::MemoryBlock whole;
    ASSERT_TRUE (entry.loadFileAsData (whole));
    // Sets mode 0600 again, so that the changed bytes are the only thing wrong with the entry.
    auto rewrite = [&] (const void* data, size_t size) {
        ASSERT_TRUE (entry.replaceWithData (data, size));
        ::chmod (entry.getFullPathName().toRawUTF8(), 0600);
    };
    struct Case { const char* what; std::function<void()> spoil; };
    // Outside the folder, so it does not count in keptOnDisk. It gets a good entry's bytes, so the
    // link alone is the reason to refuse it.
    const auto other = juce::File (folder).getSiblingFile ("elsewhere");
    const Case cases[] = {
        { "not a compiled module", [&] { auto b = whole; static_cast<uint8_t*> (b.getData())[48 + 1] ^= 0xff;
                                         rewrite (b.getData(), b.getSize()); } },
        { "cut short", [&] { rewrite (whole.getData(), whole.getSize() / 2); } },
        { "key changed", [&] { auto b = whole; static_cast<uint8_t*> (b.getData())[10] ^= 1; rewrite (b.getData(), b.getSize()); } },
        { "link to a file elsewhere", [&] { other.replaceWithData (whole.getData(), whole.getSize()); entry.deleteFile();
                                            ASSERT_EQ (::symlink (other.getFullPathName().toRawUTF8(), entry.getFullPathName().toRawUTF8()), 0); } },
        { "readable by others", [&] { ::chmod (entry.getFullPathName().toRawUTF8(), 0644); } },
        { "folder open to others", [&] { ::chmod (folder.c_str(), 0755); } },
    };
    uint64_t expected = runs + 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.spoil();
        // Without this the copy in memory would answer and the spoiled entry would not be read.
        WasmCompiler::forgetKeptForTesting();
        WasmDsp dsp;
        ASSERT_TRUE (load (dsp, bytes)) << dsp.lastError();
        // Closing the folder again is enough in that case: the entry in it is good and is used,
        // with no new compile.
        if (std::string (c.what) != "folder open to others")
            ++expected;
        EXPECT_EQ (WasmCompiler::helperRuns(), expected);
        // The new entry takes the place of the spoiled one, with no second file beside it.
        ASSERT_EQ (keptOnDisk().size(), 1u);
        EXPECT_FALSE (entry.isSymbolicLink());
        ASSERT_EQ (::stat (entry.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0600u);
        ASSERT_EQ (::stat (folder.c_str(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u);
    }
    other.deleteFile();
}

TEST (WasmDspHostile, loadsOfOneModuleAtOnceShareOneCompile)
{
    // New bytes, so that a compile is needed; with a kept result the run count would stay the
    // same.
    const auto bytes = freshGain (1);
    const auto runs = WasmCompiler::helperRuns();
    std::vector<std::thread> loaders;
    std::atomic<int> loaded { 0 };
    // Each thread has its own dsp, so what they share is the compile. The counter is atomic
    // because the threads may add to it at the same time.
    for (int i = 0; i < 4; ++i)
        loaders.emplace_back ([&] {
            WasmDsp dsp;
            if (load (dsp, bytes))
                ++loaded;
        });
    for (auto& t : loaders)
        t.join();
    EXPECT_EQ (loaded.load(), 4);
    EXPECT_EQ (WasmCompiler::helperRuns(), runs + 1);
}

TEST (WasmDspHostile, oneHelperStaysAndIsStartedAgainWhenNeeded)
{
    WasmDsp dsp;
    // Each load in this test that should succeed has its own number, because a module already
    // compiled would not need the helper at all.
    ASSERT_TRUE (load (dsp, freshGain (10))) << dsp.lastError();
    const auto helper = WasmCompiler::residentHelperForTesting();
    ASSERT_GT (helper, 0);
    ASSERT_TRUE (load (dsp, freshGain (11))) << dsp.lastError();
    EXPECT_EQ (WasmCompiler::residentHelperForTesting(), helper);

    // After a refused module the next compile gets a new helper.
    const uint8_t junk[] = { 0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x04, 0x01, 0x02, 0x00, 0xff };
    EXPECT_FALSE (dsp.load (junk, sizeof junk));
    EXPECT_EQ (WasmCompiler::residentHelperForTesting(), -1);
    ASSERT_TRUE (load (dsp, freshGain (12))) << dsp.lastError();
    const auto second = WasmCompiler::residentHelperForTesting();
    EXPECT_GT (second, 0);
    EXPECT_NE (second, helper);

    // One killed while it waited is replaced without the load noticing.
    ASSERT_EQ (::kill (second, SIGKILL), 0);
    ASSERT_TRUE (load (dsp, freshGain (13))) << dsp.lastError();
    EXPECT_NE (WasmCompiler::residentHelperForTesting(), second);
    expectHostWorks();
}

TEST (WasmDspHostile, aFrozenOrOverfullHelperIsEndedWithATextThatSaysSo)
{
    WasmDsp dsp;
    ASSERT_TRUE (load (dsp, freshGain (20))) << dsp.lastError();
    const auto helper = WasmCompiler::residentHelperForTesting();
    ASSERT_GT (helper, 0);
    // A stopped process still exists but does nothing, so the missing answer is what gives it
    // away.
    ASSERT_EQ (::kill (helper, SIGSTOP), 0);
    {
        ShortLimits limits (milliseconds (500), 0);
        const auto started = Clock::now();
        EXPECT_FALSE (load (dsp, freshGain (21)));
        EXPECT_LT (since (started), milliseconds (1500));
        EXPECT_EQ (dsp.lastError(), "could not start module: the plugin compiler stopped answering and was ended");
    }
    // Signal 0 sends nothing and tests whether the process exists. One that had ended but was not
    // reaped would still be found.
    EXPECT_NE (::kill (helper, 0), 0);  // ended and reaped

    WasmCompiler::setAnswerLimitForTesting (1024);
    EXPECT_FALSE (load (dsp, freshGain (22)));
    WasmCompiler::setAnswerLimitForTesting (0);
    EXPECT_EQ (dsp.lastError(), "could not start module: the plugin compiler's answer was larger than the 1 KB "
                                "a compiled module may take, and the compiler was ended");
    expectHostWorks();
}

TEST (WasmDspHostile, aRefusalTextCutsTheModulesLongNames)
{
    // Two exports of one 100,000-character name: the refusal names it, cut.
    const std::string name (100000, 'n');
    // The list starts with its count of two. The same export name twice is what makes the module
    // invalid.
    std::vector<uint8_t> exports { 2 };
    for (int i = 0; i < 2; ++i)
    {
        // Writes the length in LEB128, 7 bits a byte, lowest first, with the top bit set while
        // more follow: 100,000 becomes A0 8D 06. The test for the end stands inside the loop, so a
        // length below 0x80 still gets its one byte.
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
    // The section's length comes before its content, so exports had to be built first: 1 + 2 * (3
    // + 100,000 + 2) = 200,011 bytes.
    for (auto n = exports.size(); ; n >>= 7)
    {
        module.push_back ((uint8_t) ((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
        if (n < 0x80)
            break;
    }
    module.insert (module.end(), exports.begin(), exports.end());

    WasmDsp dsp;
    EXPECT_FALSE (load (dsp, module));
    // With the name uncut the text would be over 100,000 characters long. The bound leaves room
    // for the words around the 64 characters that are kept.
    EXPECT_LT (dsp.lastError().size(), 1200u) << dsp.lastError().substr (0, 300);
    EXPECT_NE (dsp.lastError().find ("`" + std::string (64, 'n') + "...`"), std::string::npos) << dsp.lastError().substr (0, 300);
    expectHostWorks();
}
