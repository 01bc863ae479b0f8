# The page host the browser round-trip benchmark (page/roundtrip.mjs) talks to, built optimised.
add_executable(orvek_bench_page_host "${PROJECT_SOURCE_DIR}/Tests/Editor/fixtures/PageHostRun.cpp"
    "${PROJECT_SOURCE_DIR}/Tests/Editor/fixtures/PageHostService.cpp")
set_target_properties(orvek_bench_page_host PROPERTIES OUTPUT_NAME page-host-run)
target_link_libraries(orvek_bench_page_host PRIVATE orvek orvek_local_service orvek_warnings)
target_precompile_headers(orvek_bench_page_host REUSE_FROM orvek)
add_dependencies(orvek_bench orvek_bench_page_host)
