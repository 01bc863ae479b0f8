/*
 * Turns module bytes into a loaded wasmtime module from one of three sources, tried in turn:
 * serialized modules held in memory, the disk cache, and a compile in a child process. compile()
 * hashes the bytes first because the digest keys them all, and deserialize() puts the serialized
 * form into the caller's engine. compileOnce() lets one thread per digest run compileInHelper(),
 * which borrows or starts a Helper, trades one request and one answer with it in exchange(), and
 * turns the Outcome into a text. Shared holds the state the loading threads have in common; its
 * mutex is not held while a helper works or is waited for.
 */
#include "Dsp/WasmCompiler.h"

#include "Dsp/CompiledModuleCache.h"
#include "Foundation/Crypto.h"
#include "Platform/BoundedProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace WasmCompiler
{
namespace
{
using Clock = std::chrono::steady_clock;

const char* const tooComplexText = "the plugin's code is too large or complex to load: ";
const char* const missingHelperText = "could not start module: the plugin compiler (orvek-wasm-compile) is missing beside the program";
const char* const helperFailedText = "could not start module: the plugin compiler stopped unexpectedly";
const char* const frozenHelperText = "could not start module: the plugin compiler stopped answering and was ended";

/** Serialized modules kept by their bytes' digest, newest first, within `keptBytesLimit` in all. */
constexpr size_t keptBytesLimit = size_t (128) << 20;
// Longest single poll in exchange(), so the clock and the helper's memory are looked at again
// about every 4 ms even while the socket is quiet.
constexpr int watchMilliseconds = 4;

using Serialized = std::shared_ptr<const std::vector<uint8_t>>;
using Digest = std::array<uint8_t, 32>;

struct Kept
{
    Digest key;
    // Shared ownership: a load still deserializing from this module keeps its bytes alive when
    // keep() drops the entry from the list.
    Serialized module;
};

/** One resident orvek-wasm-compile, talked to over a socket pair (a write to a helper that died
    fails instead of raising SIGPIPE in the host). */
struct Helper
{
    pid_t pid = -1;
    int socket = -1;
    // Handed to the process as its argument at start and fixed from then on; takeIdleHelper() ends
    // a helper whose limit differs from the one now wanted.
    uint64_t memoryLimit = 0;

    // Kills the child and waits until it is collected, so no zombie stays behind. The wait can
    // block, which is why owners let a helper go outside the shared lock. A pid of -1 means there
    // is no child left to end.
    ~Helper()
    {
        if (socket >= 0)
            ::close (socket);
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }

    // With WNOHANG waitpid returns at once: 0 while the child still runs, its pid or -1 when it
    // has ended or cannot be waited for.
    bool alive() const
    {
        return pid > 0 && ::waitpid (pid, nullptr, WNOHANG) == 0;
    }
};

using HelperPtr = std::unique_ptr<Helper>;

/** The compile of one module that loads of the same module wait for. */
struct Flight
{
    std::mutex mutex;
    std::condition_variable doneChanged;
    // Set under this flight's mutex together with module and error, so a waiter that sees true
    // reads a finished result, even when the leader was done before the wait began.
    bool done = false;
    Serialized module;
    std::string error;
};

struct Shared
{
    std::mutex mutex;  // guards kept, keptBytes, idle and flights
    std::list<Kept> kept;
    // Sum of the sizes in kept; it has to change together with the list, under the same lock, or
    // the eviction in keep() miscounts.
    size_t keptBytes = 0;
    HelperPtr idle;  // the resident helper while no compile uses it
    std::map<Digest, std::shared_ptr<Flight>> flights;
    std::atomic<uint64_t> runs { 0 };
    std::atomic<uint64_t> memoryLimit { 0 };  // 0: memoryLimitBytes
    std::atomic<uint64_t> answerLimit { 0 };  // 0: maxAnswerBytes
};

// Made on first use, which the language makes thread-safe for a local static. Its destruction at
// process exit also ends the idle helper, through ~Helper().
Shared& shared()
{
    static Shared instance;
    return instance;
}

Serialized findKept (const Digest& key)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it)
        if (it->key == key)
        {
            // Moves the node to the front without copying it, which keeps the list in order of
            // last use: keep() evicts from the back.
            s.kept.splice (s.kept.begin(), s.kept, it);
            return s.kept.front().module;
        }
    return {};
}

