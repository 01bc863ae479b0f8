# Inside a fuzz project (see Fuzzing.cmake): orvek_fuzz_executable(<name> <sources>...) builds a
# libFuzzer program from our sources and JUCE's core and cryptography modules, without the rest of JUCE.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(ORVEK_SOURCE_DIR "" CACHE PATH "The Source folder of orvek")
set(JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "The JUCE modules folder")
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

function(orvek_fuzz_executable name)
    add_executable(${name} ${ARGN}
        "${JUCE_MODULES_DIR}/juce_core/juce_core.cpp"
        "${JUCE_MODULES_DIR}/juce_cryptography/juce_cryptography.cpp")
    target_include_directories(${name} PRIVATE "${ORVEK_SOURCE_DIR}" "${JUCE_MODULES_DIR}")
    target_compile_definitions(${name} PRIVATE
        NDEBUG=1
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_MODULE_AVAILABLE_juce_core=1
        JUCE_MODULE_AVAILABLE_juce_cryptography=1
        JUCE_STANDALONE_APPLICATION=0
        JUCE_USE_CURL=0
        JUCE_INCLUDE_ZLIB_CODE=0)
    set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_compile_options(${name} PRIVATE -O1 -g ${flags} -w)
    target_link_options(${name} PRIVATE ${flags})
    target_link_libraries(${name} PRIVATE ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt)
endfunction()
