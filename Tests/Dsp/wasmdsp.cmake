# Test modules of the plug-in host tests, built into the suite's build folder.
# Each line: module name, C source, switches (separated by commas).
set(_wasmdsp_modules
    "gain|gain.c|"
    "gain_no_process|gain.c|-DNO_PROCESS"
    "gain_bad_set_param|gain.c|-DBAD_SET_PARAM"
    "gain_stride_63|gain.c|-DIO_STRIDE=63"
    "gain_stride_64|gain.c|-DIO_STRIDE=64"
    "gain_stride_8192|gain.c|-DIO_STRIDE=8192"
    "gain_stride_8193|gain.c|-DIO_STRIDE=8193"
    "gain_io_zero|gain.c|-DIO_PTR_ZERO"
    "gain_io_outside|gain.c|-DIO_OUTSIDE"
    "full|full.c|"
    "full_trap_in_uses_midi|full.c|-DTRAP_IN_USES_MIDI"
    "full_no_groups_on|full.c|-DUSES_HOST=0,-DUSES_MIDI=0,-DUSES_SC=0"
    "full_sc_overlap|full.c|-DSC_OFFSET=-1"
    "full_sc_outside|full.c|-DSC_OUTSIDE")
foreach(entry IN LISTS _wasmdsp_modules)
    string(REPLACE "," "|" entry "${entry}")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    list(LENGTH fields count)
    set(switches)
    if(count GREATER 2)
        list(SUBLIST fields 2 -1 switches)
    endif()
    orvek_add_wasm(${name} SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/${source}"
        CFLAGS ${switches} OUTPUT_DIR "${SUITE_BINARY_DIR}")
    list(APPEND SUITE_DEPENDS wasm_${name})
endforeach()
foreach(name IN ITEMS no_memory needs_import start_trap)
    orvek_add_wat(${name} "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/modules/${name}.wat" OUTPUT_DIR "${SUITE_BINARY_DIR}")
    list(APPEND SUITE_DEPENDS wasm_${name})
endforeach()
