#include "Dsp/AudioDecode.h"

namespace AudioDecode
{
juce::String decodeFlac (const uint8_t*, uint64_t, juce::int64, int, double, DecodedAudio* out, bool)
{
    if (out != nullptr)
    {
        std::vector<float>().swap (out->samples);
        out->frames = 0;
        out->channels = 0;
    }
    return "is not a FLAC file";
}
}