void keep (const Digest& key, Serialized module)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    // Loads that shared one compile each come here with the same digest; without this check the
    // module would be listed and counted twice.
    for (const auto& k : s.kept)
        if (k.key == key)
            return;
    s.keptBytes += module->size();
    s.kept.push_front ({ key, std::move (module) });
    // With 100 MB held, adding 40 MB makes 140 MB, over the limit of 128 MB, so the least recently
    // used entries go until the sum fits. The newest entry stays even when it alone is over the
    // limit.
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

uint64_t answerLimit()
{
    const auto limit = shared().answerLimit.load();
    return limit != 0 ? limit : maxAnswerBytes;
}

// Whole units, rounded down: 512 << 20 bytes gives "512 MB", one and a half MB gives "1 MB", and
// anything under 1 MB is told in KB.
std::string sizeText (uint64_t bytes)
{
    return bytes >= (uint64_t (1) << 20) ? std::to_string (bytes >> 20) + " MB" : std::to_string (bytes >> 10) + " KB";
}

// Exactly one of the result's two fields is filled: the module, or the error text when wasmtime
// refuses the serialized bytes.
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

// Takes the second field of statm, the resident pages, times the page size. An unreadable or ended
// process counts as 0, which callers read as "not over the limit".
uint64_t residentBytes (pid_t pid)
{
    char path[64];
    std::snprintf (path, sizeof path, "/proc/%d/statm", int (pid));
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128] {};
    const auto n = ::read (fd, text, sizeof text - 1);
    ::close (fd);
    unsigned long long pages = 0, resident = 0;
    if (n <= 0 || std::sscanf (text, "%llu %llu", &pages, &resident) != 2)
        return 0;
    return uint64_t (resident) * uint64_t (::sysconf (_SC_PAGESIZE));
}

/** The process's state letter and its processor time in clock ticks, from /proc/<pid>/stat. */
bool processState (pid_t pid, char& state, uint64_t& ticks)
{
    char path[64];
    std::snprintf (path, sizeof path, "/proc/%d/stat", int (pid));
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024] {};
    const auto n = ::read (fd, text, sizeof text - 1);
    ::close (fd);
    const char* end = n > 0 ? std::strrchr (text, ')') : nullptr;  // the name may hold spaces
    unsigned long long user = 0, system = 0;
    // Fields marked with * are skipped and not counted by sscanf, so 3 means that the state letter
    // and both times (user and system) were read.
    if (end == nullptr || std::sscanf (end + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &user, &system) != 3)
        return false;
    ticks = user + system;
    return true;
}

// The child gets the same socket end as its input and its output. The parent closes its copy of
// that end right away; otherwise the helper's death would not show as a hang-up on the other end.
// Null when the socket pair or the process cannot be made.
HelperPtr startHelper (const std::string& program, uint64_t limit)
{
    int ends[2] { -1, -1 };
    // Close-on-exec keeps other programs this process starts from inheriting an end and holding
    // the connection open.
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    auto helper = std::make_unique<Helper>();
    helper->socket = ends[0];
    helper->memoryLimit = limit;
    helper->pid = Platform::spawnWithPipes (program, { std::to_string (limit) }, ends[1], ends[1]);
    ::close (ends[1]);
    if (helper->pid <= 0)
        return {};
    ::fcntl (helper->socket, F_SETFL, ::fcntl (helper->socket, F_GETFL) | O_NONBLOCK);
    return helper;
}

/** The resident helper when it is idle and alive, else null (the caller starts one). */
HelperPtr takeIdleHelper (uint64_t limit)
{
    HelperPtr helper;
    {
        auto& s = shared();
        std::lock_guard<std::mutex> lock (s.mutex);
        helper = std::move (s.idle);
    }
    // A helper that fails either test is ended here, after the lock above was released.
    if (helper != nullptr && (helper->memoryLimit != limit || ! helper->alive()))
        helper.reset();
    return helper;
}

/** Keeps a helper that answered as the resident one; a second one (two compiles ran at once) ends. */
void giveBack (HelperPtr helper)
{
    auto& s = shared();
    std::unique_lock<std::mutex> lock (s.mutex);
    if (s.idle == nullptr)
        s.idle = std::move (helper);
    lock.unlock();
    // helper, when still held, ends here, outside the lock
}

enum class Outcome { answered, tooSlow, frozen, tooBig, overfull, gone };

