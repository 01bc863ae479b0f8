# orvek_embed(<target> <symbol> <file> [DEPENDS <targets>])
# Embeds <file> into <target> (orvek_resources; orvek means the same) as binary data. The generated header "Embedded/<symbol>.h" declares
#   extern "C" const unsigned char <symbol>_data[];  extern "C" const std::size_t <symbol>_size;
#   extern "C" const char <symbol>_sha256[];          (lowercase hex of the file's SHA-256)
# The source is rewritten whenever the file's digest changes, so compiler caches never serve stale bytes.
set(ORVEK_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake")
set(ORVEK_EMBED_DIR "${CMAKE_BINARY_DIR}/embedded")

function(orvek_embed target symbol file)
    cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
    if(target STREQUAL "orvek")
        set(target orvek_resources)  # embedded files live in the resources library
    endif()
    get_filename_component(abs "${file}" ABSOLUTE)
    set(src "${ORVEK_EMBED_DIR}/${symbol}.cpp")
    set(hdr "${ORVEK_EMBED_DIR}/Embedded/${symbol}.h")
    add_custom_command(
        OUTPUT "${src}" "${hdr}"
        COMMAND "${CMAKE_COMMAND}" -DSYMBOL=${symbol} "-DINPUT=${abs}" "-DSOURCE=${src}" "-DHEADER=${hdr}"
                -P "${ORVEK_EMBED_SCRIPT}"
        DEPENDS "${abs}" "${ORVEK_EMBED_SCRIPT}" ${E_DEPENDS}
        COMMENT "embed ${symbol}"
        VERBATIM)
    # A target in this directory owns the command, so the files are made when another directory's
    # target compiles them.
    add_custom_target(embed_${symbol} DEPENDS "${src}" "${hdr}")
    add_dependencies(${target} embed_${symbol})
    target_sources(${target} PRIVATE "${src}" "${hdr}")
    set_source_files_properties("${src}" PROPERTIES OBJECT_DEPENDS "${abs}" SKIP_PRECOMPILE_HEADERS ON)
    target_include_directories(${target} PUBLIC "${ORVEK_EMBED_DIR}")
endfunction()
