# The page host run by the page's browser tests against the real host (Tests/Page/realhost.mjs).
include(PageHostProgram)
orvek_page_host_program(orvek_page_host_run "${SUITE_BINARY_DIR}")
list(APPEND SUITE_DEPENDS orvek_page_host_run)
# The declared page protocol, for the fake host and the page's tests (Tests/Page/page.cmake).
set(ORVEK_COMMAND_NAMES "${ORVEK_TESTS_BINARY_DIR}/command-names.json")
add_custom_command(TARGET orvek_page_host_run POST_BUILD
    COMMAND $<TARGET_FILE:orvek_page_host_run> --names "${ORVEK_COMMAND_NAMES}" VERBATIM)

# The editor in real windows with their WebKitGTK views, under a display of its own from xvfb-run.
add_executable(orvek_editor_window_run "${dir}/fixtures/EditorWindowRun.cpp")
set_target_properties(orvek_editor_window_run PROPERTIES OUTPUT_NAME editor-window-run)
target_link_libraries(orvek_editor_window_run PRIVATE orvek orvek_local_service orvek_warnings)
target_compile_definitions(orvek_editor_window_run PRIVATE
    ORVEK_SCREEN_TEST_KEY="${PROJECT_SOURCE_DIR}/Tests/Support/fixtures/keys/screen-test-key.pem"
    ORVEK_PAGE_DIR="${PROJECT_SOURCE_DIR}/Resources/Page")
orvek_place_web_view(orvek_editor_window_run)
target_precompile_headers(orvek_editor_window_run REUSE_FROM orvek)
list(APPEND SUITE_DEPENDS orvek_editor_window_run)
find_program(ORVEK_XVFB_RUN xvfb-run)
if(ORVEK_XVFB_RUN)
    add_test(NAME Editor.window COMMAND "${ORVEK_XVFB_RUN}" -a -s "-screen 0 1280x800x24"
        $<TARGET_FILE:orvek_editor_window_run> "${SUITE_BINARY_DIR}/window-shots")
    set_tests_properties(Editor.window PROPERTIES TIMEOUT 300)
endif()

# Screen updates end to end: the local service offers signed screen bundles, editors choose them.
add_executable(orvek_screen_update_run "${dir}/fixtures/ScreenUpdateRun.cpp")
set_target_properties(orvek_screen_update_run PROPERTIES OUTPUT_NAME screen-update-run)
target_link_libraries(orvek_screen_update_run PRIVATE orvek orvek_local_service orvek_warnings)
target_precompile_headers(orvek_screen_update_run REUSE_FROM orvek)
list(APPEND SUITE_DEPENDS orvek_screen_update_run)
set(ORVEK_SCREEN_UPDATE_PROGRAM "$<TARGET_FILE:orvek_screen_update_run>")
