# The two VST3 bundles, loaded by the test host of this suite through JUCE's VST3 hosting.
list(APPEND SUITE_DEPENDS orvek_vst3_instrument orvek_vst3_effect)

# The editor inside the host needs a display: this runs the editor tests under an Xvfb of their own,
# with few cycles. The label "full" holds the 50 open/close and create/destroy cycles; it is skipped
# unless ORVEK_FULL=1 (ORVEK_FULL=1 scripts/test -L full).
add_test(NAME Plugin.EditorUnderXvfb
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/Plugin/editor-test.sh" "$<TARGET_FILE:orvek_tests_plugin>" "${SUITE_BINARY_DIR}" 5)
set_tests_properties(Plugin.EditorUnderXvfb PROPERTIES TIMEOUT 600)
add_test(NAME Plugin.EditorUnderXvfbFullCycles
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/Plugin/editor-test.sh" "$<TARGET_FILE:orvek_tests_plugin>" "${SUITE_BINARY_DIR}" 50 full)
set_tests_properties(Plugin.EditorUnderXvfbFullCycles PROPERTIES TIMEOUT 3000 LABELS full SKIP_RETURN_CODE 77)
