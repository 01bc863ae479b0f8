# Outside libraries: JUCE (compiled once as a static library), wasmtime, SQLite, libsodium, zlib, curl.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# GTK and WebKitGTK: only the web view's helper program links them (cmake/WebViewHelper.cmake).
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.0)
pkg_check_modules(JUCE_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)
pkg_check_modules(JUCE_LINUX REQUIRED IMPORTED_TARGET alsa freetype2 fontconfig libpng libjpeg)

# --- JUCE -------------------------------------------------------------------------------------------
add_library(orvek_juce STATIC)
target_link_libraries(orvek_juce
    PRIVATE
        juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_cryptography
        juce::juce_audio_basics juce::juce_audio_formats juce::juce_audio_processors
        juce::juce_audio_devices juce::juce_audio_utils juce::juce_dsp
        juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    PUBLIC
        juce::juce_recommended_config_flags juce::juce_recommended_warning_flags
        PkgConfig::JUCE_CODECS PkgConfig::JUCE_LINUX
        CURL::libcurl ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
# JUCE's own web view stays out: pages show through Platform::WebView.
target_compile_definitions(orvek_juce PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_STANDALONE_APPLICATION=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_DARK_SPLASH_SCREEN=1
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_INCLUDE_FLAC_CODE=0
    JUCE_INCLUDE_OGGVORBIS_CODE=0
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_USE_MP3AUDIOFORMAT=0)
# Consumers compile against the same include paths and definitions as the library itself.
target_include_directories(orvek_juce INTERFACE $<TARGET_PROPERTY:orvek_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(orvek_juce INTERFACE $<TARGET_PROPERTY:orvek_juce,COMPILE_DEFINITIONS>)
target_compile_options(orvek_juce PRIVATE -w)

# --- wasmtime (C API, static, built once per version into the cache) ---------------------------------
if(NOT WASMTIME_DIR)
    execute_process(
        COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-wasmtime"
        OUTPUT_VARIABLE WASMTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _wasmtime_rc)
    if(NOT _wasmtime_rc EQUAL 0)
        message(FATAL_ERROR "building the wasmtime C API failed")
    endif()
    set(WASMTIME_DIR "${WASMTIME_DIR}" CACHE PATH "Folder with lib/libwasmtime.a and include/" FORCE)
endif()
add_library(wasmtime STATIC IMPORTED GLOBAL)
set_target_properties(wasmtime PROPERTIES
    IMPORTED_LOCATION "${WASMTIME_DIR}/lib/libwasmtime.a"
    INTERFACE_INCLUDE_DIRECTORIES "${WASMTIME_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS "WASM_API_EXTERN=;WASI_API_EXTERN="
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")

# --- Test tools -------------------------------------------------------------------------------------
if(ORVEK_TESTS)
    find_package(GTest REQUIRED)
    find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
endif()
if(ORVEK_BENCH)
    find_package(benchmark REQUIRED)
endif()

# JACK devices (libjack is loaded at run time); only the device module's own source needs the switch.
# The program's JACK client is named after it.
set_source_files_properties("${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp"
    TARGET_DIRECTORY orvek_juce PROPERTIES COMPILE_DEFINITIONS "JUCE_JACK=1;JUCE_JACK_CLIENT_NAME=\"orvek\"")
