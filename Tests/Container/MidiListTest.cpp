/*
 * Feeds hand-made JUCE MIDI buffers to MidiList::build and checks the plain event records that
 * come out, along with the count of held notes. The tests cover which messages survive and where
 * they land in the block, how note state carries over from one build to the next on the same list,
 * and what gives way when a block holds more events than the capacity. A list is built before it
 * is read, and a chunk is cut from the events of the last build.
 */
#include "Container/MidiList.h"

#include <gtest/gtest.h>

namespace
{
    std::vector<WasmDsp::MidiEvent> eventsOf (const MidiList& list)
    {
        // Two pointers select the vector's range constructor, so this copies size() events and
        // gives an empty vector for an empty list.
        return { list.data(), list.data() + list.size() };
    }
}

TEST (MidiList, KeepsChannelEventsInOrderWithinTheBlock)
{
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), -5);
    midi.addEvent (juce::MidiMessage::controllerEvent (2, 7, 99), 10);
    midi.addEvent (juce::MidiMessage (0xf8), 11);                             // clock: dropped
    midi.addEvent (juce::MidiMessage::createSysExMessage ("ab", 2), 12);      // sysex: dropped
    const juce::uint8 shortProgram[] = { 0xc3, 0x85 };                        // data byte masked to 7 bits
    midi.addEvent (shortProgram, 2, 20);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 500);                  // past the end: last frame

    MidiList list;
    list.build (midi, 128);
    const auto events = eventsOf (list);
    ASSERT_EQ (events.size(), 4u);
    // The event at -5 moves to frame 0 and the one at 500 to 127, the last of 128 frames. 0x85 &
    // 0x7f is 5, and a program change has one data byte, so its data2 must read 0.
    const int expected[][4] = { { 0, 0x90, 60, 100 }, { 10, 0xb1, 7, 99 }, { 20, 0xc3, 5, 0 }, { 127, 0x80, 60, 0 } };
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ (events[i].offset, expected[i][0]) << i;
        EXPECT_EQ (events[i].status, expected[i][1]) << i;
        EXPECT_EQ (events[i].data1, expected[i][2]) << i;
        EXPECT_EQ (events[i].data2, expected[i][3]) << i;
    }

    WasmDsp::MidiEvent chunk[MidiList::capacity];
    // The chunk starts at frame 10, so the events at 10 and 20 get offsets 0 and 10; those at 0
    // and 127 lie outside it.
    ASSERT_EQ (list.chunk (10, 64, chunk), 2);
    EXPECT_EQ (chunk[0].offset, 0);
    EXPECT_EQ (chunk[1].offset, 10);
}

TEST (MidiList, TracksHeldNotes)
{
    struct Step { juce::MidiMessage message; int held; };
    const Step steps[] = {
        { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), 1 },
        { juce::MidiMessage::noteOn (3, 100, (juce::uint8) 90), 2 },
        { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0), 1 },             // velocity 0 releases
        { juce::MidiMessage::noteOn (1, 1, (juce::uint8) 5), 2 },
        { juce::MidiMessage::noteOff (3, 100), 1 },
        { juce::MidiMessage::noteOn (1, 127, (juce::uint8) 5), 2 },
        { juce::MidiMessage::controllerEvent (1, 123, 0), 0 },                  // all notes off
        { juce::MidiMessage::noteOn (1, 64, (juce::uint8) 5), 1 },
        { juce::MidiMessage::controllerEvent (1, 120, 0), 0 },                  // all sound off
    };
    // One list serves all steps because the held notes must survive from block to block. Before
    // controller 123, notes 1 and 127 are held, both on channel 1, so that single message takes
    // the count from 2 to 0.
    MidiList list;
    for (const auto& step : steps)
    {
        juce::MidiBuffer midi;
        midi.addEvent (step.message, 0);
        list.build (midi, 64);
        EXPECT_EQ (list.heldCount(), step.held) << step.message.getDescription();
    }
    EXPECT_FALSE (list.isHeld (64));
}

TEST (MidiList, ReleasesPastTheLimitReplaceTheNewestNoteOn)
{
    // 1100 note-ons in one block, then the releases of the first four: every release must reach the
    // plug-in, each in the place of a note that never started.
    juce::MidiBuffer midi;
    // The offsets stay below 256, so the buffer, which sorts by time, puts the controllers and the
    // releases at 400 to 403 behind all the note-ons.
    for (int i = 0; i < 1100; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1 + i % 16, i % 128, (juce::uint8) 100), i % 256);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 50), 300);        // not a release: dropped
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 0), 301);        // sustain counts as a release
    for (int i = 0; i < 4; ++i)
        midi.addEvent (juce::MidiMessage::noteOff (1 + i % 16, i % 128), 400 + i);

    MidiList list;
    list.build (midi, 512);
    const auto events = eventsOf (list);
    ASSERT_EQ (events.size(), (size_t) MidiList::capacity);

    int releases = 0;
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (i > 0)
        {
            ASSERT_LE (events[i - 1].offset, events[i].offset) << i;
        }
        if ((events[i].status & 0xf0) == 0x80 || (events[i].status & 0xf0) == 0xb0)
            ++releases;
    }
    // Four note-offs and the sustain controller make 5. Controller 7 would match 0xb0 too, so the
    // exact count also proves that it was dropped.
    EXPECT_EQ (releases, 5);
    EXPECT_EQ (events.back().offset, 403);
    EXPECT_EQ (events.back().status & 0xf0, 0x80);
    EXPECT_EQ (events.back().data1, 3);
}
