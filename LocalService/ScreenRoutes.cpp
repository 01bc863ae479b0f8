#include "LocalService/ScreenRoutes.h"

#include "Foundation/Crypto.h"
#include "Screens/UiBundles.h"

#include <zlib.h>

namespace LocalService
{
namespace
{
void le16 (juce::MemoryOutputStream& out, unsigned v) { out.writeShort ((short) (v & 0xffff)); }
void le32 (juce::MemoryOutputStream& out, unsigned v) { out.writeInt ((int) v); }
}

juce::MemoryBlock ScreenBundles::zipOf (const Files& entries)
{
    juce::MemoryOutputStream out, dir;
    for (const auto& [name, bytes] : entries)
    {
        const auto n = name.toStdString();
        const auto crc = (unsigned) crc32 (0, static_cast<const Bytef*> (bytes.getData()), (uInt) bytes.getSize());
        const auto offset = (unsigned) out.getDataSize();
        const auto size = (unsigned) bytes.getSize();
        le32 (out, 0x04034b50); le16 (out, 10); le16 (out, 0x0800); le16 (out, 0); le16 (out, 0x6000); le16 (out, 0x5A21);
        le32 (out, crc); le32 (out, size); le32 (out, size); le16 (out, (unsigned) n.size()); le16 (out, 0);
        out.write (n.data(), n.size());
        out.write (bytes.getData(), bytes.getSize());
        le32 (dir, 0x02014b50); le16 (dir, 20); le16 (dir, 10); le16 (dir, 0x0800); le16 (dir, 0); le16 (dir, 0x6000);
        le16 (dir, 0x5A21); le32 (dir, crc); le32 (dir, size); le32 (dir, size); le16 (dir, (unsigned) n.size());
        le16 (dir, 0); le16 (dir, 0); le16 (dir, 0); le16 (dir, 0); le32 (dir, 0); le32 (dir, offset);
        dir.write (n.data(), n.size());
    }
    const auto dirOffset = (unsigned) out.getDataSize();
    out.write (dir.getData(), dir.getDataSize());
    le32 (out, 0x06054b50); le16 (out, 0); le16 (out, 0); le16 (out, (unsigned) entries.size());
    le16 (out, (unsigned) entries.size()); le32 (out, (unsigned) dir.getDataSize()); le32 (out, dirOffset); le16 (out, 0);
    return out.getMemoryBlock();
}

juce::MemoryBlock ScreenBundles::bundle (const juce::String& ui, const Files& files, const juce::String& minApp,
                                         int needsBridge) const
{
    auto sorted = files;
    std::sort (sorted.begin(), sorted.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    auto* list = new juce::DynamicObject();
    for (const auto& [name, bytes] : sorted)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("sha256", Crypto::sha256Hex (bytes.getData(), bytes.getSize()));
        entry->setProperty ("size", (juce::int64) bytes.getSize());
        list->setProperty (name, juce::var (entry));
    }
    auto* manifest = new juce::DynamicObject();
    juce::var record (manifest);
    manifest->setProperty ("v", 1);
    manifest->setProperty ("kind", "ui-bundle");
    manifest->setProperty ("ui", ui);
    manifest->setProperty ("min_app", minApp);
    manifest->setProperty ("needs_bridge", needsBridge);
    manifest->setProperty ("files", juce::var (list));
    const auto text = juce::JSON::toString (record, false).toStdString();
    const auto sig = signer.signWithContext ("ORVEK-UI-v1", text.data(), text.size()).toStdString();
    Files entries { { "bundle.json", juce::MemoryBlock (text.data(), text.size()) },
                    { "bundle.sig", juce::MemoryBlock (sig.data(), sig.size()) } };
    entries.insert (entries.end(), sorted.begin(), sorted.end());
    return zipOf (entries);
}

ScreenBundles::Files ScreenBundles::pageFilesIn (const juce::File& folder)
{
    Files files;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        if (UiBundles::isBundleFileName (entry.getFile().getFileName()))
        {
            juce::MemoryBlock bytes;
            entry.getFile().loadFileAsData (bytes);
            files.push_back ({ entry.getFile().getFileName(), bytes });
        }
    return files;
}

void ScreenBundles::offer (const juce::String& ui, const juce::MemoryBlock& bytes)
{
    std::lock_guard<std::mutex> guard (lock);
    version = ui;
    zip = bytes;
    zipName = ("ui-" + ui + "-" + Crypto::sha256Hex (bytes.getData(), bytes.getSize()) + ".zip").toStdString();
}

void ScreenBundles::offerNone()
{
    std::lock_guard<std::mutex> guard (lock);
    version = {};
    zip.reset();
    zipName.clear();
}

void ScreenBundles::setRevocation (const juce::String& statement)
{
    std::lock_guard<std::mutex> guard (lock);
    revoke = statement;
}

int ScreenBundles::downloads() const
{
    std::lock_guard<std::mutex> guard (lock);
    return downloadCount;
}

void ScreenBundles::serveOn (Server& server)
{
    server.on ("GET", "/api/ui", [this] (const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> guard (lock);
        auto* o = new juce::DynamicObject();
        juce::var answer (o);
        if (revoke.isNotEmpty())
            o->setProperty ("revoke", revoke);
        o->setProperty ("ui", version);
        if (version.isNotEmpty())
        {
            o->setProperty ("url", juce::String ("/ui-bundle/" + zipName));
            o->setProperty ("sha256", Crypto::sha256Hex (zip.getData(), zip.getSize()));
            o->setProperty ("size", (juce::int64) zip.getSize());
        }
        res.set_content (juce::JSON::toString (answer, true).toStdString(), "application/json");
    });
    server.on ("GET", R"(/ui-bundle/(ui-[0-9.]+-[0-9a-f]{64}\.zip))", [this] (const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> guard (lock);
        if (req.matches[1].str() != zipName)
        {
            res.status = 404;
            return;
        }
        ++downloadCount;
        res.set_content (std::string (static_cast<const char*> (zip.getData()), zip.getSize()), "application/zip");
    });
}
}
