# The state reader's fuzz target: built apart with clang-14 and libFuzzer, run briefly by CTest so it
# keeps working. Longer runs: Tests/Packages/fixtures/fuzz/run-fuzz.sh with more seconds.
include(ExternalProject)
find_program(ORVEK_CLANGXX_14 clang++-14)
if(ORVEK_CLANGXX_14)
    set(_state_fuzz_dir "${ORVEK_TESTS_SOURCE_DIR}/Container/fixtures/statefuzz")
    set(_state_fuzz_bin "${SUITE_BINARY_DIR}/statefuzz")
    get_target_property(_juce_includes juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
    find_path(_juce_modules juce_core/juce_core.h HINTS ${_juce_includes} /usr/share/juce/modules NO_CACHE)
    ExternalProject_Add(state_fuzz
        SOURCE_DIR "${_state_fuzz_dir}"
        BINARY_DIR "${_state_fuzz_bin}"
        CMAKE_ARGS
            -G Ninja
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DCMAKE_CXX_COMPILER=${ORVEK_CLANGXX_14}
            -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
            -DORVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}/Source
            -DJUCE_MODULES_DIR=${_juce_modules}
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS "${_state_fuzz_bin}/state_fuzz")
    list(APPEND SUITE_DEPENDS state_fuzz)
    add_test(NAME Container.StateFuzzBriefly
        COMMAND "${ORVEK_TESTS_SOURCE_DIR}/Packages/fixtures/fuzz/run-fuzz.sh" "${_state_fuzz_bin}/state_fuzz"
                "${_state_fuzz_bin}/corpus" "${_state_fuzz_dir}/corpus" 30)
    set_tests_properties(Container.StateFuzzBriefly PROPERTIES TIMEOUT 120)
endif()
