# The differential fuzzer of OutsideJson: a verdict program of ours, and a Python driver that mutates
# JSON texts and compares our verdicts and values with Python's json made strict. Longer runs:
# Tests/Foundation/fixtures/jsonfuzz/json-differential.py <program> <seconds>.
set(_jsonfuzz "${ORVEK_TESTS_SOURCE_DIR}/Foundation/fixtures/jsonfuzz")
add_executable(orvek_json_verdict "${_jsonfuzz}/JsonVerdict.cpp")
target_link_libraries(orvek_json_verdict PRIVATE orvek_foundation orvek_warnings)
set(SUITE_DEPENDS ${SUITE_DEPENDS} orvek_json_verdict)
add_test(NAME Foundation.JsonDifferentialFuzzBriefly
    COMMAND python3 "${_jsonfuzz}/json-differential.py" "$<TARGET_FILE:orvek_json_verdict>" 30)
set_tests_properties(Foundation.JsonDifferentialFuzzBriefly PROPERTIES TIMEOUT 120)
add_test(NAME Foundation.JsonDocumentDifferentialFuzzBriefly
    COMMAND python3 "${_jsonfuzz}/json-differential.py" "$<TARGET_FILE:orvek_json_verdict>" 30)
set_tests_properties(Foundation.JsonDocumentDifferentialFuzzBriefly PROPERTIES TIMEOUT 120
    ENVIRONMENT ORVEK_JSON_VERDICT_DOCUMENT=1)
