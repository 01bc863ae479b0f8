# The built program under Xvfb: it starts, shows its window, takes a later start's link and saves its
# state when asked to quit.
list(APPEND SUITE_DEPENDS orvek_app)
add_test(NAME Standalone.ProgramStartsTakesLinksAndQuits
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/Support/with-xvfb.sh"
            bash "${CMAKE_CURRENT_SOURCE_DIR}/Standalone/program-test.sh" "$<TARGET_FILE:orvek_app>" "${SUITE_BINARY_DIR}")
set_tests_properties(Standalone.ProgramStartsTakesLinksAndQuits PROPERTIES TIMEOUT 300)

# The state round trip (ProgramStateTest.cpp) finds the program through this file.
file(GENERATE OUTPUT "${SUITE_BINARY_DIR}/program-path.txt" CONTENT "$<TARGET_FILE:orvek_app>\n")
