/*
 * Reads the embedded example packages, registers each as a release and describes it in a catalogue
 * for the server. Given a screen, it first derives a third package from the second by swapping the
 * page and the manifest's identity, then treats it like the others. The hash returned on
 * registering ties the two sides together, as it goes into the catalogue entry and its link, so a
 * release is added before its entry is built. The routes and the finished catalogue are handed to
 * the server last.
 */
#include "LocalService/ReleaseRoutes.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

namespace LocalService
{
namespace
{
// Tone Filter's module and parameters under another id and name, with the given ui.html.
juce::MemoryBlock filterWithScreen (const juce::MemoryBlock& toneFilter, const juce::String& screen)
{
    juce::String error;
    const auto tone = PackageReader::readPackage (toneFilter, error);
    if (tone == nullptr)
        return {};
    // The screen is set on a copy, so the package that was read stays unchanged.
    auto package = *tone;
    package.uiHtml = screen;
    // The writer takes the manifest as JSON beside the package, so the original is parsed from the
    // zip and fields not set below are carried over.
    juce::MemoryInputStream in (toneFilter, false);
    juce::ZipFile zip (in);
    const auto* entry = zip.getEntry ("manifest.json");
    // A missing manifest ends in an empty block, which offerExamples then tries to read like any
    // other package.
    std::unique_ptr<juce::InputStream> text (entry != nullptr ? zip.createStreamForEntry (*entry) : nullptr);
    if (text == nullptr)
        return {};
    auto manifest = juce::JSON::parse (text->readEntireStreamAsString());
    // The pointer refers to the object manifest holds, so these settings show in the manifest
    // passed to the writer.
    if (auto* m = manifest.getDynamicObject())
    {
        m->setProperty ("id", "orvek.example.filter-screen");
        m->setProperty ("name", "Filter Screen");
        m->setProperty ("summary", "A filter with a screen of its own.");
        m->setProperty ("ui", "ui.html");
        m->setProperty ("tags", juce::Array<juce::var> { "reverb", "filter" });
    }
    return PackageWriter::writePackage (package, manifest, false, error);
}
}

void offerExamples (Server& server, Releases& releases, const juce::String& screen)
{
    struct Example { const char* plugin; juce::MemoryBlock bytes; const char* summary; const char* tags[2]; };
    std::vector<Example> examples {
        { "analog-poly", { examplePackage_analogPoly_data, examplePackage_analogPoly_size }, "An eight-voice analog-style synthesizer.", { "synth", "poly" } },
        { "tone-filter", { examplePackage_toneFilter_data, examplePackage_toneFilter_size }, "A warm filter for any sound.", { "filter", "tone" } },
    };
    // Index 1 has to stay the tone filter. The new package is built before push_back runs, so
    // growing the vector cannot disturb the bytes being read.
    if (screen.isNotEmpty())
        examples.push_back ({ "filter-screen", filterWithScreen (examples[1].bytes, screen), "A filter with a screen of its own.", { "reverb", "filter" } });
    juce::Array<juce::var> catalogue;
    for (const auto& example : examples)
    {
        const auto& bytes = example.bytes;
        juce::String error;
        const auto package = PackageReader::readPackage (bytes, error);
        // A package that cannot be read is left out of both the releases and the catalogue, and
        // the others go on.
        if (package == nullptr)
            continue;
        const auto type = package->isInstrument ? "instrument" : "effect";

        // The juce::var made from this pointer at the add call takes over its ownership by
        // reference counting.
        auto* meta = new juce::DynamicObject();
        meta->setProperty ("name", package->name);
        meta->setProperty ("author", package->author);
        meta->setProperty ("version", package->version);
        meta->setProperty ("id", package->id);
        meta->setProperty ("type", type);
        const auto sha = releases.add (example.plugin, bytes, juce::var (meta));

        juce::Array<juce::var> params, tags;
        for (const auto& param : package->params)
        {
            auto* p = new juce::DynamicObject();
            p->setProperty ("name", param.name);
            params.add (juce::var (p));
        }
        for (const auto* tag : example.tags)
            tags.add (juce::String (tag));
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("hash", sha);
        entry->setProperty ("publicId", example.plugin);
        entry->setProperty ("key", juce::String ("orvek/") + example.plugin);
        entry->setProperty ("name", package->name);
        entry->setProperty ("author", package->author);
        entry->setProperty ("handle", "orvek");
        entry->setProperty ("type", type);
        entry->setProperty ("version", package->version);
        entry->setProperty ("tags", tags);
        entry->setProperty ("params", params);
        entry->setProperty ("summary", example.summary);
        entry->setProperty ("priceCents", 0);
        entry->setProperty ("stars", 0);
        entry->setProperty ("starred", false);
        entry->setProperty ("canStar", true);
        entry->setProperty ("people", 0);
        entry->setProperty ("people7", 0);
        entry->setProperty ("link", juce::String (server.url ("/p/" + sha.toStdString())));
        catalogue.add (juce::var (entry));
    }
    releases.serveOn (server, true);
    server.setPlugins (catalogue);
}
}
