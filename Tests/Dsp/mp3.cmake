# mp3 test files: made at build time by a committed script (sox, lame, ffmpeg, mpg123).
set(_mp3_fixtures "${SUITE_BINARY_DIR}/mp3")
set(_mp3_script "${CMAKE_CURRENT_LIST_DIR}/fixtures/make-mp3-fixtures.sh")
add_custom_command(
    OUTPUT "${_mp3_fixtures}/done"
    COMMAND "${_mp3_script}" "${_mp3_fixtures}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${_mp3_fixtures}/done"
    DEPENDS "${_mp3_script}"
    COMMENT "mp3 test files"
    VERBATIM)
add_custom_target(mp3_fixtures DEPENDS "${_mp3_fixtures}/done")
list(APPEND SUITE_DEPENDS mp3_fixtures)
