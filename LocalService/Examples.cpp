#include "LocalService/ExamplePictures.h"
#include "LocalService/ReleaseRoutes.h"
#include "Packages/PackageReader.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

namespace LocalService
{
void offerExamples (Server& server, Releases& releases)
{
    struct Example { const char* plugin; const void* data; size_t size; const char* summary; const char* tags[2]; std::string picture; const char* pictureType; };
    const Example examples[] = {
        { "analog-poly", examplePackage_analogPoly_data, examplePackage_analogPoly_size, "An eight-voice analog-style synthesizer.", { "synth", "poly" },
          examplePng(), "image/png" },
        { "tone-filter", examplePackage_toneFilter_data, examplePackage_toneFilter_size, "A warm filter for any sound.", { "filter", "tone" },
          exampleJpeg(), "image/jpeg" },
    };
    juce::Array<juce::var> catalogue;
    for (const auto& example : examples)
    {
        const juce::MemoryBlock bytes (example.data, example.size);
        juce::String error;
        const auto package = PackageReader::readPackage (bytes, error);
        if (package == nullptr)
            continue;
        const auto type = package->isInstrument ? "instrument" : "effect";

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
        entry->setProperty ("shot", true);
        server.answerShot (sha.toStdString(), 200, example.picture, example.pictureType);
        catalogue.add (juce::var (entry));
    }
    releases.serveOn (server, true);
    server.setPlugins (catalogue);
}
}
