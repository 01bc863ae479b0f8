# libFuzzer targets, each built apart with clang-14 (libFuzzer, ASan, UBSan) as an outside project and
# run briefly by CTest so it keeps working. Longer runs: Tests/Packages/fixtures/fuzz/run-fuzz.sh with
# more seconds.
#
# orvek_fuzz_project(<target> <project folder> <test name> [JOBS n] [SOURCES <Source subfolders>...])
#   Builds the project folder (whose CMakeLists uses orvek_fuzz_executable) into <target> and adds the
#   test that fuzzes it for 30 s from the folder's corpus.
#   The outer build cannot see what an outside project compiles, so the caller lists the folders of
#   Source/ whose files the project takes (SOURCES): the project is built again only when a file there
#   or in its own folder changes, instead of on every build.
include(ExternalProject)
find_program(ORVEK_CLANGXX_14 clang++-14)

function(orvek_fuzz_project target folder test)
    cmake_parse_arguments(F "" "JOBS" "SOURCES" ${ARGN})
    if(NOT ORVEK_CLANGXX_14)
        return()
    endif()
    if(NOT F_JOBS)
        set(F_JOBS 2)
    endif()
    set(bin "${SUITE_BINARY_DIR}/${target}")
    get_target_property(juce_includes juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
    find_path(juce_modules juce_core/juce_core.h HINTS ${juce_includes} /usr/share/juce/modules NO_CACHE)
    ExternalProject_Add(${target}
        SOURCE_DIR "${folder}"
        BINARY_DIR "${bin}"
        CMAKE_ARGS
            -G Ninja
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DCMAKE_CXX_COMPILER=${ORVEK_CLANGXX_14}
            -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
            -DORVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}/Source
            -DORVEK_CMAKE_DIR=${PROJECT_SOURCE_DIR}/cmake
            -DJUCE_MODULES_DIR=${juce_modules}
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${F_JOBS}
        BUILD_ALWAYS OFF
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS "${bin}/${target}")
    set(globs "${folder}/*.cpp" "${folder}/*.h" "${folder}/CMakeLists.txt" "${PROJECT_SOURCE_DIR}/cmake/FuzzTarget.cmake")
    foreach(sub IN LISTS F_SOURCES)
        list(APPEND globs "${PROJECT_SOURCE_DIR}/Source/${sub}/*.cpp" "${PROJECT_SOURCE_DIR}/Source/${sub}/*.h")
    endforeach()
    file(GLOB inputs CONFIGURE_DEPENDS ${globs})
    ExternalProject_Add_StepDependencies(${target} build ${inputs})
    set(SUITE_DEPENDS ${SUITE_DEPENDS} ${target} PARENT_SCOPE)
    add_test(NAME ${test}
        COMMAND "${ORVEK_TESTS_SOURCE_DIR}/Packages/fixtures/fuzz/run-fuzz.sh" "${bin}/${target}"
                "${bin}/corpus" "${folder}/corpus" 30)
    set_tests_properties(${test} PROPERTIES TIMEOUT 120)
endfunction()
