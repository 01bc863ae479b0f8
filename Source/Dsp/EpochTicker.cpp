#include "Dsp/EpochTicker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
// An engine listed while used (use/unuse), taken off the list once idle long enough.
struct UsedEngine
{
    wasm_engine_t* engine = nullptr;
    int users = 0;
    int idleTicks = 0;
    int idleLeft = 0;
};

struct TickerShared
{
    std::mutex mutex;                           // guards everything below
    std::vector<wasm_engine_t*> engines;        // in the order they were added
    std::vector<UsedEngine> used;               // the listed engines counted by use/unuse
    std::thread thread;                         // not joinable while no ticker runs
    std::shared_ptr<std::atomic<bool>> stopFlag;
    uint64_t runs = 0;
    std::atomic<bool> refuseThreads { false };

    // At exit a ticker that still runs is stopped and joined before the list goes away.
    ~TickerShared()
    {
        std::thread running;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (thread.joinable())
            {
                stopFlag->store (true);
                running = std::move (thread);
            }
        }
        if (running.joinable())
            running.join();
    }
};

TickerShared& shared()
{
    static TickerShared instance;
    return instance;
}

void removeAll (std::vector<wasm_engine_t*>& engines, wasm_engine_t* engine)
{
    engines.erase (std::remove (engines.begin(), engines.end(), engine), engines.end());
}

void forgetUse (TickerShared& s, wasm_engine_t* engine)
{
    s.used.erase (std::remove_if (s.used.begin(), s.used.end(), [engine] (const UsedEngine& u) { return u.engine == engine; }),
                  s.used.end());
}

UsedEngine* useOf (TickerShared& s, wasm_engine_t* engine)
{
    for (auto& u : s.used)
        if (u.engine == engine)
            return &u;
    return nullptr;
}

// Lists the engine and makes sure a ticker runs; s.mutex held.
bool listAndRun (TickerShared& s, wasm_engine_t* engine)
{
    s.engines.push_back (engine);
    if (s.thread.joinable())
    {
        if (! s.stopFlag->load())
            return true;
        // A ticker that ended for want of engines: its last pass is over, it only sleeps out its tick.
        s.thread.join();
    }

    auto flag = std::make_shared<std::atomic<bool>> (false);
    try
    {
        if (s.refuseThreads.load())
            throw std::system_error (EAGAIN, std::generic_category(), "thread refused");
        s.thread = std::thread (&EpochTicker::tickEngines, flag);
    }
    catch (const std::system_error&)
    {
        removeAll (s.engines, engine);
        return false;
    }
    s.stopFlag = std::move (flag);
    ++s.runs;
    return true;
}
}

bool EpochTicker::start (wasm_engine_t* engine)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    return listAndRun (s, engine);
}

bool EpochTicker::use (wasm_engine_t* engine, int idleTicks)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    if (auto* u = useOf (s, engine))
    {
        ++u->users;
        u->idleLeft = u->idleTicks;
        return true;
    }
    if (! listAndRun (s, engine))
        return false;
    s.used.push_back ({ engine, 1, idleTicks, idleTicks });
    return true;
}

void EpochTicker::unuse (wasm_engine_t* engine)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    if (auto* u = useOf (s, engine); u != nullptr && u->users > 0)
        if (--u->users == 0)
            u->idleLeft = u->idleTicks;
}

bool EpochTicker::isListed (wasm_engine_t* engine)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    return std::find (s.engines.begin(), s.engines.end(), engine) != s.engines.end();
}

void EpochTicker::stop (wasm_engine_t* engine)
{
    auto& s = shared();
    std::thread stopping;
    {
        std::lock_guard<std::mutex> lock (s.mutex);
        removeAll (s.engines, engine);
        forgetUse (s, engine);
        if (s.engines.empty() && s.thread.joinable())
        {
            s.stopFlag->store (true);
            stopping = std::move (s.thread);
        }
    }
    // Joined outside the lock: the ticker needs it to finish its pass.
    if (stopping.joinable())
        stopping.join();
}

void EpochTicker::tickEngines (std::shared_ptr<std::atomic<bool>> stopFlag)
{
    using Clock = std::chrono::steady_clock;
    auto& s = shared();
    while (! stopFlag->load())
    {
        {
            std::lock_guard<std::mutex> lock (s.mutex);
            for (auto* engine : s.engines)
                wasmtime_engine_increment_epoch (engine);
            for (size_t i = 0; i < s.used.size();)
            {
                auto& u = s.used[i];
                if (u.users == 0 && --u.idleLeft < 0)
                {
                    removeAll (s.engines, u.engine);
                    s.used.erase (s.used.begin() + (std::ptrdiff_t) i);
                }
                else
                    ++i;
            }
            // Nothing left to tick: this thread ends; the next start joins it.
            if (s.engines.empty())
                stopFlag->store (true);
        }
        const auto wake = Clock::now() + std::chrono::milliseconds (tickMilliseconds);
        while (Clock::now() < wake)
            std::this_thread::sleep_until (wake);
    }
}

bool EpochTicker::isRunning()
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    return s.thread.joinable() && ! s.stopFlag->load();
}

size_t EpochTicker::listedCount()
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    return s.engines.size();
}

uint64_t EpochTicker::runsStarted()
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    return s.runs;
}

void EpochTicker::refuseThreadsForTesting (bool refuse)
{
    shared().refuseThreads.store (refuse);
}
