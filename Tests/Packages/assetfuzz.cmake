# The asset checks' fuzz target (cmake/Fuzzing.cmake).
include("${PROJECT_SOURCE_DIR}/cmake/Fuzzing.cmake")
orvek_fuzz_project(asset_fuzz "${ORVEK_TESTS_SOURCE_DIR}/Packages/fixtures/assetfuzz" Packages.AssetFuzzBriefly)
