# mp3 decoding speed against libmpg123 on the same file: a 60 s lame file made at build time.
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
target_link_libraries(orvek_bench PRIVATE PkgConfig::MPG123)
set(_mp3_bench_file "${CMAKE_CURRENT_BINARY_DIR}/bench60.mp3")
add_custom_command(
    OUTPUT "${_mp3_bench_file}"
    COMMAND sox -n -r 44100 -c 2 -b 16 "${CMAKE_CURRENT_BINARY_DIR}/bench60.wav" synth 60 pluck 220 sine 200-3000 gain -8
    COMMAND lame --quiet -V 2 "${CMAKE_CURRENT_BINARY_DIR}/bench60.wav" "${_mp3_bench_file}"
    COMMENT "mp3 benchmark file"
    VERBATIM)
add_custom_target(mp3_bench_file DEPENDS "${_mp3_bench_file}")
add_dependencies(orvek_bench mp3_bench_file)
