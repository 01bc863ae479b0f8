/*
 * Turns a block's MIDI into a bounded list ordered by position and keeps one bit per held note
 * number. build filters, tracks and stores the events and sorts them last; chunk relies on that
 * order to stop early. Held notes outlive the list: they carry over from block to block and are
 * tracked even for events the full list drops.
 */
#include "Container/MidiList.h"

namespace
{
    bool isRelease (int status, int data1, int data2) noexcept
    {
        const int kind = status & 0xf0;
        if (kind == 0x80 || (kind == 0x90 && data2 == 0))
            return true;
        // Controller 64 counts at any value, so a pedal press is kept like its lift.
        return kind == 0xb0 && (data1 == 64 || data1 == 120 || data1 == 123);
    }

    bool isSounding (const WasmDsp::MidiEvent& e) noexcept
    {
        return (e.status & 0xf0) == 0x90 && e.data2 > 0;
    }
}

void MidiList::build (const juce::MidiBuffer& midi, int blockLength) noexcept
{
    count = 0;
    const int lastPosition = juce::jmax (0, blockLength - 1);

    for (const auto metadata : midi)
    {
        const int size = metadata.numBytes;
        if (size < 1 || size > 3)
            continue;
        const auto* bytes = metadata.data;
        const int status = bytes[0];
        if (status < 0x80 || status > 0xef)
            continue;

        Event e;
        e.offset = juce::jlimit (0, lastPosition, metadata.samplePosition);
        e.status = status;
        e.data1 = size > 1 ? (bytes[1] & 0x7f) : 0;
        e.data2 = size > 2 ? (bytes[2] & 0x7f) : 0;
        trackHeld (e.status, e.data1, e.data2);
        keep (e);
    }

    sortByPosition();
}

void MidiList::keep (const Event& e) noexcept
{
    if (count < capacity)
    {
        events[(size_t) count++] = e;
        return;
    }
    if (! isRelease (e.status, e.data1, e.data2))
        return;
    // Runs before the sort, so the newest note-on is the last to arrive, not the latest in
    // position. The release keeps its own offset, which sortByPosition then puts in order; with no
    // note-on left it is dropped.
    for (int i = count - 1; i >= 0; --i)
    {
        if (isSounding (events[(size_t) i]))
        {
            events[(size_t) i] = e;
            return;
        }
    }
}

void MidiList::sortByPosition() noexcept
{
    // Insertion sort: stable, allocates nothing, and linear on the usual already-ordered block.
    for (int i = 1; i < count; ++i)
    {
        const Event e = events[(size_t) i];
        int j = i;
        // The strict comparison keeps events at one position in arrival order, so a note-off and
        // the note-on after it do not swap.
        while (j > 0 && events[(size_t) (j - 1)].offset > e.offset)
        {
            events[(size_t) j] = events[(size_t) (j - 1)];
            --j;
        }
        events[(size_t) j] = e;
    }
}

void MidiList::trackHeld (int status, int data1, int data2) noexcept
{
    const int kind = status & 0xf0;
    // Note 69 is bit 5 of word 1. The channel is ignored, so a note-off on one channel clears the
    // same note played on another.
    auto& word = heldNotes[(size_t) (data1 >> 6)];
    const auto bit = (juce::uint64) 1 << (data1 & 63);

    if (kind == 0x90 && data2 > 0)
        word.fetch_or (bit, std::memory_order_relaxed);
    else if (kind == 0x80 || kind == 0x90)
        word.fetch_and (~bit, std::memory_order_relaxed);
    else if (kind == 0xb0 && (data1 == 120 || data1 == 123))
        for (auto& w : heldNotes)
            w.store (0, std::memory_order_relaxed);
}

int MidiList::chunk (int start, int length, Event* out) const noexcept
{
    int n = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto& e = events[(size_t) i];
        // With start 64 and length 64, offset 100 becomes 36 and offset 128 ends the loop.
        if (e.offset >= start + length)
            break;
        if (e.offset >= start)
        {
            out[n] = e;
            out[n].offset -= start;
            ++n;
        }
    }
    return n;
}

bool MidiList::isHeld (int note) const noexcept
{
    if (note < 0 || note > 127)
        return false;
    return (heldNotes[(size_t) (note >> 6)].load (std::memory_order_relaxed) >> (note & 63)) & 1;
}

int MidiList::heldCount() const noexcept
{
    int n = 0;
    for (const auto& w : heldNotes)
        n += juce::countNumberOfBits (w.load (std::memory_order_relaxed));
    return n;
}
