#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** Small pieces the rack and preset stores share: numbers read from stored records, the one-line
    JSON they compare and write, and the steps of a write. Any thread. */
namespace StoredJson
{
    /** The value when it is an int, an int64 or a finite double; 0 otherwise. */
    double number (const juce::var& value);

    /** A record's property as a number (as number() reads it) and as text. */
    double numberOf (const juce::var& record, const juce::Identifier& key);
    juce::String text (const juce::var& record, const juce::Identifier& key);

    /** A whole number below 9e15 as an int64, else the double itself. */
    juce::var wholeOrDouble (double n);

    /** A local revision: the number as an integer, 0 below 0, 2^30 above (0 beyond the int range
        when hugeIsZero). */
    juce::var revision (const juce::var& value, bool hugeIsZero = false);

    /** The value as JSON on one line with at most 15 decimals; the same content gives the same text. */
    juce::String oneLine (const juce::var& value);

    /** Whether two arrays of stored records hold the same: the same objects, or records of the same
        one-line JSON. A change step replaces a record it changes, never edits it in place, so only
        the replaced ones are written out to compare. */
    bool sameRecords (const juce::Array<juce::var>& before, const juce::Array<juce::var>& after);

    /** Moves an unreadable stored file aside to <stem>.bad-<ms><suffix> beside it, owner-only, and
        writes a diagnostic line. True when nothing is left at the path. */
    bool moveAside (const juce::File& file, const juce::String& stem, const juce::String& suffix);

    /** Writes the text (UTF-8, no byte-order mark) to temporary, owner-only from birth and replacing an
        old one, then moves it over target. False when a step failed; target is then unchanged. */
    bool writeThrough (const juce::File& target, const juce::File& temporary, const juce::String& text);

    /** The parsed form of the last few stored files read, reused while a file holds the same bytes:
        a read then costs reading the file and comparing it instead of parsing it. The parsed forms are
        shared between readers and never changed. Any thread. */
    template <typename Parsed>
    class ParsedCache
    {
    public:
        explicit ParsedCache (size_t capacityToUse) : capacity (capacityToUse) {}

        /** The parsed form kept for this path when it was made from the same bytes, else null. */
        std::shared_ptr<const Parsed> find (const juce::File& path, const juce::MemoryBlock& bytes)
        {
            const std::lock_guard<std::mutex> hold (lock);
            for (auto& entry : entries)
                if (entry.path == path && entry.bytes == bytes)
                {
                    entry.used = ++clock;
                    return entry.parsed;
                }
            return {};
        }

        /** Keeps the parsed form of the bytes for this path, replacing the path's older one or, when
            full, the one used longest ago. */
        void keep (const juce::File& path, const juce::MemoryBlock& bytes, std::shared_ptr<const Parsed> parsed)
        {
            const std::lock_guard<std::mutex> hold (lock);
            Entry* slot = nullptr;
            for (auto& entry : entries)
                if (entry.path == path)
                    slot = &entry;
            if (slot == nullptr && entries.size() < capacity)
                slot = &entries.emplace_back();
            if (slot == nullptr)
                for (auto& entry : entries)
                    if (slot == nullptr || entry.used < slot->used)
                        slot = &entry;
            if (slot == nullptr)
                return;
            *slot = { path, bytes, std::move (parsed), ++clock };
        }

    private:
        struct Entry
        {
            juce::File path;
            juce::MemoryBlock bytes;
            std::shared_ptr<const Parsed> parsed;
            uint64_t used = 0;
        };

        std::mutex lock;
        std::vector<Entry> entries;
        size_t capacity;
        uint64_t clock = 0;
    };
}
