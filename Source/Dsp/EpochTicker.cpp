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
struct TickerShared
{
    std::mutex mutex;                           // guards everything below
    std::vector<wasm_engine_t*> engines;        // in the order they were added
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
}

bool EpochTicker::start (wasm_engine_t* engine)
{
    auto& s = shared();
    std::lock_guard<std::mutex> lock (s.mutex);
    s.engines.push_back (engine);
    if (s.thread.joinable())
        return true;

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

void EpochTicker::stop (wasm_engine_t* engine)
{
    auto& s = shared();
    std::thread stopping;
    {
        std::lock_guard<std::mutex> lock (s.mutex);
        removeAll (s.engines, engine);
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
    return s.thread.joinable();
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
