# Test modules of the DSP suite, built into the suite's build folder.
orvek_add_wasm(runtime_probe SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/runtime_probe.c"
    OUTPUT_DIR "${SUITE_BINARY_DIR}")
list(APPEND SUITE_DEPENDS wasm_runtime_probe)
