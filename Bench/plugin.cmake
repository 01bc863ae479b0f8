# The plug-in bench loads the effect bundle of this build.
add_dependencies(orvek_bench orvek_plugins)
target_compile_definitions(orvek_bench PRIVATE ORVEK_PLUGINS_DIR="${ORVEK_PLUGINS_DIR}")
