#pragma once

#include <wasmtime.h>
#include <atomic>
#include <cstdint>
#include <memory>

// The process-wide list of live engines and the one ticker thread that advances the epoch of every
// listed engine every 25 ms, so that epoch deadlines (counted in ticks) pass. The thread runs only
// while at least one engine is listed. All members may be called from any thread except the ticker
// itself; none is for the audio thread (they lock and may join a thread).
class EpochTicker
{
public:
    /** Time between two ticks. A deadline of N ticks passes between N - 1 and N ticks after it was set. */
    static constexpr int tickMilliseconds = 25;

    /** Adds the engine to the list and makes sure the ticker runs. When the system refuses a new thread
        the engine is taken off the list again and the answer is false: a module without ticks could
        never be stopped, so the caller must not run one in that engine. */
    [[nodiscard]] static bool start (wasm_engine_t* engine);

    /** Removes every occurrence of the engine from the list. When the list is then empty, stops the
        ticker and waits for its thread (at most about one tick). Call before deleting the engine. */
    static void stop (wasm_engine_t* engine);

    /** Lists the engine while something uses it: counts one more user, listing the engine (once) and
        starting the ticker as start() does; false, with nothing counted, when the thread is refused. */
    [[nodiscard]] static bool use (wasm_engine_t* engine, int idleTicks);

    /** Counts one user less. An engine without users stays listed for the idleTicks given to use(),
        then the ticker takes it off the list (and ends when the list is empty). */
    static void unuse (wasm_engine_t* engine);

    /** True while the engine is listed. */
    static bool isListed (wasm_engine_t* engine);

    /** The body of the ticker thread: ticks every listed engine every 25 ms until `stopFlag` is set. */
    static void tickEngines (std::shared_ptr<std::atomic<bool>> stopFlag);

    /** True while a ticker thread runs (started and neither told to stop nor ended for want of engines). */
    static bool isRunning();

    /** How many engines are listed. */
    static size_t listedCount();

    /** How many ticker threads were started in this process so far. */
    static uint64_t runsStarted();

    /** Tests only: while set, starting a ticker thread fails as if the system refused it. */
    static void refuseThreadsForTesting (bool refuse);
};
