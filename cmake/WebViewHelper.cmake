# orvek-webview, the helper program that shows a page for Platform::WebView (WebKitGTK in a GtkPlug).
# It is looked for beside the binary that holds our code, so every program that opens windows and each
# plug-in bundle gets a copy beside it: orvek_place_web_view(<target>), or
# orvek_place_web_view(<target> <folder>) for a plug-in, with the bundle's folder that holds its
# library (<name>.vst3/Contents/x86_64-linux).
# Built without sanitizers: GTK and WebKit keep allocations for the life of the process.
add_executable(orvek_webview "${PROJECT_SOURCE_DIR}/Source/Platform/WebViewHelper/Main.cpp")
set_target_properties(orvek_webview PROPERTIES
    OUTPUT_NAME orvek-webview
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/helpers")
target_link_libraries(orvek_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK orvek_warnings)
target_compile_options(orvek_webview PRIVATE -fno-sanitize=all)
target_link_options(orvek_webview PRIVATE -fno-sanitize=all)

include(PlaceHelper)
function(orvek_place_web_view target)
    orvek_place_helper(orvek_webview ${target} ${ARGN})
endfunction()
