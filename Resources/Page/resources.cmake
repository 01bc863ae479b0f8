# The page (Resources/Page): every file embedded, with a table from its path under Resources/Page
# ("kit/dom.js", "fonts/Outfit.ttf") to its bytes that the page host serves from (Editor/PageFiles.h).
file(GLOB_RECURSE _page_files CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_CURRENT_LIST_DIR}/*")
list(FILTER _page_files EXCLUDE REGEX "(^|/)(resources\\.cmake|\\.[^/]*)$")
list(SORT _page_files)
set(_page_decls "")
set(_page_rows "")
foreach(rel IN LISTS _page_files)
    string(MAKE_C_IDENTIFIER "page_${rel}" symbol)
    orvek_embed(orvek ${symbol} "${CMAKE_CURRENT_LIST_DIR}/${rel}")
    string(APPEND _page_decls "#include \"Embedded/${symbol}.h\"\n")
    string(APPEND _page_rows "    { \"${rel}\", ${symbol}_data, &${symbol}_size },\n")
endforeach()
set(_page_table "${ORVEK_EMBED_DIR}/PageFilesTable.cpp")
file(CONFIGURE OUTPUT "${_page_table}" CONTENT "// Generated: the embedded page files by their path.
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
