# The two VST3 bundles, loaded by the test host of this suite through JUCE's VST3 hosting.
list(APPEND SUITE_DEPENDS orvek_vst3_instrument orvek_vst3_effect)

# The editor inside the host, under an Xvfb of its own (PluginEditorTest.cpp): it shows the page, and
# opens and closes (and comes and goes with its instance) a few times with audio running. By hand, with
# more cycles: Tests/Plugin/editor-test.sh <orvek_tests_plugin> <work folder> 50.
add_test(NAME Plugin.EditorInTheHost
    COMMAND bash "${dir}/editor-test.sh" "$<TARGET_FILE:orvek_tests_plugin>" "${SUITE_BINARY_DIR}/editor-test" 20)
set_tests_properties(Plugin.EditorInTheHost PROPERTIES TIMEOUT 600)
