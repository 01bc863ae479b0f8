// The page's own commands: its state, its saved view, its heartbeat, and its wish to see a stopped plug-in
// screen again; and the standalone program's audio commands, which its audio host answers. Beside them
// the state's parts about the window and the program, and the audio host's part of the tick.
#include "Container/ContainerProcessor.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/ScreenStops.h"
#include "Foundation/Settings.h"

namespace
{
// Passes on only what it recognises from the page: a well-formed sha, or else an empty key, and
// the two known words.
void heartbeat (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const auto first = CommandArgs::text (args, 0);
    const auto key = CommandArgs::isSha (first) ? first : juce::String();
    juce::StringArray kept;
    // Only the first 64 characters are split, which bounds the work for a long text. "ready other
    // untouched" becomes "ready untouched"; order and repeats are kept, and a word cut off at the
    // limit no longer matches and drops out.
    for (const auto& word : juce::StringArray::fromTokens (CommandArgs::text (args, 1).substring (0, 64), " ", ""))
        if (word == "ready" || word == "untouched")
            kept.add (word);
    // Called even with an empty key and no words, so every heartbeat reaches the sink.
    bridge.sink.pageReport (key, kept.joinIntoString (" "));
    done (juce::var());
}

void getState (Bridge& bridge, const Bridge::Args&, Bridge::Completion done)
{
    done (bridge.buildState());
}

void setUiState (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    // Without an argument the saved view stays as it is; an empty string is passed on like any
    // other value.
    if (! args.isEmpty())
        bridge.container.setUiState (args[0].toString());
    done (juce::var());
}

void screenRetry (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    ScreenStops::retry (CommandArgs::text (args, 0));
    // After the retry, so the state that goes to the page is built with the retry already made.
    bridge.pushState();
    done (juce::var());
}

// Sent to the page as the "bridge" field of its state.
constexpr int bridgeLevel = 31;
}

namespace CommandFamilies
{
// These commands all run signed out too, since the page needs its state and heartbeat before
// anyone has signed in.
void addPageCommands (Bridge::CommandTable& table)
{
    table["getState"] = { getState, Bridge::allowedSignedOut };
    table["setUiState"] = { setUiState, Bridge::allowedSignedOut };
    table["heartbeat"] = { heartbeat, Bridge::allowedSignedOut };
    table["screenRetry"] = { screenRetry, Bridge::allowedSignedOut };
}

void addAudioHostCommands (Bridge::CommandTable& table)
{
    // One handler serves all these names. Each entry holds its own copy of its name, which tells
    // the audio host what was asked.
    for (const auto* name : { "audioState", "audioSet", "audioSource", "audioPlay", "micSettings", "titleAreas" })
        table[name] = { [n = juce::String (name)] (Bridge&, const Bridge::Args& args, Bridge::Completion done) {
                            // The host's function is looked up when the command runs, not when the
                            // table is filled, so it may be set later. Without one the page gets
                            // an error object.
                            done (AppLinks::appHostCommand ? AppLinks::appHostCommand (n, args)
                                                           : Bridge::makeObject ({ { "error", "not here" } }));
                        },
                        Bridge::standaloneOnly };
}

void addPageParts (PageParts& parts)
{
    parts.state["dev"] = StatePart::of ("dev", [] (Bridge&) { return false; });
    parts.state["savedUi"] = StatePart::of ("savedUi", [] (Bridge& bridge) { return bridge.container.savedUi(); }, StatePart::signedInOnly);
    parts.state["hostReaper"] = StatePart::of ("hostReaper", [] (Bridge&) { return juce::PluginHostType().isReaper(); });
    // True in a standalone container and also in any standalone JUCE application; "appMode" below
    // asks the container alone, so the two can differ.
    parts.state["standalone"] = StatePart::of ("standalone", [] (Bridge& bridge) {
        return bridge.container.isStandalone() || juce::JUCEApplicationBase::isStandaloneApp();
    });
    // Tells the page whether an audio host is set, and so whether the audio commands would answer
    // anything but "not here".
    parts.state["appHost"] = StatePart::of ("appHost", [] (Bridge&) { return (bool) AppLinks::appHostCommand; });
    parts.state["appMode"] = StatePart::of ("appMode", [] (Bridge& bridge) { return bridge.container.isStandalone(); });
    parts.state["app"] = StatePart::of ("app", [] (Bridge&) { return appVersion(); });
    parts.state["bridge"] = StatePart::of ("bridge", [] (Bridge&) { return bridgeLevel; });
    parts.state["screen"] = StatePart::of ("screen", [] (Bridge& bridge) { return bridge.sink.screenInfo(); });

    // The standalone program's audio host tells what changed in its audio.
    parts.tick["audio"] = { [] (Bridge& bridge) {
        // Tested first, as there is nothing to call without an audio host. A void answer means
        // there is nothing to tell, and then no event is sent.
        if (AppLinks::appHostPoll)
            if (auto audio = AppLinks::appHostPoll(); ! audio.isVoid())
                bridge.sink.emitEvent ("audio", audio);
    } };
}
}
