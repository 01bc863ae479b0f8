# orvek_page_host_program(<target> <folder>): the page host the page's browser tests and the round-trip
# benchmark talk to (Tests/Editor/fixtures/PageHostRun.cpp), named page-host-run, with the recording
# plug-in its drop tests use built into <folder>.
function(orvek_page_host_program target folder)
    set(fixtures "${PROJECT_SOURCE_DIR}/Tests/Editor/fixtures")
    if(NOT TARGET wasm_drop_feed)
        orvek_add_wasm(drop_feed SOURCES "${PROJECT_SOURCE_DIR}/Tests/Dsp/modules/feed.c" OUTPUT_DIR "${folder}")
    endif()
    add_executable(${target} "${fixtures}/PageHostRun.cpp" "${fixtures}/PageHostService.cpp")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME page-host-run)
    target_link_libraries(${target} PRIVATE orvek orvek_local_service orvek_warnings)
    target_compile_definitions(${target} PRIVATE ORVEK_DROP_FEED_WASM="${folder}/drop_feed.wasm")
    add_dependencies(${target} wasm_drop_feed)
    target_precompile_headers(${target} REUSE_FROM orvek)
endfunction()
