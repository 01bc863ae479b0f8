# The two VST3 bundles, loaded by the test host of this suite through JUCE's VST3 hosting.
list(APPEND SUITE_DEPENDS orvek_vst3_instrument orvek_vst3_effect)

# The editor inside the host runs by hand under an Xvfb of its own (not in the suite yet: see
# PluginEditorTest.cpp): Tests/Plugin/editor-test.sh <orvek_tests_plugin> <work folder> <cycles>.
