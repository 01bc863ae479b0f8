# Test modules of the container suite, built into the suite's build folder.
orvek_add_wasm(keeper SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Container/modules/keeper.c" OUTPUT_DIR "${SUITE_BINARY_DIR}")
list(APPEND SUITE_DEPENDS wasm_keeper)
# The exporting plug-in of the DSP tests, for the container's export upkeep.
orvek_add_wasm(export_tone SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/tone.c" OUTPUT_DIR "${SUITE_BINARY_DIR}")
list(APPEND SUITE_DEPENDS wasm_export_tone)
# The recording plug-in of the DSP tests, for sounds dropped on file slots.
orvek_add_wasm(slot_feed SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/feed.c" OUTPUT_DIR "${SUITE_BINARY_DIR}")
list(APPEND SUITE_DEPENDS wasm_slot_feed)
