// Build-time tool: packs an example plug-in (its manifest and built module) into a package file
// with the program's own package writer, so the embedded examples pass the same reader as any
// package. Usage: pack_example <manifest.json> <dsp.wasm> <output.orvek>
#include "Packages/Manifest.h"
#include "Packages/PackageWriter.h"

#include <cstdio>

// The tool runs during the build; a leak report there would only fail the build.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: pack_example <manifest.json> <dsp.wasm> <output.orvek>\n");
        return 2;
    }
    const juce::File manifestFile (juce::String::fromUTF8 (argv[1]));
    const juce::File moduleFile (juce::String::fromUTF8 (argv[2]));
    const juce::File outFile (juce::String::fromUTF8 (argv[3]));

    const auto manifestText = manifestFile.loadFileAsString();
    juce::MemoryBlock module;
    if (! moduleFile.loadFileAsData (module) || module.isEmpty())
    {
        std::fprintf (stderr, "pack_example: cannot read %s\n", argv[2]);
        return 1;
    }

    juce::String error;
    auto package = Manifest::parse (manifestText, (juce::int64) module.getSize(), false, {}, error, nullptr);
    if (package == nullptr)
    {
        std::fprintf (stderr, "pack_example: %s: %s\n", argv[1], error.toRawUTF8());
        return 1;
    }
    package->moduleBytes = module;

    const auto bytes = PackageWriter::writePackage (*package, juce::JSON::parse (manifestText), true, error);
    if (bytes.isEmpty())
    {
        std::fprintf (stderr, "pack_example: %s\n", error.toRawUTF8());
        return 1;
    }
    if (! outFile.replaceWithData (bytes.getData(), bytes.getSize()))
    {
        std::fprintf (stderr, "pack_example: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
