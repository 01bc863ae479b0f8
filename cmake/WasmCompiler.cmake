# orvek-wasm-compile, the helper program that compiles plug-in modules in a child process
# (Source/Dsp/WasmCompiler.h). It is looked for beside the binary that loads modules, so every
# executable or plug-in bundle that loads them gets a copy beside it: orvek_place_wasm_compiler(<target>),
# or orvek_place_wasm_compiler(<target> <folder>) for a plug-in, with the bundle's folder that holds its
# library (<name>.vst3/Contents/x86_64-linux).
# Built without sanitizers: they reserve more address space than the helper's limit allows, and the
# helper's own code is small.
add_executable(orvek_wasm_compile
    "${PROJECT_SOURCE_DIR}/Helpers/WasmCompile/main.cpp"
    "${PROJECT_SOURCE_DIR}/Source/Dsp/WasmRuntime.cpp")
set_target_properties(orvek_wasm_compile PROPERTIES
    OUTPUT_NAME orvek-wasm-compile
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/helpers")
target_include_directories(orvek_wasm_compile PRIVATE "${PROJECT_SOURCE_DIR}/Source")
target_link_libraries(orvek_wasm_compile PRIVATE wasmtime orvek_warnings)
target_compile_options(orvek_wasm_compile PRIVATE -fno-sanitize=all)
target_link_options(orvek_wasm_compile PRIVATE -fno-sanitize=all)

include(PlaceHelper)
function(orvek_place_wasm_compiler target)
    orvek_place_helper(orvek_wasm_compile ${target} ${ARGN})
endfunction()
