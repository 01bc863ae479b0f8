# The page host the browser round-trip benchmark (page/roundtrip.mjs) talks to, built optimised.
include(PageHostProgram)
orvek_page_host_program(orvek_bench_page_host "${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(orvek_bench orvek_bench_page_host)
