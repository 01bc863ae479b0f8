#pragma once

#include <juce_core/juce_core.h>
#include <cstddef>

/** The page's files, embedded in the program, found by their path under the page's folder
    ("index.html", "kit/dom.js", "fonts/X.woff2"). */
namespace PageFiles
{
    struct Entry
    {
        const char* path;
        const unsigned char* data;
        const std::size_t* size;
    };

    /** The generated table of every embedded page file. */
    const Entry* table (std::size_t& count);

    /** The file at exactly that path, or nullptr. Any thread. */
    const Entry* find (const juce::String& path);

    /** The MIME type the page host sends for a file name: html, css, js/mjs, json, txt (utf-8), svg,
        png, woff2, ttf, else application/octet-stream. */
    juce::String mimeFor (const juce::String& name);
}
