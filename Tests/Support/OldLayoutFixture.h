#pragma once

// An old single-user layout (a data folder "orvek" in Documents and loose files in the app-data
// folder), written under the test's temporary HOME, and snapshots of file trees to compare.
#include "Foundation/Account.h"
#include "Foundation/AccountFolders.h"

#include <juce_core/juce_core.h>
#include <map>

namespace OldLayoutFixture
{
    inline juce::File documentsFolder() { return AccountFolders::oldDataFolder(); }

    inline void put (const juce::File& file, const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text, false, false, "\n");
    }

    /** The plain-file part of the layout: every item of both places with a file or two in it. */
    inline void writeBasicLayout (const juce::String& accountName = "alice")
    {
        const auto docs = documentsFolder();
        const auto app = appDataFolder();
        put (docs.getChildFile ("Builds/abcdefghijkl/session.json"), R"({"kind":"new","title":"Pad"})");
        put (docs.getChildFile ("Builds/abcdefghijkl/src/dsp.cpp"), "// dsp");
        put (docs.getChildFile ("Jobs/job-1.json"), R"({"id":"job-1","state":"sent","account":")" + accountName + "\"}");
        put (docs.getChildFile ("Thumbs/a.png"), "png bytes");
        put (docs.getChildFile ("rights.json"), "{}");
        put (docs.getChildFile ("settings.json"), R"({"look":"dark","profile":"Alice","usage":"off"})");
        put (docs.getChildFile ("Locks/abcdefghijkl.lock"), "");
        put (docs.getChildFile (".DS_Store"), "mac");
        put (app.getChildFile ("store.sqlite"), "not really sqlite");
        put (app.getChildFile ("racks.json"), R"({"racks":[{"account":")" + accountName + R"(|x"}],"gone":[]})");
        put (app.getChildFile ("Presets/p.json"), R"({"presets":[{"account":"  )" + accountName.toUpperCase() + R"( "}]})");
        put (app.getChildFile ("PluginStore/plug.json"), R"({"a":1})");
        put (app.getChildFile ("Live/feed.json"), "[]");
        put (app.getChildFile ("directions-recent.json"), "[]");
        put (app.getChildFile ("rights-migrated-1"), "1");
        put (app.getChildFile ("settings.json"), R"({"usage":"on"})");
    }

    /** Relative path -> content of every plain file under root (links are not followed). */
    inline std::map<juce::String, juce::String> snapshot (const juce::File& root, const juce::String& prefix = {})
    {
        std::map<juce::String, juce::String> files;
        if (root.isSymbolicLink())
            return files;
        if (root.existsAsFile())
        {
            files[prefix] = root.loadFileAsString();
            return files;
        }
        for (const auto& child : root.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        {
            const auto name = prefix.isEmpty() ? child.getFileName() : prefix + "/" + child.getFileName();
            for (auto& [path, text] : snapshot (child, name))
                files[path] = text;
        }
        return files;
    }

    /** The files the move takes, as they are before it: Documents/<item>/... and Library/<item>/... */
    inline std::map<juce::String, juce::String> itemsBeforeMove()
    {
        std::map<juce::String, juce::String> files;
        for (auto* item : { "Builds", "Jobs", "Plugins", "Thumbs", "rights.json", "releases.json", "origins.json", "settings.json" })
            for (auto& [path, text] : snapshot (documentsFolder().getChildFile (item), juce::String ("Documents/") + item))
                files[path] = text;
        for (auto* item : { "store.sqlite", "store.sqlite-wal", "store.sqlite-shm", "model-cache.json", "published-drafts.json",
                            "racks.json", "Presets", "PluginStore", "Agents", "Live", "directions-recent.json", "rights-migrated-1" })
            for (auto& [path, text] : snapshot (appDataFolder().getChildFile (item), juce::String ("Library/") + item))
                files[path] = text;
        return files;
    }

    /** The same files as the account's folder should hold them after the move (settings split aside). */
    inline std::map<juce::String, juce::String> expectedInAccount (const std::map<juce::String, juce::String>& before)
    {
        std::map<juce::String, juce::String> files;
        for (const auto& [path, text] : before)
            if (path != "Documents/settings.json")
                files[path.fromFirstOccurrenceOf ("/", false, false)] = text;
        return files;
    }
}
