#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <vector>

/** One source file of a draft's plug-in as the code view lists it. */
struct CodeFile
{
    juce::String name;
    juce::int64 size = 0;
    juce::int64 mtime = 0;   // last write, milliseconds since 1970; the page only compares it
    bool big = false;    // over maxTextBytes: listed, never read
};

/** The read-only code view of a draft: the plug-in's own source files (dsp.cpp and other .cpp and .h
    files, manifest.json, ui.html) lying directly in its plug-in folder. Links, hard-linked files,
    sub-folders and anything whose real path leaves the folder are never listed nor read.
    Free functions; any thread, no state kept. */
namespace CodeFiles
{
    constexpr juce::int64 maxTextBytes = 524288;
    constexpr int maxFiles = 64;

    /** The name may be listed: 1 to 63 of A-Z a-z 0-9 space . _ -, starting with a letter or digit,
        not ending with a space or ".", no "..", and manifest.json, ui.html, or a .cpp or .h name. */
    bool isAllowedName (const juce::String& name);

    /** dsp.cpp first, then the other sources, manifest.json, ui.html; by natural order within each. */
    bool comesBefore (const juce::String& a, const juce::String& b);

    /** The folder holding the plug-in source: the session folder itself or its one sub-folder that
        holds manifest.json, when its real path is that folder or lies directly inside it; else empty. */
    juce::File folder (const juce::File& sessionFolder);

    /** The listed files in order, at most maxFiles. */
    std::vector<CodeFile> list (const juce::File& sessionFolder);

    /** Reads a listed file as text. Empty on success, with entry holding what was read; else the
        refusal for the person (entry then holds the listing's entry when the name was found). */
    juce::String read (const juce::File& sessionFolder, const juce::String& name, juce::String& text, CodeFile& entry);

    /** The refusals of read. */
    extern const char* const notInCode;
    extern const char* const tooLarge;
    extern const char* const notText;
}
