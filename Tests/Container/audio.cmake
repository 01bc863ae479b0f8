# The probe module of the audio-path tests.
orvek_add_wasm(probe SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Container/modules/probe.c" OUTPUT_DIR "${SUITE_BINARY_DIR}")
list(APPEND SUITE_DEPENDS wasm_probe)
