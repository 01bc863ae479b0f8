#pragma once

#include "Editor/Bridge.h"

/** The page command families, each registering its commands with their handlers and access from its
    own source file. The declared names (CommandNames.h) are these and the names still to come. */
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
    void addCoreCommands (Bridge::CommandTable& table);
}
