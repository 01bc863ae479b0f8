// The tool endpoint's build of an agent's dsp.cpp: a 300-line source on the maths header, compiled
// for wasm32 and linked in child processes, as one build call does it.
#include "LocalService/DspCompile.h"

#include <benchmark/benchmark.h>

namespace
{
/** A plug-in of about 300 lines: a bank of filtered voices, each stage its own small function. */
std::string threeHundredLines()
{
    std::string s = "extern \"C\" {\n#include \"example_dsp.h\"\n}\n\nnamespace\n{\nfloat io[2 * 1024];\nExSvf filters[32];\nfloat rate = 48000.0f;\nfloat params[8];\n";
    for (int i = 0; i < 32; ++i)
    {
        const auto n = std::to_string (i);
        s += "\n// stage " + n + "\n";
        s += "float stage" + n + " (float x, float* band)\n{\n";
        s += "    float high = 0.0f;\n";
        s += "    const float y = ex_svf_run (&filters[" + n + "], x * (1.0f + params[" + std::to_string (i % 8) + "]), band, &high);\n";
        s += "    return ex_clampf (y + 0.1f * high, -1.0f, 1.0f);\n}\n";
    }
    s += "}\n\nextern \"C\" {\nint io_ptr (void) { return (int) (unsigned long) io; }\nint io_stride (void) { return 1024; }\n";
    s += "void reset (float sampleRate)\n{\n    rate = sampleRate;\n    for (int i = 0; i < 32; ++i)\n        ex_svf_tune (&filters[i], 200.0f + 300.0f * (float) i, rate, 0.2f);\n}\n";
    s += "void set_param (int id, float value) { if (id >= 0 && id < 8) params[id] = value; }\n";
    s += "void process (int frames)\n{\n    for (int i = 0; i < 2 * frames; ++i)\n    {\n        float band = 0.0f, x = io[i];\n";
    for (int i = 0; i < 32; ++i)
        s += "        x = stage" + std::to_string (i) + " (x, &band);\n";
    s += "        io[i] = x + 0.01f * band;\n    }\n}\n}\n";
    return s;
}
}

static void BM_McpBuild300LineDsp (benchmark::State& state)
{
    const auto source = threeHundredLines();
    state.counters["lines"] = (double) std::count (source.begin(), source.end(), '\n');
    for (auto _ : state)
    {
        const auto build = LocalService::compileDsp (source);
        if (! build.ok)
        {
            state.SkipWithError (build.messages.empty() ? "build failed" : build.messages.front().c_str());
            break;
        }
        benchmark::DoNotOptimize (build.module.size());
    }
}
BENCHMARK (BM_McpBuild300LineDsp)->Unit (benchmark::kMillisecond)->Iterations (10);