struct Exchange
{
    // The starting value, so each early return in exchange() that sets no outcome reports a broken
    // or ended helper.
    Outcome outcome = Outcome::gone;
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
    // Highest resident size seen; when the helper ends by itself, compileInHelper() uses it to
    // tell a lack of memory from a crash.
    uint64_t peakResident = 0;
    // Counts header and payload bytes together. At 0 no part of an answer has come, which is the
    // condition for trying again with a new helper.
    size_t received = 0;
};

/** Sends one module to helper and reads its answer, within budget and the helper's memory limit. */
Exchange exchange (Helper& helper, const uint8_t* bytes, size_t size, std::chrono::milliseconds budget)
{
    Exchange ex;
    const auto started = Clock::now();
    char state = 0;
    uint64_t ticksAtStart = 0;
    // The processor time before the request is the baseline for telling a helper that did nothing
    // from one that was busy but slow.
    processState (helper.pid, state, ticksAtStart);

    uint8_t request[16];
    // Rounded up to whole seconds and at least 1: 5000 ms gives 5, 5001 ms gives 6, 200 ms gives
    // 1.
    const auto seconds = uint64_t (std::max<int64_t> (1, (budget.count() + 999) / 1000));
    for (int i = 0; i < 8; ++i)
    {
        // Both numbers go out lowest byte first, size in bytes 0 to 7 and seconds in 8 to 15; a
        // size of 258 starts with 2, 1.
        request[i] = uint8_t (uint64_t (size) >> (8 * i));
        request[8 + i] = uint8_t (seconds >> (8 * i));
    }
    size_t sent = 0;
    const size_t toSend = sizeof request + size;
    uint8_t header[9];
    uint64_t stated = 0;

    // Sending and receiving share one loop, so a helper that answers before it has read the whole
    // module cannot leave both sides blocked on full socket buffers.
    for (;;)
    {
        const auto left = budget - std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started);
        if (left.count() <= 0)
        {
            uint64_t ticks = 0;
            const bool known = processState (helper.pid, state, ticks);
            // Out of time: a stopped or traced process (T or t), or one that used no processor
            // time since the start, counts as frozen; one that did use some was too slow.
            ex.outcome = known && (state == 'T' || state == 't' || ticks == ticksAtStart) ? Outcome::frozen : Outcome::tooSlow;
            return ex;
        }
        const auto resident = residentBytes (helper.pid);
        ex.peakResident = std::max (ex.peakResident, resident);
        if (resident > helper.memoryLimit)
        {
            ex.outcome = Outcome::tooBig;
            return ex;
        }

        // Writability is asked for only while bytes remain to be sent. An idle socket is nearly
        // always writable, so asking on would make poll return at once and the loop spin.
        pollfd watch { helper.socket, short (POLLIN | (sent < toSend ? POLLOUT : 0)), 0 };
        const int ready = ::poll (&watch, 1, int (std::min<int64_t> (left.count(), watchMilliseconds)));
        if (ready < 0 && errno != EINTR)
            return ex;
        if (ready <= 0)
            continue;

        if (sent < toSend && (watch.revents & POLLOUT) != 0)
        {
            const bool inHeader = sent < sizeof request;
            // Positions below 16 lie in the request header, later ones in the module: with sent at
            // 20 the next byte is bytes[4].
            const auto* from = inHeader ? request + sent : bytes + (sent - sizeof request);
            const auto count = inHeader ? sizeof request - sent : toSend - sent;
            const auto n = ::send (helper.socket, from, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return ex;
            if (n > 0)
                sent += size_t (n);
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            ssize_t n;
            // Each read asks for no more than what is missing from the header or the payload, so
            // it cannot run past either buffer.
            if (ex.received < sizeof header)
                n = ::recv (helper.socket, header + ex.received, sizeof header - ex.received, MSG_DONTWAIT);
            else
                n = ::recv (helper.socket, ex.payload.data() + (ex.received - sizeof header),
                            size_t (stated) - (ex.received - sizeof header), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return ex;  // the helper ended
            const bool hadHeader = ex.received >= sizeof header;
            ex.received += size_t (n);
            if (! hadHeader && ex.received == sizeof header)
            {
                // The stated length also comes lowest byte first: header bytes 1 and 2 holding 0
                // and 1 mean 256.
                for (int i = 0; i < 8; ++i)
                    stated |= uint64_t (header[1 + i]) << (8 * i);
                ex.kind = header[0];
                if (ex.kind != compiledModule && ex.kind != refusedModule)
                    return ex;
                // Tested before the resize below, so a huge stated length never becomes an
                // allocation.
                if (stated > answerLimit())
                {
                    ex.outcome = Outcome::overfull;
                    return ex;
                }
                ex.payload.resize (size_t (stated));
            }
            // Checked right after the header too: an answer of length 0 is complete then, and a
            // further read of 0 bytes would look like an ended helper.
            if (ex.received >= sizeof header && ex.received - sizeof header == stated)
            {
                ex.outcome = Outcome::answered;
                return ex;
            }
        }
    }
}

/** The helper's compile of one module: the serialized module, or the text of why there is none. */
std::pair<Serialized, std::string> compileInHelper (const uint8_t* bytes, size_t size, std::chrono::milliseconds budget)
{
    const auto helperFile = helperPath();
    std::error_code unused;
    if (helperFile.empty() || ! std::filesystem::is_regular_file (helperFile, unused))
        return { {}, missingHelperText };

    const auto limit = memoryLimit();
    const auto started = Clock::now();
    auto helper = takeIdleHelper (limit);
    const bool reused = helper != nullptr;
    if (helper == nullptr)
        helper = startHelper (helperFile, limit);
    if (helper == nullptr)
        return { {}, helperFailedText };

    // Counted once per module; the second try below does not add to it.
    shared().runs.fetch_add (1);
    auto ex = exchange (*helper, bytes, size, budget);
    if (ex.outcome == Outcome::gone && reused && ex.received == 0)
    {
        // The resident helper ended while it waited (it was killed): once more with a new one.
        helper = startHelper (helperFile, limit);
        if (helper == nullptr)
            return { {}, helperFailedText };
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started);
        // The second try gets what is left: of 5000 ms with 1200 spent, 3800. It gets at least 1
        // ms when nothing is left.
        ex = exchange (*helper, bytes, size, std::max (std::chrono::milliseconds (1), budget - spent));
    }

    switch (ex.outcome)
    {
        case Outcome::answered:
            break;
        case Outcome::tooSlow:
            return { {}, std::string (tooComplexText) + "compiling it took longer than a load may take (5 seconds)" };
        case Outcome::frozen:
            return { {}, frozenHelperText };
        case Outcome::overfull:
            return { {}, "could not start module: the plugin compiler's answer was larger than the " + sizeText (answerLimit())
                             + " a compiled module may take, and the compiler was ended" };
        case Outcome::tooBig:
            return { {}, std::string (tooComplexText) + "compiling it needed more than " + sizeText (limit) + " of memory" };
        case Outcome::gone:
        {
            // Ended by itself: at its address-space limit or its own alarm, or broken.
            int status = 0;
            ::kill (helper->pid, SIGKILL);
            // The kill does not alter the status of a child that had already ended, so the signal
            // read here is still the one that ended it.
            while (::waitpid (helper->pid, &status, 0) < 0 && errno == EINTR) {}
            // The child is collected, so ~Helper() must not signal or wait for this pid again.
            helper->pid = -1;
            if (WIFSIGNALED (status) && (WTERMSIG (status) == SIGALRM || WTERMSIG (status) == SIGXCPU))
                return { {}, std::string (tooComplexText) + "compiling it took longer than a load may take (5 seconds)" };
            // Within an eighth of the limit counts as out of memory: with 512 MB, a peak of 448 MB
            // or more. So does an abort.
            if (ex.peakResident >= limit - limit / 8 || (WIFSIGNALED (status) && WTERMSIG (status) == SIGABRT))
                return { {}, std::string (tooComplexText) + "compiling it needed more than " + sizeText (limit) + " of memory" };
            return { {}, helperFailedText };
        }
    }

    if (ex.kind == refusedModule)
    {
        // A fresh helper for the next module: nothing of a refused one stays in the resident process.
        return { {}, "not a valid wasm module: "
                         + WasmRuntime::cause (std::string (reinterpret_cast<const char*> (ex.payload.data()), ex.payload.size())) };
    }
    // One that grew large while compiling gives its memory back by ending.
    if (residentBytes (helper->pid) < limit / 2)
        giveBack (std::move (helper));
    return { std::make_shared<const std::vector<uint8_t>> (std::move (ex.payload)), {} };
}

