# orvek_place_helper(<helper target> <target> [<folder>]): puts a copy of a helper program in the folder
# of target's binary, or in the folder given (once per helper and folder). Helpers are looked for beside
# the binary that holds our code; a plug-in passes its bundle's folder that holds its library
# (<name>.vst3/Contents/x86_64-linux).
function(orvek_place_helper helper target)
    if(ARGC GREATER 2)
        set(dir "${ARGV2}")
    else()
        get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
        if(NOT dir)
            get_target_property(dir ${target} BINARY_DIR)
        endif()
    endif()
    get_target_property(name ${helper} OUTPUT_NAME)
    string(MAKE_C_IDENTIFIER "${helper}_${dir}" id)
    set(copy_target "orvek_copy_${id}")
    if(NOT TARGET ${copy_target})
        add_custom_command(
            OUTPUT "${dir}/${name}"
            COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${helper}>" "${dir}/${name}"
            DEPENDS ${helper}
            COMMENT "${name} beside ${target}"
            VERBATIM)
        add_custom_target(${copy_target} DEPENDS "${dir}/${name}")
    endif()
    add_dependencies(${target} ${copy_target})
endfunction()
