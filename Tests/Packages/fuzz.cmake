# The package fuzz target: built apart with clang-14 and libFuzzer, run briefly by CTest so it keeps
# working. Longer runs: Tests/Packages/fixtures/fuzz/run-fuzz.sh with more seconds.
include(ExternalProject)
find_program(ORVEK_CLANGXX_14 clang++-14)
if(ORVEK_CLANGXX_14)
    set(_fuzz_dir "${ORVEK_TESTS_SOURCE_DIR}/Packages/fixtures/fuzz")
    set(_fuzz_bin "${SUITE_BINARY_DIR}/fuzz")
    get_target_property(_juce_includes juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
    find_path(_juce_modules juce_core/juce_core.h HINTS ${_juce_includes} /usr/share/juce/modules NO_CACHE)
    ExternalProject_Add(package_fuzz
        SOURCE_DIR "${_fuzz_dir}"
        BINARY_DIR "${_fuzz_bin}"
        CMAKE_ARGS
            -G Ninja
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DCMAKE_CXX_COMPILER=${ORVEK_CLANGXX_14}
            -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
            -DORVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}/Source
            -DJUCE_MODULES_DIR=${_juce_modules}
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 4
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS "${_fuzz_bin}/package_fuzz")
    list(APPEND SUITE_DEPENDS package_fuzz)
    add_test(NAME Packages.FuzzBriefly
        COMMAND "${_fuzz_dir}/run-fuzz.sh" "${_fuzz_bin}/package_fuzz" "${_fuzz_bin}/corpus" "${_fuzz_dir}/corpus" 30)
    set_tests_properties(Packages.FuzzBriefly PROPERTIES TIMEOUT 120)
endif()