/** Runs the compile of key, or waits for the one already running: loads of one module share it. */
std::pair<Serialized, std::string> compileOnce (const Digest& key, const uint8_t* bytes, size_t size,
                                                std::chrono::milliseconds budget)
{
    auto& s = shared();
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard<std::mutex> lock (s.mutex);
        // Inserts an empty slot when the digest is new, so finding it null makes this thread the
        // leader, decided under the lock.
        auto& slot = s.flights[key];
        if (slot == nullptr)
        {
            slot = std::make_shared<Flight>();
            leader = true;
        }
        flight = slot;
    }

    if (! leader)
    {
        std::unique_lock<std::mutex> lock (flight->mutex);
        // A waiter has no time limit of its own: the leader's budget bounds the compile, and the
        // waiter's budget argument is not used.
        flight->doneChanged.wait (lock, [&] { return flight->done; });
        return { flight->module, flight->error };
    }

    auto compiled = compileInHelper (bytes, size, budget);
    {
        std::lock_guard<std::mutex> lock (s.mutex);
        // Erased after failures too, so a later load of the same module tries again. Waiters hold
        // the flight through their own pointer and are not affected.
        s.flights.erase (key);
    }
    {
        std::lock_guard<std::mutex> lock (flight->mutex);
        flight->module = compiled.first;
        flight->error = compiled.second;
        flight->done = true;
    }
    flight->doneChanged.notify_all();
    return compiled;
}
}

