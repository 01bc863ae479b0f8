/*
 * Carries the host's transport from the audio thread to the page without a lock. update stores
 * each value in its own atomic and sets valid last; snapshot reads valid first, then moves the
 * beat position on by the time since the report.
 */
#include "Container/TransportSnapshot.h"

#include <cmath>

namespace
{
    constexpr double staleMs = 400.0;
    // Shorter than staleMs: from 250 to 400 ms after a report the position stands still but still
    // counts as playing.
    constexpr double extrapolateMs = 250.0;
}

bool HostPosition::update (juce::AudioPlayHead* playHead, double nowMs, WasmDsp::HostInfo& record) noexcept
{
    if (playHead == nullptr)
        return false;
    const auto position = playHead->getPosition();
    if (! position.hasValue())
        return false;

    // A tempo the host leaves out keeps its last value, 120 at first, and record below receives
    // that one.
    if (const auto tempo = position->getBpm(); tempo.hasValue() && std::isfinite (*tempo))
        bpm.store ((float) juce::jlimit (1.0, 999.0, *tempo), std::memory_order_relaxed);
    if (const auto beats = position->getPpqPosition(); beats.hasValue() && std::isfinite (*beats))
        ppq.store (*beats, std::memory_order_relaxed);
    flags.store ((position->getIsPlaying() ? 1 : 0) | (position->getIsRecording() ? 2 : 0)
                     | (position->getIsLooping() ? 4 : 0),
                 std::memory_order_relaxed);
    if (const auto signature = position->getTimeSignature(); signature.hasValue())
    {
        numerator.store (juce::jlimit (1, 64, signature->numerator), std::memory_order_relaxed);
        denominator.store (juce::jlimit (1, 64, signature->denominator), std::memory_order_relaxed);
    }
    stampMs.store (nowMs, std::memory_order_relaxed);
    // The release pairs with the acquire in snapshot: a reader that sees true also sees the values
    // stored before it.
    valid.store (true, std::memory_order_release);

    record.bpm = bpm.load (std::memory_order_relaxed);
    record.ppqPosition = ppq.load (std::memory_order_relaxed);
    record.transport = flags.load (std::memory_order_relaxed);
    record.timeSigNumerator = numerator.load (std::memory_order_relaxed);
    record.timeSigDenominator = denominator.load (std::memory_order_relaxed);
    return true;
}

TransportSnapshot HostPosition::snapshot (double nowMs) const noexcept
{
    TransportSnapshot t;
    if (! valid.load (std::memory_order_acquire))
        return t;

    t.valid = true;
    t.bpm = bpm.load (std::memory_order_relaxed);
    t.ppq = ppq.load (std::memory_order_relaxed);
    t.numerator = numerator.load (std::memory_order_relaxed);
    t.denominator = denominator.load (std::memory_order_relaxed);
    const auto bits = flags.load (std::memory_order_relaxed);
    t.recording = (bits & 2) != 0;

    const double age = juce::jmax (0.0, nowMs - stampMs.load (std::memory_order_relaxed));
    if ((bits & 1) != 0 && age < staleMs)
    {
        t.playing = true;
        // At 120 bpm an age of 200 ms adds 0.2 * 120 / 60 = 0.4 beats; from 250 ms on it stays at
        // 0.5.
        t.ppq += juce::jmin (age, extrapolateMs) / 1000.0 * t.bpm / 60.0;
    }
    return t;
}
