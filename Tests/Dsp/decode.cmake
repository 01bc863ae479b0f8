# The decoding corpus, made by sox and flac into the suite's build folder.
set(_audio_dir "${SUITE_BINARY_DIR}/audio")
set(_audio_script "${CMAKE_CURRENT_SOURCE_DIR}/Dsp/fixtures/make-audio-fixtures.sh")
add_custom_command(OUTPUT "${_audio_dir}/cases.txt"
    COMMAND "${_audio_script}" "${_audio_dir}"
    DEPENDS "${_audio_script}"
    COMMENT "Making the audio decoding corpus")
add_custom_target(dsp_audio_fixtures DEPENDS "${_audio_dir}/cases.txt")
list(APPEND SUITE_DEPENDS dsp_audio_fixtures)