std::string helperPath()
{
    const auto folder = Platform::ownBinaryFolder();
    return folder.empty() ? std::string() : folder + "/" + helperName;
}

Result compile (wasm_engine_t* engine, const uint8_t* bytes, size_t size, std::chrono::milliseconds budget)
{
    const auto sha = Crypto::sha256 (bytes, size);
    Digest key {};
    std::copy_n (sha.begin(), std::min (sha.size(), key.size()), key.begin());
    // Looked up before the size check; when the kept form does not deserialize, the load goes on
    // to the disk and the helper.
    if (auto kept = findKept (key))
    {
        auto result = deserialize (engine, *kept);
        if (result.module != nullptr)
            return result;
    }
    if (size > maxModuleBytes)
        return { {}, std::string (tooComplexText) + "it is larger than " + sizeText (maxModuleBytes) };

    // The engine configuration is part of the disk key, so modules compiled under another
    // configuration are not found.
    const auto diskKey = CompiledModuleCache::keyOf (WasmRuntime::engineConfiguration(), key);
    if (auto stored = CompiledModuleCache::read (diskKey); ! stored.empty())
    {
        auto result = deserialize (engine, stored);
        if (result.module != nullptr)
        {
            keep (key, std::make_shared<const std::vector<uint8_t>> (std::move (stored)));
            return result;
        }
        CompiledModuleCache::remove (diskKey);  // made by another build or damaged: compiled again
    }

    auto [serialized, error] = compileOnce (key, bytes, size, budget);
    if (serialized == nullptr)
        return { {}, error };
    auto result = deserialize (engine, *serialized);
    if (result.module != nullptr)
    {
        // Stored only once it has deserialized, so a result this engine refuses reaches neither
        // the disk nor the kept list.
        CompiledModuleCache::write (diskKey, serialized->data(), serialized->size());
        keep (key, std::move (serialized));
    }
    return result;
}

uint64_t helperRuns()
{
    return shared().runs.load();
}

pid_t residentHelperForTesting()
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    return s.idle != nullptr ? s.idle->pid : -1;
}

void setMemoryLimitForTesting (uint64_t bytes)
{
    // The new limit holds from the next compile on, where takeIdleHelper() replaces a resident
    // helper started with the old one.
    shared().memoryLimit.store (bytes);
}

void setAnswerLimitForTesting (uint64_t bytes)
{
    shared().answerLimit.store (bytes);
}

void forgetKeptForTesting()
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    s.kept.clear();
    s.keptBytes = 0;
}

void forgetCompiledForTesting()
{
    forgetKeptForTesting();
    const auto folder = CompiledModuleCache::folder();
    std::error_code unused;
    if (! folder.empty())
        for (const auto& entry : std::filesystem::directory_iterator (folder, unused))
            std::filesystem::remove (entry.path(), unused);
}
}
