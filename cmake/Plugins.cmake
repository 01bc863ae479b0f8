# The VST3 instrument and effect: JUCE's VST3 client around the container, built from the same
# libraries as the standalone program. Each bundle is <build>/plugins/<name>.vst3 with its library in
# Contents/x86_64-linux; its entry is Source/Plugin/Main.cpp, compiled once per bundle with the
# bundle's identity.
set(ORVEK_PLUGINS_DIR "${CMAKE_BINARY_DIR}/plugins")
set(_juce_client "${JUCE_MODULES_DIR}/juce_audio_plugin_client")

# Only the VST3 entry points leave the library; the JUCE and orvek code inside stays private to it,
# so a host with its own copy of JUCE never binds to ours.
set(_exports "${CMAKE_BINARY_DIR}/generated/vst3-exports.map")
# Generated files are written only when their text changes: a new time stamp would relink both bundles.
file(CONFIGURE OUTPUT "${_exports}" CONTENT "{ global: GetPluginFactory; ModuleEntry; ModuleExit; local: *; };\n")

# One wasmtime shared by both bundles. Its thread-locals take room in the loader's small static TLS
# block, which two statically linked copies overflow when a host loads both bundles. Each bundle
# carries this library beside its own and finds it through $ORIGIN; a process loads it once, by its
# soname, which holds the wasmtime version and build so that bundles of another build never share it.
# It stays loaded once loaded: its compiler's worker threads live as long as the process.
get_filename_component(_wasmtime_build "${WASMTIME_DIR}" NAME)
set(_wasmtime_exports "${CMAKE_BINARY_DIR}/generated/wasmtime-exports.map")
file(CONFIGURE OUTPUT "${_wasmtime_exports}" CONTENT "{ global: wasm_*; wasmtime_*; wasi_*; local: *; };\n")
set(_wasmtime_source "${CMAKE_BINARY_DIR}/generated/wasmtime-shared.cpp")
file(CONFIGURE OUTPUT "${_wasmtime_source}" CONTENT "// The library's code is all in libwasmtime.a.\n")
add_library(orvek_wasmtime_shared SHARED "${_wasmtime_source}")
set_target_properties(orvek_wasmtime_shared PROPERTIES
    OUTPUT_NAME "orvek-${_wasmtime_build}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/plugins/lib")
target_link_options(orvek_wasmtime_shared PRIVATE
    -fno-sanitize=all
    "-Wl,--whole-archive" "${WASMTIME_DIR}/lib/libwasmtime.a" "-Wl,--no-whole-archive"
    "-Wl,--version-script=${_wasmtime_exports}" -Wl,-Bsymbolic -Wl,-z,defs -Wl,-z,nodelete)
target_compile_options(orvek_wasmtime_shared PRIVATE -fno-sanitize=all)
target_link_libraries(orvek_wasmtime_shared PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
set_property(TARGET orvek_wasmtime_shared APPEND PROPERTY LINK_DEPENDS "${_wasmtime_exports}" "${WASMTIME_DIR}/lib/libwasmtime.a")

# orvek_vst3(<target> NAME <name> CODE <4 chars> CATEGORY <sub-categories> SYNTH <0|1>)
function(orvek_vst3 target)
    cmake_parse_arguments(P "" "NAME;CODE;CATEGORY;SYNTH" "" ${ARGN})
    set(bundle "${ORVEK_PLUGINS_DIR}/${P_NAME}.vst3")
    set(libdir "${bundle}/Contents/x86_64-linux")
    string(HEX "${P_CODE}" code_hex)
    string(HEX "ORV0" maker_hex)
    math(EXPR version_code "(${PROJECT_VERSION_MAJOR} << 16) + (${PROJECT_VERSION_MINOR} << 8) + ${PROJECT_VERSION_PATCH}" OUTPUT_FORMAT HEXADECIMAL)

    add_library(${target} MODULE
        "${PROJECT_SOURCE_DIR}/Source/Plugin/Main.cpp"
        "${_juce_client}/juce_audio_plugin_client_VST3.cpp"
        "${_juce_client}/juce_audio_plugin_client_utils.cpp")
    set_target_properties(${target} PROPERTIES
        PREFIX "" SUFFIX ".so" OUTPUT_NAME "${P_NAME}"
        LIBRARY_OUTPUT_DIRECTORY "${libdir}"
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    # The shared wasmtime comes first on the link line, so the static one is never pulled in.
    target_link_libraries(${target} PRIVATE orvek_wasmtime_shared orvek_plugin)
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN"
        ORVEK_SHARED_WASMTIME ON)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${_exports}" -Wl,-Bsymbolic -Wl,--no-as-needed)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:orvek_wasmtime_shared>" "${libdir}/"
        VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_exports}")
    target_compile_definitions(${target} PRIVATE
        JucePlugin_Build_VST3=1
        JucePlugin_Build_VST=0 JucePlugin_Build_AU=0 JucePlugin_Build_AUv3=0 JucePlugin_Build_AAX=0
        JucePlugin_Build_Standalone=0 JucePlugin_Build_Unity=0 JucePlugin_Build_LV2=0
        JUCE_SHARED_CODE=0
        JucePlugin_Name="${P_NAME}"
        JucePlugin_Desc="${P_NAME}"
        JucePlugin_Manufacturer="orvek"
        JucePlugin_ManufacturerWebsite=""
        JucePlugin_ManufacturerEmail=""
        JucePlugin_ManufacturerCode=0x${maker_hex}
        JucePlugin_PluginCode=0x${code_hex}
        JucePlugin_IsSynth=${P_SYNTH}
        JucePlugin_WantsMidiInput=1
        JucePlugin_ProducesMidiOutput=0
        JucePlugin_IsMidiEffect=0
        JucePlugin_EditorRequiresKeyboardFocus=1
        JucePlugin_Version=${PROJECT_VERSION}
        JucePlugin_VersionString="${PROJECT_VERSION}"
        JucePlugin_VersionCode=${version_code}
        JucePlugin_VSTUniqueID=JucePlugin_PluginCode
        JucePlugin_Vst3Category="${P_CATEGORY}"
        JucePlugin_Vst3ComponentFlags=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JucePlugin_Enable_ARA=0
        JucePlugin_VSTNumMidiInputs=16
        JucePlugin_VSTNumMidiOutputs=16)
    target_compile_options(${target} PRIVATE -w)
    orvek_place_wasm_compiler(${target} "${libdir}")
    orvek_place_web_view(${target} "${libdir}")
    set_property(GLOBAL APPEND PROPERTY ORVEK_VST3_BUNDLES "${bundle}")
endfunction()

orvek_vst3(orvek_vst3_instrument NAME "orvek instrument" CODE Orsy CATEGORY "Instrument|Synth" SYNTH 1)
orvek_vst3(orvek_vst3_effect NAME "orvek" CODE Orfx CATEGORY "Fx" SYNTH 0)
add_custom_target(orvek_plugins DEPENDS orvek_vst3_instrument orvek_vst3_effect)
