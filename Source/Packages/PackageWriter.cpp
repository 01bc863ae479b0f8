#include "Packages/PackageWriter.h"
#include "Packages/PackageReader.h"
#include "Packages/JsonValues.h"
#include "Packages/ZipTime.h"

namespace
{
    juce::MemoryBlock utf8Of (const juce::String& text)
    {
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }
}

juce::MemoryBlock PackageWriter::writePackage (const Package& package, juce::var manifest, bool withoutScreen,
                                               juce::String& error, std::shared_ptr<const Package>* readBack)
{
    if (! JsonValues::isObject (manifest))
    {
        error = "manifest must be an object";
        return {};
    }
    if (withoutScreen)
        manifest.getDynamicObject()->removeProperty ("ui");

    const auto manifestText = juce::JSON::toString (manifest, false, 15);
    const auto now = juce::Time::getCurrentTime();

    // Texts and code are deflated at the strongest level; assets are stored as they are. The module
    // and the assets are read from the package itself, and the zip is written straight into its
    // block, sized for the stored assets, so the large bytes are copied once.
    juce::ZipFile::Builder builder;
    size_t stored = 0;
    ZipTime::addEntry (builder, "manifest.json", utf8Of (manifestText), 9, now);
    ZipTime::addEntry (builder, "dsp.wasm", package.moduleBytes.getData(), package.moduleBytes.getSize(), 9, now);
    if (! withoutScreen && package.uiHtml.isNotEmpty())
        ZipTime::addEntry (builder, "ui.html", utf8Of (package.uiHtml), 9, now);
    for (auto& asset : package.assets)
    {
        const auto& data = packageEntryBytes (asset);
        ZipTime::addEntry (builder, "assets/" + asset.name, data.getData(), data.getSize(), 0, now);
        stored += data.getSize() + 256;
    }

    juce::MemoryBlock bytes;
    bytes.ensureSize (stored + package.moduleBytes.getSize() + 65536);
    {
        juce::MemoryOutputStream out (bytes, false);
        if (! builder.writeToStream (out, nullptr))
        {
            error = "could not write the package";
            return {};
        }
    }

    juce::String readError;
    auto written = PackageReader::readPackage (bytes, readError);
    if (written == nullptr)
    {
        error = readError;
        return {};
    }
    if (readBack != nullptr)
        *readBack = std::move (written);
    return bytes;
}
