# Compiler launcher and sanitizer flags shared by every target of ours.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# One code model everywhere, so the precompiled header serves libraries and executables alike.
add_compile_options(-fPIC)

# Sanitized tests run optimised a little (sanitizers at -O0 make DSP tests crawl); a plain Debug
# build stays at -O0 for the debugger.
if(ORVEK_SANITIZE OR ORVEK_TSAN)
    set(CMAKE_C_FLAGS_DEBUG "-O1 -g")
    set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g")
else()
    set(CMAKE_C_FLAGS_DEBUG "-O0 -g")
    set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g")
endif()

if(ORVEK_TSAN)
    set(ORVEK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
    add_compile_options(${ORVEK_SANITIZER_FLAGS})
    add_link_options(${ORVEK_SANITIZER_FLAGS})
elseif(ORVEK_SANITIZE)
    set(ORVEK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_compile_options(${ORVEK_SANITIZER_FLAGS})
    add_link_options(${ORVEK_SANITIZER_FLAGS})
endif()

# Warnings for our own code only (JUCE gets its own flags).
add_library(orvek_warnings INTERFACE)
target_compile_options(orvek_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
