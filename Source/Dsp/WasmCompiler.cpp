#include "Dsp/WasmCompiler.h"

#include "Foundation/Crypto.h"
#include "Platform/BoundedProcess.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace WasmCompiler
{
namespace
{
const char* const tooComplexText = "the plugin's code is too large or complex to load: ";
const char* const missingHelperText = "could not start module: the plugin compiler (orvek-wasm-compile) is missing beside the program";
const char* const helperFailedText = "could not start module: the plugin compiler stopped unexpectedly";

/** Serialized modules kept by their bytes' digest, newest first, within `keptBytesLimit` in all. */
constexpr size_t keptBytesLimit = size_t (128) << 20;

using Serialized = std::shared_ptr<const std::vector<uint8_t>>;

struct Kept
{
    std::string key;
    Serialized module;
};

struct Shared
{
    std::mutex mutex;  // guards kept and keptBytes
    std::list<Kept> kept;
    size_t keptBytes = 0;
    std::atomic<uint64_t> runs { 0 };
    std::atomic<uint64_t> memoryLimit { 0 };  // 0: memoryLimitBytes
};

Shared& shared()
{
    static Shared instance;
    return instance;
}

Serialized findKept (const std::string& key)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it)
        if (it->key == key)
        {
            s.kept.splice (s.kept.begin(), s.kept, it);
            return s.kept.front().module;
        }
    return {};
}

void keep (const std::string& key, Serialized module)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    for (const auto& k : s.kept)
        if (k.key == key)
            return;
    s.keptBytes += module->size();
    s.kept.push_front ({ key, std::move (module) });
    while (s.keptBytes > keptBytesLimit && s.kept.size() > 1)
    {
        s.keptBytes -= s.kept.back().module->size();
        s.kept.pop_back();
    }
}

uint64_t memoryLimit()
{
    const auto limit = shared().memoryLimit.load();
    return limit != 0 ? limit : memoryLimitBytes;
}

std::string megabytes (uint64_t bytes)
{
    return std::to_string (bytes >> 20) + " MB";
}

/** The helper's answer split into kind and payload; false when it is not a whole answer. */
bool splitAnswer (const std::vector<uint8_t>& output, uint8_t& kind, const uint8_t*& payload, size_t& length)
{
    if (output.size() < 9)
        return false;
    uint64_t stated = 0;
    for (int i = 0; i < 8; ++i)
        stated |= uint64_t (output[output.size() - 8 + size_t (i)]) << (8 * i);
    if (stated != output.size() - 9)
        return false;
    kind = output[0];
    payload = output.data() + 1;
    length = size_t (stated);
    return kind == compiledModule || kind == refusedModule;
}

Result deserialize (wasm_engine_t* engine, const std::vector<uint8_t>& serialized)
{
    Result result;
    wasmtime_module_t* module = nullptr;
    if (auto* failure = wasmtime_module_deserialize (engine, serialized.data(), serialized.size(), &module))
        result.error = WasmRuntime::errorText ("could not start module", failure, nullptr);
    else
        result.module.reset (module);
    return result;
}

/** Why the helper gave no answer, as the person reads it. */
std::string failureText (const Platform::ProcessOutcome& run, uint64_t limit)
{
    using Platform::ProcessEnd;
    const bool nearLimit = run.peakResidentBytes >= limit - limit / 8;
    if (run.end == ProcessEnd::tooSlow || (run.end == ProcessEnd::signalled && (run.signal == SIGALRM || run.signal == SIGXCPU)))
        return std::string (tooComplexText) + "compiling it took longer than a load may take (5 seconds)";
    if (run.end == ProcessEnd::tooBig || run.end == ProcessEnd::tooMuchOutput || nearLimit)
        return std::string (tooComplexText) + "compiling it needed more than " + megabytes (limit) + " of memory";
    return helperFailedText;
}
}

std::string helperPath()
{
    const auto folder = Platform::ownBinaryFolder();
    return folder.empty() ? std::string() : folder + "/" + helperName;
}

Result compile (wasm_engine_t* engine, const uint8_t* bytes, size_t size, std::chrono::milliseconds budget)
{
    const auto digest = Crypto::sha256 (bytes, size);
    const std::string key (digest.begin(), digest.end());
    if (auto kept = findKept (key))
    {
        auto result = deserialize (engine, *kept);
        if (result.module != nullptr)
            return result;
    }

    if (size > maxModuleBytes)
        return { {}, std::string (tooComplexText) + "it is larger than " + megabytes (maxModuleBytes) };
    const auto helper = helperPath();
    std::error_code unused;
    if (helper.empty() || ! std::filesystem::is_regular_file (helper, unused))
        return { {}, missingHelperText };

    const auto limit = memoryLimit();
    Platform::ProcessLimits limits;
    limits.time = budget;
    limits.residentBytes = limit;
    limits.outputBytes = uint64_t (512) << 20;
    // The helper bounds itself too (wall time, address space), in case this process goes away.
    const auto seconds = std::to_string (std::max<int64_t> (1, (budget.count() + 999) / 1000));
    const auto run = Platform::runBounded (helper, { seconds, std::to_string (limit) }, bytes, size, limits);
    shared().runs.fetch_add (1);

    uint8_t kind = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    if (run.end == Platform::ProcessEnd::notStarted && run.output.empty())
        return { {}, helperFailedText };
    if (run.end == Platform::ProcessEnd::tooSlow || run.end == Platform::ProcessEnd::tooBig
        || ! splitAnswer (run.output, kind, payload, length))
        return { {}, failureText (run, limit) };

    if (kind == refusedModule)
        return { {}, "not a valid wasm module: " + WasmRuntime::cause (std::string (reinterpret_cast<const char*> (payload), length)) };

    auto serialized = std::make_shared<std::vector<uint8_t>> (payload, payload + length);
    auto result = deserialize (engine, *serialized);
    if (result.module != nullptr)
        keep (key, std::move (serialized));
    return result;
}

uint64_t helperRuns()
{
    return shared().runs.load();
}

void setMemoryLimitForTesting (uint64_t bytes)
{
    shared().memoryLimit.store (bytes);
}

void forgetCompiledForTesting()
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    s.kept.clear();
    s.keptBytes = 0;
}
}
