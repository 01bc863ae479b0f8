#pragma once

#include "Dsp/WasmDsp.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

/**
    The MIDI a block hands to the plug-ins: at most 1024 channel events {position, status, data 1,
    data 2}, ordered by position, plus the notes held right now.

    When a block carries more than 1024 events, later events are dropped except releases (note-off,
    note-on with velocity 0, controllers 64, 120 and 123), which take the place of the newest kept
    note-on, so that no note is left hanging.

    Threads: build and chunk on the audio thread only (no lock, no allocation, no wait). The held-note
    bits are atomics that any thread may read.
*/
class MidiList
{
public:
    static constexpr int capacity = 1024;
    using Event = WasmDsp::MidiEvent;

    /** Reads a block's MIDI buffer into the list and updates the held notes. Events of 1 to 3 bytes with
        a status of 0x80 to 0xEF are kept; positions are limited to 0 .. blockLength - 1. Audio thread. */
    void build (const juce::MidiBuffer& midi, int blockLength) noexcept;

    /** Empties the list (the held notes stay). Audio thread. */
    void clear() noexcept { count = 0; }

    const Event* data() const noexcept { return events.data(); }
    int size() const noexcept { return count; }

    /** Copies the events with a position in [start, start + length) into out, with positions made
        relative to start, and answers how many. out holds capacity events. Audio thread. */
    int chunk (int start, int length, Event* out) const noexcept;

    /** Whether a note (0..127) is held. Any thread. */
    bool isHeld (int note) const noexcept;
    /** How many notes are held. Any thread. */
    int heldCount() const noexcept;

private:
    void trackHeld (int status, int data1, int data2) noexcept;
    void keep (const Event& e) noexcept;
    void sortByPosition() noexcept;

    std::array<Event, capacity> events {};
    int count = 0;
    std::array<std::atomic<juce::uint64>, 2> heldNotes {};
};
