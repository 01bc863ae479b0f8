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

# Puts a copy of the helper in the folder of target's binary, or in the folder given (once per folder).
function(orvek_place_wasm_compiler target)
    if(ARGC GREATER 1)
        set(dir "${ARGV1}")
    else()
        get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
        if(NOT dir)
            get_target_property(dir ${target} BINARY_DIR)
        endif()
    endif()
    string(MAKE_C_IDENTIFIER "${dir}" id)
    set(copy_target "orvek_wasm_compile_copy_${id}")
    if(NOT TARGET ${copy_target})
        add_custom_command(
            OUTPUT "${dir}/orvek-wasm-compile"
            COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:orvek_wasm_compile>" "${dir}/orvek-wasm-compile"
            DEPENDS orvek_wasm_compile
            COMMENT "orvek-wasm-compile beside ${target}"
            VERBATIM)
        add_custom_target(${copy_target} DEPENDS "${dir}/orvek-wasm-compile")
    endif()
    add_dependencies(${target} ${copy_target})
endfunction()
