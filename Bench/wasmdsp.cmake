# Modules of the plug-in host benchmarks: a trivial one, a biquad (its kernel also compiled natively
# into the benchmark), and a large generated one for load time.
set(_bench_modules "${CMAKE_CURRENT_SOURCE_DIR}/modules")
orvek_add_wasm(bench_trivial SOURCES "${_bench_modules}/trivial.c" OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")
orvek_add_wasm(bench_biquad SOURCES "${_bench_modules}/biquad.c" CFLAGS "-I${_bench_modules}"
    OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")

# About 200 KB of code: many small distinct functions around the required exports.
set(_large_source "${CMAKE_CURRENT_BINARY_DIR}/bench_large.c")
set(_large_text "// Generated for the load-time benchmark.\n")
file(READ "${_bench_modules}/trivial.c" _trivial)
string(APPEND _large_text "${_trivial}")
foreach(i RANGE 1 750)
    string(APPEND _large_text "float filler_${i}(float x, int n)\n{\n    float a = x * 1.${i}f + 0.${i}f;\n"
        "    for (int k = 0; k < n; ++k)\n    {\n        a = a * 0.99${i}f + (a > ${i}.0f ? -0.5f : 0.25f);\n"
        "        if (a > 1000.0f) a = a * 0.5f - ${i}.0f;\n        if ((k & ${i}) == 3) a += (float)k;\n    }\n"
        "    return a;\n}\n")
endforeach()
file(CONFIGURE OUTPUT "${_large_source}" CONTENT "${_large_text}" @ONLY)
orvek_add_wasm(bench_large SOURCES "${_large_source}" OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")

add_dependencies(orvek_bench wasm_bench_trivial wasm_bench_biquad wasm_bench_large)
target_include_directories(orvek_bench PRIVATE "${_bench_modules}")
