# One static library per subsystem folder of Source/.
#
# orvek_subsystem(<Folder> [USES <Folder>...] [LINKS <outside targets>...] [SOURCES <generated files>...])
#   Builds Source/<Folder> into orvek_<folder> (lowercase), linking the subsystems it USES (declared
#   before it) and, through them, what they use. "Resources" is the library of embedded files
#   (headers "Embedded/..."). A source of the folder that includes a header of any other subsystem
#   fails the build (cmake/CheckLayers.cmake), and so does a call into one at link time.
#
# The target orvek is the whole program code: it links every subsystem and owns the precompiled
# header the others reuse.
set(ORVEK_LAYERS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake")

function(orvek_subsystem folder)
    cmake_parse_arguments(S "" "" "USES;LINKS;SOURCES" ${ARGN})
    string(TOLOWER "${folder}" lower)
    set(target "orvek_${lower}")
    set(dir "${PROJECT_SOURCE_DIR}/Source/${folder}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
    # A folder's Main.cpp is a program's entry, built by that program's own target.
    list(FILTER sources EXCLUDE REGEX "/Main\\.cpp$")

    # What the folder may include: itself and everything its USES reach.
    set(allowed "${folder}")
    set(links)
    foreach(used IN LISTS S_USES)
        if(used STREQUAL "Resources")
            list(APPEND allowed Embedded)
            list(APPEND links orvek_resources)
            continue()
        endif()
        get_property(reach GLOBAL PROPERTY ORVEK_REACH_${used})
        if(NOT reach)
            message(FATAL_ERROR "subsystem ${folder} uses ${used}, which is not declared before it")
        endif()
        string(TOLOWER "${used}" used_lower)
        list(APPEND allowed ${reach})
        list(APPEND links orvek_${used_lower})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    set_property(GLOBAL PROPERTY ORVEK_REACH_${folder} "${allowed}")
    set_property(GLOBAL APPEND PROPERTY ORVEK_SUBSYSTEMS ${target})
    set_property(GLOBAL APPEND PROPERTY ORVEK_DECLARED ${folder})

    list(JOIN allowed "," allowed_text)
    set(stamp "${CMAKE_BINARY_DIR}/layers/${lower}.ok")
    add_custom_command(OUTPUT "${stamp}"
        COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${dir}" "-DALLOWED=${allowed_text}" "-DSTAMP=${stamp}"
                -P "${ORVEK_LAYERS_SCRIPT}"
        DEPENDS ${sources} "${ORVEK_LAYERS_SCRIPT}"
        COMMENT "layers of ${folder}"
        VERBATIM)
    add_custom_target(${target}_layers DEPENDS "${stamp}")

    add_library(${target} STATIC ${sources} ${S_SOURCES})
    add_dependencies(${target} ${target}_layers)
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/Source")
    target_link_libraries(${target} PUBLIC orvek_juce ${links} ${S_LINKS} PRIVATE orvek_warnings)
    target_precompile_headers(${target} REUSE_FROM orvek)
endfunction()

# Folders of Source/ not declared yet: built on top of all the declared ones (declare them in
# Source/CMakeLists.txt to say what they may use).
function(orvek_undeclared_subsystems)
    file(GLOB folders LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/Source/*")
    get_property(declared GLOBAL PROPERTY ORVEK_DECLARED)
    set(undeclared)
    foreach(folder IN LISTS folders)
        get_filename_component(name "${folder}" NAME)
        if(IS_DIRECTORY "${folder}" AND NOT name IN_LIST declared)
            list(APPEND undeclared "${name}")
        endif()
    endforeach()
    foreach(name IN LISTS undeclared)
        message(STATUS "Source/${name} is not declared in Source/CMakeLists.txt: it may use every subsystem")
        orvek_subsystem(${name} USES Resources ${declared})
    endforeach()
endfunction()
