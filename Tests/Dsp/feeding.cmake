# Test modules of the feeding, kept-settings and exported-audio tests.
foreach(entry IN ITEMS "feed|feed.c|" "feed_no_assets|feed.c|-DNO_ASSETS" "feed_no_files|feed.c|-DNO_FILES"
                       "feed_spin|feed.c|-DSPIN_IN_ASSET" "tone|tone.c|")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    list(GET fields 2 switch)
    orvek_add_wasm(${name} SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/${source}"
        CFLAGS ${switch} OUTPUT_DIR "${SUITE_BINARY_DIR}")
    list(APPEND SUITE_DEPENDS wasm_${name})
endforeach()
