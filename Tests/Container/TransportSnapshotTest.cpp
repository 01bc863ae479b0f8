/*
 * Feeds a host position from a scripted play head and passes every time in by hand, in
 * milliseconds, so no real clock is involved. An update stores what the host reports and fills the
 * record for the plug-in; a snapshot then works out the position for a later time from the last
 * update. The steps build on each other, so their order matters.
 */
#include "Container/TransportSnapshot.h"

#include <gtest/gtest.h>
#include <limits>

namespace
{
    struct FakePlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return position; }
        juce::Optional<PositionInfo> position;
    };
}

TEST (TransportSnapshot, FollowsTheHostAndGoesStaleWithoutBlocks)
{
    HostPosition host;
    EXPECT_FALSE (host.snapshot (0.0).valid);
    WasmDsp::HostInfo record;
    EXPECT_FALSE (host.update (nullptr, 0.0, record));

    FakePlayHead head;
    EXPECT_FALSE (host.update (&head, 0.0, record));   // a play head without a position

    juce::AudioPlayHead::PositionInfo info;
    info.setBpm (2000.0);
    info.setPpqPosition (8.0);
    info.setIsPlaying (true);
    info.setIsLooping (true);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 7, 100 });
    head.position = info;
    ASSERT_TRUE (host.update (&head, 1000.0, record));
    // Out-of-range values are clamped: tempo 2000 becomes 999 and the denominator 100 becomes 64.
    // In the transport bits 1 is playing, 2 recording and 4 looping.
    EXPECT_EQ (record.bpm, 999.0f);
    EXPECT_EQ (record.ppqPosition, 8.0);
    EXPECT_EQ (record.transport, 1 | 4);
    EXPECT_EQ (record.timeSigNumerator, 7);
    EXPECT_EQ (record.timeSigDenominator, 64);

    info.setBpm (120.0);
    head.position = info;
    ASSERT_TRUE (host.update (&head, 1000.0, record));

    struct Case { double now; bool playing; double ppq; };
    // At 120 bpm a second holds two quarter notes, so 100 ms after the block at 1000 the position
    // is 8.0 + 0.2, and the 250 ms limit gives 8.0 + 0.5.
    const Case cases[] = {
        { 1000.0, true, 8.0 },
        { 1100.0, true, 8.2 },
        { 1300.0, true, 8.5 },    // extrapolated by 250 ms at most
        { 1399.0, true, 8.5 },
        { 1400.0, false, 8.0 },   // 400 ms without a block: stopped, at the reported place
    };
    for (const auto& c : cases)
    {
        const auto t = host.snapshot (c.now);
        EXPECT_TRUE (t.valid);
        EXPECT_EQ (t.playing, c.playing) << c.now;
        EXPECT_NEAR (t.ppq, c.ppq, 1.0e-9) << c.now;
        EXPECT_EQ (t.bpm, 120.0f);
    }

    // A stopped, recording host with a tempo that is not a number: the tempo keeps its last value.
    info.setBpm (std::numeric_limits<double>::quiet_NaN());
    info.setIsPlaying (false);
    info.setIsRecording (true);
    head.position = info;
    ASSERT_TRUE (host.update (&head, 2000.0, record));
    const auto t = host.snapshot (2100.0);
    EXPECT_FALSE (t.playing);
    EXPECT_TRUE (t.recording);
    EXPECT_EQ (t.bpm, 120.0f);
    // While stopped, the 100 ms since the update add nothing.
    EXPECT_EQ (t.ppq, 8.0);
    EXPECT_EQ (record.transport, 2 | 4);
}
