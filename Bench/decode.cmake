# The sounds of the decoding benchmarks, made by sox and flac into the bench build folder.
set(_bench_audio_script "${CMAKE_CURRENT_SOURCE_DIR}/make-bench-audio.sh")
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/audio/s16_l5.flac"
    COMMAND "${_bench_audio_script}" "${CMAKE_CURRENT_BINARY_DIR}/audio"
    DEPENDS "${_bench_audio_script}"
    COMMENT "Making the decoding benchmark sounds")
add_custom_target(bench_audio DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/audio/s16_l5.flac")
add_dependencies(orvek_bench bench_audio)
