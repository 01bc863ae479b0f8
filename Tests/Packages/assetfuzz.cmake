# The asset checks' fuzz target (cmake/Fuzzing.cmake). SOURCES names the folders of Source/ it compiles files
# from, so that it is built again only when one of them changes.
include("${PROJECT_SOURCE_DIR}/cmake/Fuzzing.cmake")
orvek_fuzz_project(asset_fuzz "${ORVEK_TESTS_SOURCE_DIR}/Packages/fixtures/assetfuzz" Packages.AssetFuzzBriefly
    SOURCES Packages Foundation)
