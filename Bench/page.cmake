# The page host the browser round-trip benchmark (page/roundtrip.mjs) talks to, built optimised.
include(PageHostProgram)
orvek_page_host_program(orvek_bench_page_host "${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(orvek_bench orvek_bench_page_host)

# The screen update program the navigation benchmark (page/screen-updates.mjs) talks to, built optimised.
add_executable(orvek_bench_screen_update_run "${PROJECT_SOURCE_DIR}/Tests/Editor/fixtures/ScreenUpdateRun.cpp")
set_target_properties(orvek_bench_screen_update_run PROPERTIES OUTPUT_NAME screen-update-run)
target_link_libraries(orvek_bench_screen_update_run PRIVATE orvek orvek_local_service orvek_warnings)
target_precompile_headers(orvek_bench_screen_update_run REUSE_FROM orvek)
add_dependencies(orvek_bench orvek_bench_screen_update_run)
