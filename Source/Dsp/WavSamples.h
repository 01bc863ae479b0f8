#pragma once

#include "Packages/ByteReading.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// One stored WAV sample (little-endian) as a float, full scale at +-1. Any thread, the audio
// thread included.
namespace WavSamples
{
    inline float fromUnsigned8 (const uint8_t* p) noexcept { return (float) ((int) p[0] - 128) * (1.0f / 128.0f); }

    inline float fromInt16 (const uint8_t* p) noexcept { return (float) (int16_t) ByteReading::le16 (p) * (1.0f / 32768.0f); }

    inline float fromInt24 (const uint8_t* p) noexcept
    {
        const int32_t v = (int32_t) (((uint32_t) p[0] << 8) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 24)) >> 8;
        return (float) v * (1.0f / 8388608.0f);
    }

    inline float fromInt32 (const uint8_t* p) noexcept { return (float) ((double) (int32_t) ByteReading::le32 (p) * (1.0 / 2147483648.0)); }

    /** A 32-bit float sample; 0 when it is not finite (callers that need a bound clamp after). */
    inline float fromFloat32 (const uint8_t* p) noexcept
    {
        const uint32_t bits = ByteReading::le32 (p);
        float v;
        std::memcpy (&v, &bits, 4);
        return std::isfinite (v) ? v : 0.0f;
    }
}
