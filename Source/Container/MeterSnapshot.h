#pragma once

#include <array>

/**
    What the page's meters show of the container's input and output at one moment: held peaks, a
    256-point scope, a 64-band spectrum, the five loudness figures, a stereo record and 64 bands of
    width, balance and correlation. Every value is finite. A plain value; any thread.
*/
struct MeterSnapshot
{
    /** Stereo record positions. */
    enum StereoField { leftLevel, rightLevel, peak, crest, correlation, width, balance, midLevel, sideLevel };
    using Stereo = std::array<float, 9>;
    using Bands = std::array<float, 64>;

    /** A stereo record before any analysis: levels -120, correlation 1, the rest 0. */
    static Stereo silentStereo() noexcept
    {
        return { -120.0f, -120.0f, -120.0f, 0.0f, 1.0f, 0.0f, 0.0f, -120.0f, -120.0f };
    }

    std::array<float, 2> inPeak {}, outPeak {};
    std::array<float, 256> scopeIn {}, scopeOut {};
    Bands specIn {}, specOut {};
    std::array<float, 5> loudIn { -120.0f, -120.0f, -120.0f, -120.0f, -120.0f };
    std::array<float, 5> loudOut { -120.0f, -120.0f, -120.0f, -120.0f, -120.0f };
    Stereo stereoIn = silentStereo(), stereoOut = silentStereo();
    Bands widthIn {}, balIn {}, corrIn {};
    Bands widthOut {}, balOut {}, corrOut {};
};
