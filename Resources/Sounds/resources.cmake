# The test sounds: made at build time into <build>/sounds (audio, sounds.json, patterns.json) and
# checked against the digests recorded in sounds.json. They ship beside the program, not inside it:
# orvek_place_sounds(<target>) copies the folder beside a target's executable.
set(ORVEK_SOUNDS_SOURCE "${CMAKE_CURRENT_LIST_DIR}")
set(ORVEK_SOUNDS_DIR "${CMAKE_BINARY_DIR}/sounds")
add_custom_command(OUTPUT "${ORVEK_SOUNDS_DIR}/stamp"
    COMMAND "${ORVEK_SOUNDS_SOURCE}/make-sounds.sh" "${ORVEK_SOUNDS_SOURCE}" "${ORVEK_SOUNDS_DIR}"
    DEPENDS "${ORVEK_SOUNDS_SOURCE}/make-sounds.sh" "${ORVEK_SOUNDS_SOURCE}/synth-stems.py"
            "${ORVEK_SOUNDS_SOURCE}/sounds.json" "${ORVEK_SOUNDS_SOURCE}/patterns.json"
    COMMENT "Making the test sounds"
    VERBATIM)
add_custom_target(orvek_sounds ALL DEPENDS "${ORVEK_SOUNDS_DIR}/stamp")

function(orvek_place_sounds target)
    get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT dir)
        get_target_property(dir ${target} BINARY_DIR)
    endif()
    if(dir STREQUAL CMAKE_BINARY_DIR)
        add_dependencies(${target} orvek_sounds)
        return()
    endif()
    string(MAKE_C_IDENTIFIER "${dir}" id)
    set(copy_target "orvek_sounds_copy_${id}")
    if(NOT TARGET ${copy_target})
        add_custom_command(OUTPUT "${dir}/sounds/stamp"
            COMMAND "${CMAKE_COMMAND}" -E copy_directory "${ORVEK_SOUNDS_DIR}" "${dir}/sounds"
            DEPENDS orvek_sounds "${ORVEK_SOUNDS_DIR}/stamp"
            COMMENT "test sounds beside ${target}"
            VERBATIM)
        add_custom_target(${copy_target} DEPENDS "${dir}/sounds/stamp")
    endif()
    add_dependencies(${target} ${copy_target})
endfunction()

# The program carries them beside itself.
if(TARGET orvek_app)
    orvek_place_sounds(orvek_app)
endif()
