#pragma once

#include "Foundation/ServiceHost.h"

/** Connector tokens: bearer tokens of their own that a local coding agent run uses to reach the
    service's tool endpoint. Made for a run and withdrawn when it ends; nothing is kept here, and a
    token is never logged.
*/
namespace ConnectorTokens
{
    /** The connector-token prefix the program and the service share. */
    inline const juce::String prefix { "orvekct_" };

    /** Exactly 51 characters beginning with prefix. */
    bool isConnectorToken (const juce::String& token);

    /** "w_" and 22 characters of A-Z, a-z, 0-9, "_" and "-". */
    bool isFinishedId (const juce::String& id);

    /** The caller's answer for the service's result: {ok, status, token?, expires?, code, error}. */
    juce::var connectorAnswer (const Net::Result& result);

    /** With an empty token asks for a new token for the tool ("Claude Code" or "Codex"); with a token
        withdraws it, sending at most 16 distinct well-formed finished ids in the caller's order.
        Refusals before any request: {ok: false, status: 401, error: "sign in first"} when signed
        out, {ok: false, status: 0, error: "not allowed"} for an unacceptable service base, an unknown
        tool or a malformed token. Message thread. */
    void requestConnectorToken (ServiceHost& host, const juce::String& tool, const juce::String& token,
                                ServiceHost::Reply reply, const juce::StringArray& finished = {});
}

/** Answers {ok: false, status, error: message}. */
void replyWithStatus (const ServiceHost::Reply& reply, const juce::String& message, int status);
