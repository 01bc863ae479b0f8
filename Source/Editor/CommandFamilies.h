#pragma once

#include "Editor/Bridge.h"

/** The page command families, each registering from its own source file its commands with their
    handlers and access, and its parts of the page's state and of the periodic tick. The declared names
    (CommandNames.h) are these commands and the names still to come. */
namespace CommandFamilies
{
    /** Every family's commands, built once. */
    const Bridge::CommandTable& all();

    void addPlayingCommands (Bridge::CommandTable& table);
    void addPageCommands (Bridge::CommandTable& table);
    void addAccountCommands (Bridge::CommandTable& table);
    void addLibraryCommands (Bridge::CommandTable& table);
    void addRackCommands (Bridge::CommandTable& table);
    void addScreenCommands (Bridge::CommandTable& table);
    void addDropCommands (Bridge::CommandTable& table);
    void addAudioHostCommands (Bridge::CommandTable& table);
    void addAgentCommands (Bridge::CommandTable& table);
    void addCoreCommands (Bridge::CommandTable& table);
    void addSyncCommands (Bridge::CommandTable& table);
    void addAssetCommands (Bridge::CommandTable& table);
    void addRefCommands (Bridge::CommandTable& table);
    void addFineTuneCommands (Bridge::CommandTable& table);
    void addPublishCommands (Bridge::CommandTable& table);
    void addDraftCommands (Bridge::CommandTable& table);
    void addCodeCommands (Bridge::CommandTable& table);
    void addFollowCommands (Bridge::CommandTable& table);
    void addBuildCommands (Bridge::CommandTable& table);
    void addSessionCommands (Bridge::CommandTable& table);
    void addBuildLogCommands (Bridge::CommandTable& table);

    /** A family's part of the page's state: the keys it writes and what a signed-out page gets of them. */
    struct StatePart
    {
        enum Access
        {
            everyone,          // built signed in or not (the builder is told which)
            signedInOnly,      // signed out its keys are absent
            signedInElseNull   // signed out its keys are there, null
        };
        std::vector<const char*> keys;
        std::function<void (Bridge&, bool signedIn, juce::DynamicObject& state)> build;
        Access access = everyone;

        /** A part of one key whose value does not depend on the sign-in. */
        static StatePart of (const char* key, std::function<juce::var (Bridge&)> value, Access access = everyone);
    };

    /** A family's part of the periodic tick: sends the page the events of what changed. */
    struct TickPart
    {
        std::function<void (Bridge&)> run;
        bool signedInOnly = false;
    };

    /** The state's parts by their first key and the tick's by name; the Bridge puts them together in
        its own fixed order. */
    struct PageParts
    {
        std::map<juce::String, StatePart> state;
        std::map<juce::String, TickPart> tick;
    };

    /** Every family's parts, built once. */
    const PageParts& parts();

    void addPageParts (PageParts& parts);
    void addPlayingParts (PageParts& parts);
    void addScreenParts (PageParts& parts);
    void addRackParts (PageParts& parts);
    void addLibraryParts (PageParts& parts);
    void addAccountParts (PageParts& parts);
    void addSyncParts (PageParts& parts);
    void addAgentParts (PageParts& parts);
}
