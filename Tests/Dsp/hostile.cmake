# Hostile test modules of the plug-in host: hand-written ones in modules/, and large ones whose WAT is
# generated here (each under the 2 MB a package's dsp.wasm may have).
foreach(name IN ITEMS v128_process v128_groups ref_process traps slow_load)
    orvek_add_wat(${name} "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/${name}.wat" OUTPUT_DIR "${SUITE_BINARY_DIR}")
    list(APPEND SUITE_DEPENDS wasm_${name})
endforeach()

set(_hostile_exports [=[
  (memory (export "memory") 1)
  (func (export "io_ptr") (result i32) i32.const 1024)
  (func (export "io_stride") (result i32) i32.const 64)
  (func (export "reset") (param f32))
  (func (export "set_param") (param i32 f32))
  (func (export "process") (param i32 i32))
]=])
# orvek_hostile_wat(<name> <text of the module's other fields>)
function(orvek_hostile_wat name body)
    set(wat "${CMAKE_CURRENT_BINARY_DIR}/Dsp/${name}.wat")
    set(out "${SUITE_BINARY_DIR}/${name}.wasm")
    file(CONFIGURE OUTPUT "${wat}" CONTENT "(module\n${_hostile_exports}${body})\n" @ONLY)
    # wat2wasm recurses once per nesting level: deep modules need a deep stack.
    add_custom_command(
        OUTPUT "${out}"
        COMMAND sh -c "ulimit -s \"$(ulimit -Hs)\" && exec \"$1\" --enable-all \"$2\" -o \"$3\"" wat2wasm "${WAT2WASM}" "${wat}" "${out}"
        DEPENDS "${wat}"
        COMMENT "wat2wasm ${name}.wasm"
        VERBATIM)
    add_custom_target(wasm_${name} DEPENDS "${out}")
    set(SUITE_DEPENDS ${SUITE_DEPENDS} wasm_${name} PARENT_SCOPE)
endfunction()

# 80,000 loops nested in one function: the compiler's time grows faster than the nesting.
string(REPEAT "loop\n" 80000 _open)
string(REPEAT "end\n" 80000 _close)
orvek_hostile_wat(deep_loops "  (func\n${_open}${_close}  )\n")
# 100,000 small functions: the compiler's memory grows with them.
string(REPEAT "  (func (param i32) (result i32) local.get 0 i32.const 3 i32.mul)\n" 100000 _functions)
orvek_hostile_wat(many_functions "${_functions}")
