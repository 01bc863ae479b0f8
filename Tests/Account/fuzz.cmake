# The account sync state's fuzz target (cmake/Fuzzing.cmake): sync answers and cached models.
include("${PROJECT_SOURCE_DIR}/cmake/Fuzzing.cmake")
orvek_fuzz_project(sync_fuzz "${ORVEK_TESTS_SOURCE_DIR}/Account/fixtures/syncfuzz" Account.SyncFuzzBriefly
    SOURCES Account Foundation Platform)
