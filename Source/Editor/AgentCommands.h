#pragma once

#include "Agents/AgentTools.h"
#include "Editor/Bridge.h"

/** The probe of the tool's program, from the process-wide cache while it is younger than a minute,
    else from a fresh look at every tool. Starts programs; blocks. */
AgentProgram probeAgentTool (const juce::String& toolId);

/** The program's model entries, kept ten minutes per tool. Starts the program; blocks. */
juce::var agentModelsOf (const Agents::Tool& tool, const AgentProgram& probe);

/** agentSend, agentStop, agentInfo and agentRebind (AgentRuns.cpp). */
void addAgentRunCommands (Bridge::CommandTable& table);
