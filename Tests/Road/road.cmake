# The main road in the assembled program (road.test.mjs): the test build of the program on a JACK
# dummy server under an Xvfb of its own, with the local service, driven through its window's page.
# Included from Tests/CMakeLists.txt with `dir` set to this folder. It runs alone: it listens to real-time
# audio and a real window, which other tests on a loaded machine would starve.
find_program(ORVEK_NODE node REQUIRED)
add_test(NAME Road.MainRoad
    COMMAND bash "${dir}/../Support/with-xvfb.sh" "${ORVEK_NODE}" --test --test-concurrency=1 "${dir}/road.test.mjs"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
set_tests_properties(Road.MainRoad PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT
    "ORVEK_PROGRAM=$<TARGET_FILE:orvek_app>;ORVEK_LOCAL_SERVICE=$<TARGET_FILE:orvek_local_service_main>;ORVEK_ROAD_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/Road/shots")
