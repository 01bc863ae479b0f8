# WebAssembly modules of our own: C sources built with clang-14 for wasm32, text modules with wat2wasm.
find_program(WASM_CLANG clang-14 REQUIRED)
find_program(WASM_LD wasm-ld-14 REQUIRED)  # clang-14 finds it beside itself as wasm-ld
find_program(WAT2WASM wat2wasm REQUIRED)

set(ORVEK_WASM_CFLAGS --target=wasm32 -O2 -nostdlib -ffreestanding -fno-builtin -fvisibility=default -Wall -Wextra
    -mbulk-memory -mnontrapping-fptoint -msign-ext -mmutable-globals)

# orvek_add_wasm(<name> SOURCES <c files> [CFLAGS <flags>] [LDFLAGS <flags>] [OUTPUT_DIR <dir>])
# Builds <name>.wasm (no entry point, every non-static function exported) and a target wasm_<name>.
# Sets <name>_WASM in the caller to the module's path.
function(orvek_add_wasm name)
    cmake_parse_arguments(W "" "OUTPUT_DIR" "SOURCES;CFLAGS;LDFLAGS" ${ARGN})
    if(NOT W_OUTPUT_DIR)
        set(W_OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    set(out "${W_OUTPUT_DIR}/${name}.wasm")
    set(srcs)
    foreach(s IN LISTS W_SOURCES)
        get_filename_component(abs "${s}" ABSOLUTE)
        list(APPEND srcs "${abs}")
    endforeach()
    add_custom_command(
        OUTPUT "${out}"
        COMMAND "${WASM_CLANG}" ${ORVEK_WASM_CFLAGS} ${W_CFLAGS}
                -Wl,--no-entry -Wl,--export-dynamic -Wl,--strip-all ${W_LDFLAGS}
                -o "${out}" ${srcs}
        DEPENDS ${srcs}
        COMMENT "wasm32 ${name}.wasm"
        VERBATIM)
    add_custom_target(wasm_${name} DEPENDS "${out}")
    set(${name}_WASM "${out}" PARENT_SCOPE)
endfunction()

# orvek_add_wat(<name> <file.wat> [OUTPUT_DIR <dir>]): a hand-written text module, as orvek_add_wasm.
function(orvek_add_wat name wat)
    cmake_parse_arguments(W "" "OUTPUT_DIR" "" ${ARGN})
    if(NOT W_OUTPUT_DIR)
        set(W_OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    get_filename_component(abs "${wat}" ABSOLUTE)
    set(out "${W_OUTPUT_DIR}/${name}.wasm")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND "${WAT2WASM}" --enable-all "${abs}" -o "${out}"
        DEPENDS "${abs}"
        COMMENT "wat2wasm ${name}.wasm"
        VERBATIM)
    add_custom_target(wasm_${name} DEPENDS "${out}")
    set(${name}_WASM "${out}" PARENT_SCOPE)
endfunction()
