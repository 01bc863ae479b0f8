# The example plug-ins "Analog Poly" and "Tone Filter": C modules built for wasm32, packed by the
# program's own package writer (a small tool on the packages library) and embedded as
# examplePackage_analogPoly and examplePackage_toneFilter.
set(_examples_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_examples_out "${CMAKE_BINARY_DIR}/examples")
file(MAKE_DIRECTORY "${_examples_out}")

add_executable(pack_example "${_examples_dir}/PackExample.cpp")
target_link_libraries(pack_example PRIVATE orvek_packages orvek_warnings)
target_precompile_headers(pack_example REUSE_FROM orvek)

# Each line: symbol, folder, source, optimisation (small code compiles fast; the synthesiser's voice
# loop is worth full optimisation without unrolling, and runs four voices at a time in SIMD lanes).
foreach(entry IN ITEMS "toneFilter|ToneFilter|tone_filter|-Os" "analogPoly|AnalogPoly|analog_poly|-O2,-fno-unroll-loops,-msimd128")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 symbol)
    list(GET fields 1 folder)
    list(GET fields 2 source)
    list(GET fields 3 optimisation)
    string(REPLACE "," ";" optimisation "${optimisation}")
    orvek_add_wasm(example_${source} SOURCES "${_examples_dir}/${folder}/${source}.c"
        CFLAGS "-I${_examples_dir}/Common" ${optimisation} OUTPUT_DIR "${_examples_out}")
    add_custom_command(OUTPUT "${example_${source}_WASM}" APPEND DEPENDS "${_examples_dir}/Common/example_dsp.h")
    set(_package "${_examples_out}/${folder}.orvek")
    add_custom_command(OUTPUT "${_package}"
        COMMAND pack_example "${_examples_dir}/${folder}/manifest.json" "${example_${source}_WASM}" "${_package}"
        DEPENDS pack_example wasm_example_${source} "${_examples_dir}/${folder}/manifest.json"
                "${example_${source}_WASM}"
        COMMENT "pack ${folder}.orvek"
        VERBATIM)
    add_custom_target(example_package_${source} DEPENDS "${_package}")
    orvek_embed(orvek_resources examplePackage_${symbol} "${_package}" DEPENDS example_package_${source})
endforeach()
