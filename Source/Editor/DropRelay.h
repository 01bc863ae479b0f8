#pragma once

#include "Platform/PageServer.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>
#include <functional>

/** The native half of the page's drop relay. The web view takes the files dropped on the window, so
    the page sends their bytes here: one body of a 4-byte little-endian header length, the header as
    UTF-8 JSON {x, y, files: [{name, size}]} (x and y in the page's window coordinates) and then the
    files' bytes in that order. They are copied into a new owner-only folder under
    ContainerProcessor::dropFolder() and handed on together with the folder, whose receiver deletes
    it when nobody takes the drop. */
namespace DropRelay
{
    /** The most files one drop may carry, and the most bytes of one file and of all of them. */
    constexpr int maxFiles = 64;
    constexpr juce::int64 maxFileBytes = 128 * 1024 * 1024;
    constexpr juce::int64 maxDropBytes = 256 * 1024 * 1024;
    /** The longest header taken. */
    constexpr juce::uint32 maxHeaderBytes = 65536;
    static_assert (4 + maxHeaderBytes + maxDropBytes <= (juce::int64) PageServer::maxUpload);

    /** A dropped file's name as it is stored: the part after the last "/" or "\", without control
        and direction characters, surrounding spaces or leading dots and "~", at most 100 characters
        (the extension kept) and 200 bytes; "dropped" when nothing is left. Never a path. */
    juce::String safeName (const juce::String& given);

    /** Deletes a drop's copy (a file, or a folder with everything in it, links not followed) when
        it lies inside ContainerProcessor::dropFolder(); anything else, and an empty path, is left
        alone. Any thread. */
    void deleteCopy (const juce::File& temporary);

    /** A drop that arrived whole: its files (full paths, in the page's order), the position and the
        folder that holds them. */
    struct Dropped
    {
        juce::StringArray files;
        juce::Point<float> position;
        juce::File folder;
    };

    /** One drop's body as the page server feeds it (one server thread). The header is checked
        before anything is written: the announced length must match it exactly, and the limits
        above hold, else the drop is refused with words that say which limit. A finished drop goes
        to `taken`, which then owns the folder; a refused or unfinished one deletes its folder with
        everything in it. */
    class Upload final : public PageEndpoint::Upload
    {
    public:
        Upload (uint64_t length, std::function<void (Dropped)> taken);
        ~Upload() override;

        bool write (const char* data, size_t size) override;
        int finish (std::string& refusal) override;

    private:
        struct Entry
        {
            juce::String name;
            juce::File file;
            juce::int64 size = 0;
        };

        bool refuse (int status, const juce::String& words);
        bool readHeader();
        bool makeFolder();
        bool openNext();
        bool closeCurrent();

        const uint64_t announced;
        std::function<void (Dropped)> taken;
        uint64_t received = 0;
        std::string header;
        juce::uint32 headerSize = 0;
        bool headerRead = false;
        int status = 0;
        juce::String refusal;
        juce::Point<float> position;
        std::vector<Entry> entries;
        size_t current = 0;
        juce::int64 writtenOfCurrent = 0;
        std::unique_ptr<juce::FileOutputStream> out;
        juce::File folder;

        JUCE_DECLARE_NON_COPYABLE (Upload)
    };
}
