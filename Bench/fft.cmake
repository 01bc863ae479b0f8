# KissFFT, only to compare the transforms against (FftBench.cpp).
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
target_link_libraries(orvek_bench PRIVATE PkgConfig::KISSFFT)
