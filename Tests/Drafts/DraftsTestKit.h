#pragma once

// Helpers of the draft tests: a fresh account with its store, files written in one call, a WAV maker
// for distinct asset contents, a listing of a folder tree for "nothing changed on disk", and outside
// tools (sqlite3, zipinfo, python3, diff) as judges.
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Packages/PackageTestKit.h"
#include "Stores/StoreTestKit.h"

#include "Embedded/examplePackage_toneFilter.h"
#include "Embedded/examplePackage_analogPoly.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace DraftsTestKit
{
    using PackageTestKit::runTool;

    inline juce::MemoryBlock toneFilterBytes() { return { examplePackage_toneFilter_data, examplePackage_toneFilter_size }; }
    inline juce::MemoryBlock analogPolyBytes() { return { examplePackage_analogPoly_data, examplePackage_analogPoly_size }; }

    /** Writes text (or bytes) to the file, making its folders. */
    inline juce::File put (const juce::File& file, const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr)) << file.getFullPathName();
        return file;
    }

    inline juce::File putBytes (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        file.getParentDirectory().createDirectory();
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize())) << file.getFullPathName();
        return file;
    }

    /** A valid 16-bit mono 44.1 kHz PCM WAV of the given frames; the seed makes its content distinct. */
    inline juce::MemoryBlock makeWav (int frames, uint32_t seed)
    {
        juce::MemoryOutputStream out;
        const int dataBytes = frames * 2;
        out.write ("RIFF", 4); out.writeInt (36 + dataBytes); out.write ("WAVE", 4);
        out.write ("fmt ", 4); out.writeInt (16); out.writeShort (1); out.writeShort (1);
        out.writeInt (44100); out.writeInt (88200); out.writeShort (2); out.writeShort (16);
        out.write ("data", 4); out.writeInt (dataBytes);
        uint32_t x = seed * 2654435761u + 1u;
        for (int i = 0; i < frames; ++i)
        {
            x = x * 1664525u + 1013904223u;
            out.writeShort ((short) (x >> 20));
        }
        return out.getMemoryBlock();
    }

    /** Every file and link below the folder with its content hash (or link target) and time, so two
        listings differ when anything on disk changed. */
    inline std::map<juce::String, juce::String> tree (const juce::File& folder)
    {
        std::map<juce::String, juce::String> out;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
        {
            const auto file = entry.getFile();
            const auto key = file.getRelativePathFrom (folder);
            if (file.isSymbolicLink())
                out[key] = "link " + file.getLinkedTarget().getFullPathName();
            else if (file.isDirectory())
                out[key] = "folder";
            else
            {
                juce::MemoryBlock bytes;
                file.loadFileAsData (bytes);
                out[key] = Crypto::sha256Hex (bytes.getData(), bytes.getSize()) + " "
                           + juce::String (file.getLastModificationTime().toMilliseconds());
            }
        }
        return out;
    }

    /** A new session folder with its row, of kind "new". */
    inline juce::File newSession()
    {
        const auto folder = Sessions::createNew ("effect");
        EXPECT_TRUE (Sessions::exists (folder));
        return folder;
    }

    /** Turns asset sync on or off while it lives. */
    struct AssetSyncOn
    {
        explicit AssetSyncOn (bool on = true) { DraftSyncer::setAssetSync (on); }
        ~AssetSyncOn() { DraftSyncer::setAssetSync (false); }
    };

    /** The fresh account of one test (its own account.sqlite and folders). */
    inline void freshAccount() { StoreTestKit::useFreshAccount(); }
}
