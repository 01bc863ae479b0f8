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
                                               juce::String& error)
{
    return writePackage (package, std::move (manifest), withoutScreen, error, juce::Time::getCurrentTime());
}

juce::MemoryBlock PackageWriter::writePackage (const Package& package, juce::var manifest, bool withoutScreen,
                                               juce::String& error, juce::Time entryTime)
{
    if (! JsonValues::isObject (manifest))
    {
        error = "manifest must be an object";
        return {};
    }
    if (withoutScreen)
        manifest.getDynamicObject()->removeProperty ("ui");

    const auto manifestText = juce::JSON::toString (manifest, false, 15);
    const auto now = entryTime;

    // Texts and code are deflated at the strongest level; assets are stored as they are.
    juce::ZipFile::Builder builder;
    ZipTime::addEntry (builder, "manifest.json", utf8Of (manifestText), 9, now);
    ZipTime::addEntry (builder, "dsp.wasm", package.moduleBytes, 9, now);
    if (! withoutScreen && package.uiHtml.isNotEmpty())
        ZipTime::addEntry (builder, "ui.html", utf8Of (package.uiHtml), 9, now);
    for (auto& asset : package.assets)
        ZipTime::addEntry (builder, "assets/" + asset.name, packageEntryBytes (asset), 0, now);

    juce::MemoryOutputStream out;
    if (! builder.writeToStream (out, nullptr))
    {
        error = "could not write the package";
        return {};
    }

    auto bytes = out.getMemoryBlock();
    juce::String readError;
    if (PackageReader::readPackage (bytes, readError) == nullptr)
    {
        error = readError;
        return {};
    }
    return bytes;
}
