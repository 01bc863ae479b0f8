# The page host run by the page's browser tests against the real host (Tests/Page/realhost.mjs).
add_executable(orvek_page_host_run "${dir}/fixtures/PageHostRun.cpp" "${dir}/fixtures/PageHostService.cpp")
set_target_properties(orvek_page_host_run PROPERTIES OUTPUT_NAME page-host-run)
target_link_libraries(orvek_page_host_run PRIVATE orvek orvek_local_service orvek_warnings)
target_precompile_headers(orvek_page_host_run REUSE_FROM orvek)
list(APPEND SUITE_DEPENDS orvek_page_host_run)

# The editor window with its WebKitGTK view, run by hand under Xvfb (xvfb-run -a editor-window-run
# <screenshot.png> <home folder>); it does not finish yet, so it is no test.
add_executable(orvek_editor_window_run "${dir}/fixtures/EditorWindowRun.cpp")
set_target_properties(orvek_editor_window_run PROPERTIES OUTPUT_NAME editor-window-run)
target_link_libraries(orvek_editor_window_run PRIVATE orvek orvek_warnings)
target_precompile_headers(orvek_editor_window_run REUSE_FROM orvek)
list(APPEND SUITE_DEPENDS orvek_editor_window_run)
