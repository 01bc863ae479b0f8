# The state reader's fuzz target (cmake/Fuzzing.cmake).
include("${PROJECT_SOURCE_DIR}/cmake/Fuzzing.cmake")
orvek_fuzz_project(state_fuzz "${ORVEK_TESTS_SOURCE_DIR}/Container/fixtures/statefuzz" Container.StateFuzzBriefly)
