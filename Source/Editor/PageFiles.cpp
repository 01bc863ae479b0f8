/*
 * Looks up embedded page files by path and picks a MIME type from a name's extension; the table is
 * scanned in order, so a path must match in full, case included, and the first match wins.
 */
#include "Editor/PageFiles.h"

namespace PageFiles
{
const Entry* find (const juce::String& path)
{
    std::size_t count = 0;
    const auto* entries = table (count);
    for (std::size_t i = 0; i < count; ++i)
        if (path == entries[i].path)
            return entries + i;
    return nullptr;
}

juce::String mimeFor (const juce::String& name)
{
    // Only the text after the last dot counts: "a.min.JS" gives "js".
    const auto ext = name.fromLastOccurrenceOf (".", false, false).toLowerCase();
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "json") return "application/json; charset=utf-8";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "woff2") return "font/woff2";
    if (ext == "ttf") return "font/ttf";
    return "application/octet-stream";
}
}
