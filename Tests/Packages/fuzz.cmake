# The package reader's fuzz target (cmake/Fuzzing.cmake).
include("${PROJECT_SOURCE_DIR}/cmake/Fuzzing.cmake")
orvek_fuzz_project(package_fuzz "${ORVEK_TESTS_SOURCE_DIR}/Packages/fixtures/fuzz" Packages.FuzzBriefly JOBS 4)
