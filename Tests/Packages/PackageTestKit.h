#pragma once

// Helpers of the package tests: a zip maker that can write every kind of bad zip, a small valid
// plug-in, the asset fixtures and outside tools.
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <string>
#include <vector>

namespace PackageTestKit
{
    inline void putLe16 (std::string& s, unsigned v) { s += (char) (v & 0xFF); s += (char) ((v >> 8) & 0xFF); }
    inline void putLe32 (std::string& s, unsigned v) { putLe16 (s, v & 0xFFFF); putLe16 (s, v >> 16); }
    inline void setLe16 (std::string& s, size_t at, unsigned v) { s[at] = (char) (v & 0xFF); s[at + 1] = (char) (v >> 8); }
    inline void setLe32 (std::string& s, size_t at, unsigned v) { setLe16 (s, at, v & 0xFFFF); setLe16 (s, at + 2, v >> 16); }
    inline unsigned getLe32 (const std::string& s, size_t at)
    {
        return (unsigned) (unsigned char) s[at] | ((unsigned) (unsigned char) s[at + 1] << 8)
               | ((unsigned) (unsigned char) s[at + 2] << 16) | ((unsigned) (unsigned char) s[at + 3] << 24);
    }

    inline unsigned crcOf (const std::string& data)
    {
        return (unsigned) crc32 (0, reinterpret_cast<const Bytef*> (data.data()), (uInt) data.size());
    }

    /** Raw deflate (no zlib header), as zip method 8 stores it. */
    inline std::string deflateRaw (const std::string& data)
    {
        z_stream z {};
        deflateInit2 (&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out (deflateBound (&z, (uLong) data.size()) + 16, '\0');
        z.next_in = (Bytef*) data.data();
        z.avail_in = (uInt) data.size();
        z.next_out = (Bytef*) out.data();
        z.avail_out = (uInt) out.size();
        deflate (&z, Z_FINISH);
        out.resize (z.total_out);
        deflateEnd (&z);
        return out;
    }

    /** One entry of a hand-made zip; the fields after data let a test break one rule at a time. */
    struct ZipEntry
    {
        std::string name;
        std::string data;                 // the uncompressed content
        unsigned method = 0;              // 0 stored, 8 deflate
        unsigned flags = 0x0800;
        std::string localName;            // when set, the local header carries this name instead
        std::string localExtra;
        std::string centralExtra;
        int declaredSize = -1;            // when >= 0, both headers declare this uncompressed size
        int declaredCrc = -1;             // when >= 0, both headers carry this CRC-32
        unsigned localTime = 0x6000;      // DOS time of the local header
        std::string gapBefore;            // bytes written before this entry's local header
    };

    inline ZipEntry entry (std::string name, std::string data, unsigned method = 0)
    {
        ZipEntry e;
        e.name = std::move (name);
        e.data = std::move (data);
        e.method = method;
        return e;
    }

    /** Writes the entries as a zip: local entries, directory, end record. */
    inline std::string makeZip (const std::vector<ZipEntry>& entries, const std::string& gapBeforeDirectory = {})
    {
        std::string out, dir;
        for (auto& e : entries)
        {
            out += e.gapBefore;
            const std::string stored = e.method == 8 ? deflateRaw (e.data) : e.data;
            const unsigned crc = e.declaredCrc >= 0 ? (unsigned) e.declaredCrc : crcOf (e.data);
            const unsigned size = e.declaredSize >= 0 ? (unsigned) e.declaredSize : (unsigned) e.data.size();
            const std::string localName = e.localName.empty() ? e.name : e.localName;
            const unsigned offset = (unsigned) out.size();

            putLe32 (out, 0x04034b50); putLe16 (out, 10); putLe16 (out, e.flags); putLe16 (out, e.method);
            putLe16 (out, e.localTime); putLe16 (out, 0x5A21);
            putLe32 (out, crc); putLe32 (out, (unsigned) stored.size()); putLe32 (out, size);
            putLe16 (out, (unsigned) localName.size()); putLe16 (out, (unsigned) e.localExtra.size());
            out += localName + e.localExtra + stored;

            putLe32 (dir, 0x02014b50); putLe16 (dir, 20); putLe16 (dir, 10); putLe16 (dir, e.flags);
            putLe16 (dir, e.method); putLe16 (dir, 0x6000); putLe16 (dir, 0x5A21);
            putLe32 (dir, crc); putLe32 (dir, (unsigned) stored.size()); putLe32 (dir, size);
            putLe16 (dir, (unsigned) e.name.size()); putLe16 (dir, (unsigned) e.centralExtra.size());
            putLe16 (dir, 0); putLe16 (dir, 0); putLe16 (dir, 0); putLe32 (dir, 0); putLe32 (dir, offset);
            dir += e.name + e.centralExtra;
        }
        out += gapBeforeDirectory;
        const unsigned dirOffset = (unsigned) out.size();
        out += dir;
        putLe32 (out, 0x06054b50); putLe16 (out, 0); putLe16 (out, 0);
        putLe16 (out, (unsigned) entries.size()); putLe16 (out, (unsigned) entries.size());
        putLe32 (out, (unsigned) dir.size()); putLe32 (out, dirOffset); putLe16 (out, 0);
        return out;
    }

    inline juce::MemoryBlock blockOf (const std::string& s) { return { s.data(), s.size() }; }
    inline std::string stringOf (const juce::MemoryBlock& b) { return { static_cast<const char*> (b.getData()), b.getSize() }; }

    /** A module that is only bytes: the package format never runs it. */
    inline std::string moduleBytes() { return std::string ("\0asm\1\0\0\0\0\0", 10); }

    inline std::string basicManifest (const std::string& extra = {})
    {
        return R"({"spec": 0, "id": "test.plugin", "name": "Test Plugin", "type": "effect",)"
               R"( "params": [{"id": 0, "name": "Gain", "min": -60, "max": 12, "default": 0, "transform": "dbToGain"}])"
               + extra + "}";
    }

    /** The entries of a small valid package, with optional assets appended. */
    inline std::vector<ZipEntry> basicEntries (const std::string& manifest = basicManifest())
    {
        return { entry ("manifest.json", manifest, 8), entry ("dsp.wasm", moduleBytes(), 8) };
    }

    inline juce::File assetFixture (const juce::String& name)
    {
        return TestSupport::sourceDir().getChildFile ("Packages/fixtures/assets").getChildFile (name);
    }

    inline std::string readAsset (const juce::String& name)
    {
        return stringOf (TestSupport::readBinary (assetFixture (name)));
    }

    /** Runs an outside tool; answers its exit code (-1 when it could not start) and its output. */
    inline int runTool (const juce::StringArray& args, juce::String* output = nullptr)
    {
        juce::ChildProcess child;
        if (! child.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return -1;
        const auto text = child.readAllProcessOutput();
        child.waitForProcessToFinish (60000);
        if (output != nullptr)
            *output = text;
        return (int) child.getExitCode();
    }

    inline juce::File writeTemp (const juce::String& name, const juce::MemoryBlock& bytes)
    {
        auto file = TestSupport::makeTempDir().getChildFile (name);
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }
}
