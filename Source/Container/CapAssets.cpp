// The bundled pictures and fonts a plug-in's screen loads by sha and index.
#include "Container/ContainerProcessor.h"

bool ContainerProcessor::findCapAsset (const juce::String& sha, int index, juce::String& mime, juce::MemoryBlock& bytes) const
{
    // The first slot with this sha and a servable asset at the index answers.
    for (int s = 0; s < 4; ++s)
    {
        const auto package = slotPlugin (s);
        if (package == nullptr || package->sha != sha)
            continue;
        if (index < 0 || index >= (int) package->assets.size())
            continue;
        const auto& asset = package->assets[(size_t) index];
        // Audio assets are not served here, nor are entries without bytes.
        if (asset.kind == "audio" || asset.bytes == nullptr)
            continue;
        const auto& format = asset.info.format;
        // Whatever is not one of the three picture formats is announced as a font.
        mime = format == "png" ? "image/png" : format == "jpeg" ? "image/jpeg" : format == "webp" ? "image/webp" : "font/woff2";
        bytes = *asset.bytes;
        return true;
    }
    // mime and bytes are untouched in this case.
    return false;
}
