# The page (Resources/Page): every file embedded, with a table from file name to its bytes that the
# page host serves from (Editor/PageFiles.h). Files are found by their name alone, so names are unique.
file(GLOB_RECURSE _page_files CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_CURRENT_LIST_DIR}/*")
list(FILTER _page_files EXCLUDE REGEX "(^|/)(resources\\.cmake|\\.[^/]*)$")
list(SORT _page_files)
set(_page_decls "")
set(_page_rows "")
set(_page_names "")
foreach(rel IN LISTS _page_files)
    get_filename_component(name "${rel}" NAME)
    if(name IN_LIST _page_names)
        message(FATAL_ERROR "two page files are named ${name}")
    endif()
    list(APPEND _page_names "${name}")
    string(MAKE_C_IDENTIFIER "page_${rel}" symbol)
    orvek_embed(orvek ${symbol} "${CMAKE_CURRENT_LIST_DIR}/${rel}")
    string(APPEND _page_decls "#include \"Embedded/${symbol}.h\"\n")
    string(APPEND _page_rows "    { \"${name}\", ${symbol}_data, &${symbol}_size },\n")
endforeach()
set(_page_table "${ORVEK_EMBED_DIR}/PageFilesTable.cpp")
file(CONFIGURE OUTPUT "${_page_table}" CONTENT "// Generated: the embedded page files by name.
#include \"Editor/PageFiles.h\"
${_page_decls}
namespace PageFiles
{
const Entry* table (std::size_t& count)
{
    static const Entry entries[] = {
${_page_rows}    };
    count = sizeof (entries) / sizeof (entries[0]);
    return entries;
}
}
")
target_sources(orvek_editor PRIVATE "${_page_table}")
set_source_files_properties("${_page_table}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
