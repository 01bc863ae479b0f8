# The test sounds made at build time (<build>/sounds) are read by the sound tests.
list(APPEND SUITE_DEPENDS orvek_sounds)
