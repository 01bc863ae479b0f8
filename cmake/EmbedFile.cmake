# Writes the source and header that embed INPUT as SYMBOL (see Embed.cmake).
file(SHA256 "${INPUT}" digest)
file(SIZE "${INPUT}" size)
set(source "// Generated: embeds ${INPUT}\n// sha256 ${digest}\n#include <cstddef>\n\
asm(\".section .rodata\\n.global ${SYMBOL}_data\\n.type ${SYMBOL}_data, @object\\n.balign 16\\n\
${SYMBOL}_data:\\n.incbin \\\"${INPUT}\\\"\\n.byte 0\\n.size ${SYMBOL}_data, .-${SYMBOL}_data\\n.previous\\n\");\n\
extern \"C\" const std::size_t ${SYMBOL}_size = ${size};\n\
extern \"C\" const char ${SYMBOL}_sha256[] = \"${digest}\";\n")
set(header "// Generated: embedded file ${SYMBOL}\n#pragma once\n#include <cstddef>\n\
extern \"C\" const unsigned char ${SYMBOL}_data[];\n\
extern \"C\" const std::size_t ${SYMBOL}_size;\n\
extern \"C\" const char ${SYMBOL}_sha256[];\n")
foreach(pair "SOURCE;source" "HEADER;header")
    list(GET pair 0 var)
    list(GET pair 1 text)
    set(old "")
    if(EXISTS "${${var}}")
        file(READ "${${var}}" old)
    endif()
    if(NOT old STREQUAL "${${text}}")
        file(WRITE "${${var}}" "${${text}}")
    endif()
endforeach()
