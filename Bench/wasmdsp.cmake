# Modules of the plug-in host benchmarks: a trivial one, a biquad (its kernel also compiled natively
# by the same clang at the same -O2, for the generic x86-64, into the benchmark), and a large
# generated one for load time.
set(_bench_modules "${CMAKE_CURRENT_SOURCE_DIR}/modules")
orvek_add_wasm(bench_trivial SOURCES "${_bench_modules}/trivial.c" OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")
orvek_add_wasm(bench_biquad SOURCES "${_bench_modules}/biquad.c" CFLAGS "-I${_bench_modules}"
    OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")

# About 200 KB in the shape clang -O2 gives a plug-in: many distinct functions of ordinary size
# (filter loops, mode switches, helpers calling helpers, table lookups), constant tables in the data
# section, and a table of function pointers reached by indirect calls.
set(_large_source "${CMAKE_CURRENT_BINARY_DIR}/bench_large.c")
set(_large_text "// Generated for the load-time benchmark.\n")
file(READ "${_bench_modules}/trivial.c" _trivial)
string(APPEND _large_text "${_trivial}")
set(_large_count 520)
foreach(i RANGE 1 ${_large_count})
    math(EXPR _shape "${i} % 4")
    math(EXPR _prev "${i} - 1")
    math(EXPR _prev2 "${i} / 2")
    if(_shape EQUAL 0)
        string(APPEND _large_text "float part_${i}(float x, int n)\n{\n    float a = x * 1.${i}f + 0.${i}f;\n"
            "    for (int k = 0; k < n; ++k)\n    {\n        a = a * 0.99${i}f + (a > ${i}.0f ? -0.5f : 0.25f);\n"
            "        if (a > 1000.0f) a = a * 0.5f - ${i}.0f;\n        if (((k + ${i}) & 7) == 3) a += (float)k;\n    }\n"
            "    return a;\n}\n")
    elseif(_shape EQUAL 1)
        string(APPEND _large_text "float part_${i}(float x, int n)\n{\n    switch ((n + ${i}) & 7)\n    {\n"
            "    case 0: return x * 0.${i}f;\n    case 1: return x + ${i}.5f;\n"
            "    case 2: return x > 0.${i}f ? x - 0.${i}f : 0.0f;\n    case 3: return x * x * 0.${i}f - x;\n"
            "    case 4: return (float)(n * ${i}) * 0.001f + x;\n    case 5: return x < -0.${i}f ? -0.${i}f : x;\n"
            "    case 6: return x * 1.${i}f - (float)n;\n    default: return -x * 0.${i}f;\n    }\n}\n")
    elseif(_shape EQUAL 2)
        string(APPEND _large_text "static const float curve_${i}[32] = {\n   ")
        foreach(j RANGE 0 31)
            string(APPEND _large_text " 0.${i}${j}f,")
        endforeach()
        string(APPEND _large_text "\n};\nfloat part_${i}(float x, int n)\n{\n    float sum = 0.0f;\n"
            "    for (int k = 0; k < n; ++k)\n    {\n        const float p = (x + (float)k) * 7.5f;\n"
            "        const int at = ((int)p) & 31;\n        const float t = p - (float)(int)p;\n"
            "        sum += curve_${i}[at] + (curve_${i}[(at + 1) & 31] - curve_${i}[at]) * t;\n    }\n"
            "    return sum;\n}\n")
    else()
        string(APPEND _large_text "float part_${i}(float x, int n)\n{\n"
            "    float a = part_${_prev}(x * 0.${i}f, n) + part_${_prev2}(x, n & 15);\n"
            "    if (a != a || a > 1.0e6f) a = 0.0f;\n    for (int k = 0; k < (n & 7); ++k)\n"
            "        a = a * 0.5f + part_${_prev}(a, k);\n    return a;\n}\n")
    endif()
endforeach()
string(APPEND _large_text "typedef float (*Part)(float, int);\nstatic Part const parts[${_large_count}] = {\n")
foreach(i RANGE 1 ${_large_count})
    string(APPEND _large_text "    part_${i},\n")
endforeach()
string(APPEND _large_text "};\nfloat run_part(int which, float x, int n)\n{\n"
    "    return parts[(unsigned)which % ${_large_count}u](x, n);\n}\n")
file(CONFIGURE OUTPUT "${_large_source}" CONTENT "${_large_text}" @ONLY)
orvek_add_wasm(bench_large SOURCES "${_large_source}" OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")

set(_native_biquad "${CMAKE_CURRENT_BINARY_DIR}/biquad_native.o")
add_custom_command(
    OUTPUT "${_native_biquad}"
    COMMAND "${WASM_CLANG}" -O2 -fPIE -Wall -Wextra -c "${_bench_modules}/biquad_native.c" -o "${_native_biquad}"
    DEPENDS "${_bench_modules}/biquad_native.c" "${_bench_modules}/biquad_native.h" "${_bench_modules}/biquad_kernel.h"
    COMMENT "native biquad_native.o"
    VERBATIM)
target_sources(orvek_bench PRIVATE "${_native_biquad}")

add_dependencies(orvek_bench wasm_bench_trivial wasm_bench_biquad wasm_bench_large)
target_include_directories(orvek_bench PRIVATE "${_bench_modules}")
