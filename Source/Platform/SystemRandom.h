#pragma once

#include <cstddef>

/** Fills the buffer from the operating system's random source (getrandom).
    Answers false when the length exceeds 4294967295 bytes or the source fails; a length of 0
    answers true and writes nothing. Any thread. */
[[nodiscard]] bool systemRandomBytes (void* buffer, size_t length);
