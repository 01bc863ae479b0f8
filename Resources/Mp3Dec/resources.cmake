# mp3dec.wasm: our Layer III frame decoder, embedded with its build-time SHA-256 digest.
# Its memory has a fixed size (six pages, min = max), so the runtime checks each access against a
# constant bound instead of loading the memory's current length.
orvek_add_wasm(mp3dec SOURCES "${CMAKE_CURRENT_LIST_DIR}/mp3dec.c" CFLAGS -msimd128
    LDFLAGS -Wl,--initial-memory=393216 -Wl,--max-memory=393216)
orvek_embed(orvek_resources mp3dec_wasm "${mp3dec_WASM}" DEPENDS wasm_mp3dec)
# The module also rebuilds when its table headers change.
add_custom_command(OUTPUT "${mp3dec_WASM}" APPEND
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/mp3dec_tables.h" "${CMAKE_CURRENT_LIST_DIR}/mp3dec_consts.h")
