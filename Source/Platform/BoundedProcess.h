#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform
{
    /** Starts program with arguments through posix_spawn (safe in a process with many threads), its
        standard input and output on the given descriptors, its standard error discarded unless
        keepErrors, no other open file handed down, and default signal handling whatever the calling
        process set. The child's id, -1 when it could not start. Any thread. */
    pid_t spawnWithPipes (const std::string& program, const std::vector<std::string>& arguments, int input,
                          int output, bool keepErrors = false);

    /** How spawnWithPipes starts an outside program that must stay contained (a coding agent). */
    struct SpawnOptions
    {
        const std::vector<std::string>* environment = nullptr;  // "NAME=value" entries, exactly; null: ours
        std::string folder;             // the working folder; empty: ours
        bool keepErrors = false;        // standard error left as ours; otherwise /dev/null
        bool errorsToOutput = false;    // standard error on the output descriptor (over keepErrors)
        bool ownGroup = false;          // a process group of its own, whose id is the child's
        bool parentDeathKill = false;   // SIGKILL when the starting thread ends (through util-linux's setpriv)
    };

    /** As above with the options; the child gets standard input and output (and error) and nothing else.
        With parentDeathKill the kernel ties the child to the calling thread, not the process: start such
        a child on a thread that lives as long as the child should. */
    pid_t spawnWithPipes (const std::string& program, const std::vector<std::string>& arguments, int input,
                          int output, const SpawnOptions& options);

    /** Limits of one run of a helper program. */
    struct ProcessLimits
    {
        std::chrono::milliseconds time { 5000 };   // wall-clock time from the start
        uint64_t residentBytes = 0;                // resident memory; 0 for no limit
        uint64_t outputBytes = 0;                  // bytes read from its standard output; 0 for no limit
    };

    /** How a run ended. */
    enum class ProcessEnd { exited, signalled, tooSlow, tooBig, tooMuchOutput, notStarted };

    struct ProcessOutcome
    {
        ProcessEnd end = ProcessEnd::notStarted;
        int exitCode = -1;                  // when exited
        int signal = 0;                     // when signalled
        std::vector<uint8_t> output;        // everything it wrote to its standard output
        uint64_t peakResidentBytes = 0;     // the most resident memory it held (from the system's accounting)
        std::chrono::milliseconds took { 0 };
    };

    /** Runs program with arguments, its standard input the given bytes, its standard output collected,
        its standard error discarded, no other open file handed down, and default signal handling
        whatever the calling process set. Stops it (SIGKILL) when it outlives limits.time, holds more
        than limits.residentBytes (looked at every few milliseconds) or writes more than
        limits.outputBytes. Blocks the calling thread until it has ended and been reaped.
        Safe in a process with many threads (a plug-in host): the child starts with posix_spawn.
        Any thread; never throws; changes no process-wide state. */
    ProcessOutcome runBounded (const std::string& program, const std::vector<std::string>& arguments,
                               const uint8_t* input, size_t inputSize, const ProcessLimits& limits);

    /** The folder of the binary that holds this code: the program, or the plug-in library inside its
        bundle when a host loaded us. Empty when it cannot be found. Any thread. */
    std::string ownBinaryFolder();
}
