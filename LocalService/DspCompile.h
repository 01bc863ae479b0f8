#pragma once

// The tool endpoint's build of an agent's dsp.cpp: wasm32 without a standard library, on the examples'
// maths header, in a child process under time and memory limits.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace LocalService
{
    struct DspLimits
    {
        std::chrono::milliseconds time { 20000 };  // each of the compile and the link
        uint64_t residentBytes = 1536ull << 20;
    };

    struct DspBuild
    {
        bool ok = false;
        std::string module;                 // the wasm bytes when ok
        std::vector<std::string> messages;  // the compiler's first lines, or why it was refused
        double ms = 0;
    };

    /** Builds the source; never throws. Any thread. */
    DspBuild compileDsp (const std::string& source, const DspLimits& limits = {});

    /** Why the source may not be built (an include other than the maths header); empty when it may. */
    std::string refusedInclude (const std::string& source);
}
