# The page's tests run under node: unit tests with jsdom, and the page in headless Chromium.
# Included from Tests/CMakeLists.txt with `dir` set to this folder.
find_program(ORVEK_NODE node REQUIRED)
file(GLOB _page_unit CONFIGURE_DEPENDS "${dir}/unit/*.test.mjs")
file(GLOB _page_browser CONFIGURE_DEPENDS "${dir}/browser/*.test.mjs")
set(_page_shots "${CMAKE_CURRENT_BINARY_DIR}/Page/shots")
add_test(NAME Page.unit COMMAND "${ORVEK_NODE}" --test ${_page_unit} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
# Every page test reads the declared page protocol the page host test program writes (Tests/Editor).
set(_names "ORVEK_COMMAND_NAMES=${ORVEK_COMMAND_NAMES}")
add_test(NAME Page.browser COMMAND "${ORVEK_NODE}" --test ${_page_browser} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
set_tests_properties(Page.unit PROPERTIES TIMEOUT 120 ENVIRONMENT "${_names}")
set_tests_properties(Page.browser PROPERTIES TIMEOUT 300
    ENVIRONMENT "${_names};ORVEK_PAGE_SHOTS=${_page_shots};ORVEK_LOCAL_SERVICE=$<TARGET_FILE:orvek_local_service_main>")

# The page's own browser tests again, against the real page host (its test program, Tests/Editor).
if(TARGET orvek_page_host_run)
    add_test(NAME Page.browser.realhost COMMAND "${ORVEK_NODE}" --test "${dir}/browser/page.test.mjs" WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
    set_tests_properties(Page.browser.realhost PROPERTIES TIMEOUT 300 ENVIRONMENT
        "${_names};ORVEK_PAGE_SHOTS=${_page_shots}/realhost;ORVEK_PAGE_HOST_DRIVER=${dir}/realhost.mjs;ORVEK_PAGE_HOST_PROGRAM=$<TARGET_FILE:orvek_page_host_run>")
endif()
if(TARGET orvek_page_host_run)
    file(GLOB _page_host CONFIGURE_DEPENDS "${dir}/host/*.test.mjs")
    add_test(NAME Page.host COMMAND "${ORVEK_NODE}" --test ${_page_host} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
    set_tests_properties(Page.host PROPERTIES TIMEOUT 600 RESOURCE_LOCK page_host_program ENVIRONMENT "${_names};ORVEK_PAGE_HOST_PROGRAM=$<TARGET_FILE:orvek_page_host_run>;ORVEK_PAGE_SHOTS=${_page_shots}/host")
    # The account's pages and lists against the local service, one file at a time and never beside Page.host.
    file(GLOB _page_account CONFIGURE_DEPENDS "${dir}/account/*.test.mjs")
    add_test(NAME Page.account COMMAND "${ORVEK_NODE}" --test --test-concurrency=1 ${_page_account} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
    set_tests_properties(Page.account PROPERTIES TIMEOUT 600 RESOURCE_LOCK page_host_program ENVIRONMENT
        "${_names};ORVEK_PAGE_HOST_PROGRAM=$<TARGET_FILE:orvek_page_host_run>;ORVEK_PAGE_SHOTS=${_page_shots}/account")
endif()
# Screen updates: a newer page offered by the local service, in a real editor's page in Chromium.
if(TARGET orvek_screen_update_run)
    file(GLOB _page_screens CONFIGURE_DEPENDS "${dir}/screens/*.test.mjs")
    add_test(NAME Page.screens COMMAND "${ORVEK_NODE}" --test --test-concurrency=1 ${_page_screens} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
    set_tests_properties(Page.screens PROPERTIES TIMEOUT 300 ENVIRONMENT
        "${_names};ORVEK_SCREEN_UPDATE_PROGRAM=${ORVEK_SCREEN_UPDATE_PROGRAM};ORVEK_SCREEN_TEST_KEY=${CMAKE_SOURCE_DIR}/Tests/Support/fixtures/keys/screen-test-key.pem;ORVEK_PAGE_SHOTS=${_page_shots}/screens")
endif()
