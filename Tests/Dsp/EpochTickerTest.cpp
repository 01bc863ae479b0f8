// The engine list and its ticker thread: runs while an engine is listed, one thread for all.
#include "Dsp/EpochTicker.h"
#include "Dsp/WasmRuntime.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <chrono>
#include <thread>

// The thread starts with the first listed engine and ends with the last one removed; listing it
// again starts a new run.
TEST (EpochTicker, runsWhileAnyEngineIsListedAndRestartsWithANewThread)
{
    auto a = WasmRuntime::makeEngine();
    auto b = WasmRuntime::makeEngine();
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    ASSERT_FALSE (EpochTicker::isRunning());
    // The run count belongs to the whole process, so only its growth since this point is compared.
    const auto runsBefore = EpochTicker::runsStarted();

    ASSERT_TRUE (EpochTicker::start (a.get()));
    ASSERT_TRUE (EpochTicker::start (b.get()));
    EXPECT_TRUE (EpochTicker::isRunning());
    EXPECT_EQ (EpochTicker::runsStarted(), runsBefore + 1);  // one thread serves both

    EpochTicker::stop (a.get());
    EXPECT_TRUE (EpochTicker::isRunning());
    EXPECT_EQ (EpochTicker::listedCount(), 1u);

    EpochTicker::stop (b.get());
    // Checked without waiting: the ticker no longer counts as running once the last stop() has
    // returned.
    EXPECT_FALSE (EpochTicker::isRunning());
    EXPECT_EQ (EpochTicker::listedCount(), 0u);

    ASSERT_TRUE (EpochTicker::start (a.get()));
    EXPECT_TRUE (EpochTicker::isRunning());
    EXPECT_EQ (EpochTicker::runsStarted(), runsBefore + 2);
    EpochTicker::stop (a.get());
    EXPECT_FALSE (EpochTicker::isRunning());
}

// start() adds an entry on each call, while stop() removes every entry of that engine, so calls
// need not be paired.
TEST (EpochTicker, oneStopRemovesAnEngineListedTwice)
{
    auto a = WasmRuntime::makeEngine();
    ASSERT_TRUE (EpochTicker::start (a.get()));
    ASSERT_TRUE (EpochTicker::start (a.get()));
    EXPECT_EQ (EpochTicker::listedCount(), 2u);
    EpochTicker::stop (a.get());
    EXPECT_EQ (EpochTicker::listedCount(), 0u);
    EXPECT_FALSE (EpochTicker::isRunning());
}

TEST (EpochTicker, aRefusedThreadFailsTheStartAndLeavesTheEngineUnlisted)
{
    auto a = WasmRuntime::makeEngine();
    EpochTicker::refuseThreadsForTesting (true);
    const bool started = EpochTicker::start (a.get());
    // Switched back before the checks, since the setting would also refuse threads to later tests.
    EpochTicker::refuseThreadsForTesting (false);
    EXPECT_FALSE (started);
    EXPECT_EQ (EpochTicker::listedCount(), 0u);
    EXPECT_FALSE (EpochTicker::isRunning());
}

TEST (EpochTicker, anEngineInUseLeavesTheListOnceIdleAndTheTickerEnds)
{
    auto a = WasmRuntime::makeEngine();
    ASSERT_TRUE (EpochTicker::use (a.get(), 2));
    ASSERT_TRUE (EpochTicker::use (a.get(), 2));
    EXPECT_EQ (EpochTicker::listedCount(), 1u);  // listed once, counted twice
    EpochTicker::unuse (a.get());
    // Eight ticks give the ticker several chances to drop the engine wrongly while one user
    // remains.
    std::this_thread::sleep_for (std::chrono::milliseconds (8 * EpochTicker::tickMilliseconds));
    EXPECT_TRUE (EpochTicker::isListed (a.get()));  // one user left

    EpochTicker::unuse (a.get());
    // unuse() does not take the engine off the list itself; the ticker does so after some idle
    // time. Polling for up to 5 s avoids relying on its exact length.
    const auto until = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (EpochTicker::isListed (a.get()) && juce::Time::getMillisecondCounterHiRes() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_FALSE (EpochTicker::isListed (a.get()));
    EXPECT_FALSE (EpochTicker::isRunning());

    // A new use starts a ticker again.
    const auto runsBefore = EpochTicker::runsStarted();
    ASSERT_TRUE (EpochTicker::use (a.get(), 2));
    EXPECT_TRUE (EpochTicker::isRunning());
    EXPECT_EQ (EpochTicker::runsStarted(), runsBefore + 1);
    // Unlike unuse(), stop() takes effect at once, even with a use still counted.
    EpochTicker::stop (a.get());
    EXPECT_FALSE (EpochTicker::isListed (a.get()));
}
