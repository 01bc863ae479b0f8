/*
 * Checks the catalogue of design directions (lookup, scoring, ranking and the seeded surprise
 * pick) and the notes AiBuild words for a session. The two meet in lookNote, which resolves a
 * choice through the catalogue, stores it in the session's meta and, for a surprise, updates the
 * recent list in the account folder. Both stores outlive a call, so the tests that use sessions
 * begin with freshAccount, and later steps in a test depend on earlier ones. fineTuneNote needs no
 * session: it turns a JSON summary of hand edits straight into text.
 */
#include "DraftsTestKit.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Directions.h"
#include "Foundation/Account.h"
#include "Packages/JsonValues.h"

using namespace DraftsTestKit;

namespace
{
    // Must be the same path that lookNote updates, because the rotation test seeds this file and
    // then reads lookNote's result back from it.
    juce::File recentFile() { return Account::folder().getChildFile ("directions-recent.json"); }

    juce::var summary (const juce::String& json) { return juce::JSON::parse (json); }

    // The fine-tune notes are compared whole, as head + list of changes + tail, so a change of
    // wording in AiBuild has to be repeated here.
    const juce::String head = "[app note: since your last turn the person fine-tuned the screen by hand. Changed: ";
    const juce::String tail = ". These edits are saved in manifest.json (\"uiedit\" is applied on top of ui.html). Keep them: keep that "
                              "key, and keep every data-part name and data-kind when you restyle, so they still apply. End of app note.]";
}

TEST (Directions, CatalogueScoresAndRanks)
{
    // The count also feeds SurprisePicks, which expects 18 - 4 = 14 different picks; a new
    // direction changes both numbers.
    ASSERT_EQ (Directions::allIds().size(), 18);
    EXPECT_EQ (Directions::allIds()[0], "tape-machine");
    EXPECT_EQ (Directions::allIds()[17], "radio-dial");
    for (const auto& d : Directions::catalog())
    {
        EXPECT_EQ (d["style"].getDynamicObject()->getProperties().size(), 10) << d["id"].toString();
        for (auto* key : { "when", "palette", "controls", "layout", "texture", "motion", "avoid" })
            EXPECT_GT (d[key].toString().length(), 20) << d["id"].toString() << " " << key;
    }

    const auto tape = Directions::find ("tape-machine");
    EXPECT_EQ (Directions::score (tape, "a tape saturation with wow and flutter"), 4);
    EXPECT_EQ (Directions::rank ("an EQ with compression")[0], "console");
    // A tab separates words just as a space does, so "tape" and "warm" are still found as two
    // words.
    EXPECT_EQ (Directions::score (tape, "tape\twarm"), 2);
    EXPECT_EQ (Directions::score (tape, "lo fi please"), 1);
    EXPECT_EQ (Directions::score (Directions::find ("arcade"), "an 8 bit crusher"), 2);   // 8-bit and crush
    // find takes the display name as well as the id, and ignores case and outer spaces.
    EXPECT_EQ (Directions::find ("  WORN Tape Machine ")["id"].toString(), "tape-machine");
    EXPECT_TRUE (Directions::find ("").isVoid());
    EXPECT_TRUE (Directions::rank ("zzz").isEmpty());

    const auto brief = Directions::brief (tape);
    EXPECT_TRUE (brief.startsWith ("### Design direction: worn tape machine (`tape-machine`)\n- fits: Something that smears"));
    EXPECT_TRUE (brief.contains ("\n- type: Fraunces (display), IBM Plex Sans (text) (the name in Fraunces"));
    // This direction lists no font for numbers, so --font-mono falls back to the text font, IBM
    // Plex Sans. The "print" direction below does list one, Space Mono.
    EXPECT_TRUE (brief.endsWith ("--font-display: Fraunces; --font-text: IBM Plex Sans; --font-mono: IBM Plex Sans; --radius: 3px; "
                                 "--stroke: 1.5px; --depth: inset; --grain: 0.05; --label-case: upper; --density: roomy; --motion: 300ms\n"));
    EXPECT_TRUE (Directions::brief (Directions::find ("print")).contains ("IBM Plex Sans (text), Space Mono (numbers) ("));
    EXPECT_EQ (Directions::brief (juce::var ("x")), "");
}

TEST (Directions, SurprisePicks)
{
    const juce::StringArray recent { "tape-machine", "console", "neon", "glass" };
    std::set<juce::String> seen;
    // The seed is the only input that changes, so 400 of them must between them reach each of the
    // 14 directions that are not recent.
    for (uint32_t seed = 0; seed < 400; ++seed)
    {
        const auto id = Directions::pickSurprise ("nothing in common", recent, seed);
        EXPECT_FALSE (recent.contains (id));
        seen.insert (id);
    }
    EXPECT_EQ (seen.size(), 14u);

    // Every matching direction picked lately: any direction not picked lately.
    const auto id = Directions::pickSurprise ("tape", { "tape-machine" }, 7);
    EXPECT_NE (id, "tape-machine");
    EXPECT_EQ (Directions::pickSurprise ("tape saturation", {}, 1), "tape-machine");
}

TEST (AiBuildNotes, LookNoteStoresTheFirstChoiceAndRotatesRecentPicks)
{
    freshAccount();
    put (recentFile(), R"(["tape-machine", "console", "unknown", "NEON", "glass"])");
    // "unknown" is dropped because the catalogue has no such id, while "NEON" passes and keeps its
    // capitals. The check on the pick below shows that it still rules out "neon".
    EXPECT_EQ (Directions::readRecent (recentFile()), juce::StringArray ({ "tape-machine", "console", "NEON", "glass" }));

    // A surprise picks a direction not used lately and puts it first in the recent list.
    const auto folder = newSession();
    const auto note = AiBuild::lookNote (folder, "surprise", "a warm tape echo");
    const auto meta = Sessions::readMeta (folder);
    EXPECT_EQ (meta["look"].toString(), "surprise");
    const auto picked = meta["direction"].toString();
    EXPECT_FALSE (juce::StringArray ({ "tape-machine", "console", "neon", "glass" }).contains (picked));
    EXPECT_TRUE (note.startsWith ("LOOK: the person asked to be surprised; this direction was picked for this plugin. "
                                  "Use it for the screen and name it in build's look (the build note). "
                                  "If the person describes a look in their own words, their words win over this.\n\n### Design direction: "));
    // The list holds four ids: the new pick goes in front and "glass", the oldest, falls off the
    // end.
    EXPECT_EQ (recentFile().loadFileAsString(), "[\"" + picked + "\", \"tape-machine\", \"console\", \"NEON\"]");

    // Five surprises in a row never repeat one of the four before.
    juce::StringArray picks { picked };
    for (int i = 0; i < 5; ++i)
    {
        const auto next = newSession();
        juce::ignoreUnused (AiBuild::lookNote (next, "surprise", "x"));
        const auto id = Sessions::readMeta (next)["direction"].toString();
        // picks already holds the first surprise, so round 0 compares with one earlier pick, round
        // 3 with four, and round 4 with the last four of five.
        for (int back = 1; back <= juce::jmin (4, picks.size()); ++back)
            EXPECT_NE (id, picks[picks.size() - back]);
        picks.add (id);
    }

    // A later choice is ignored; the note stops once the screen exists.
    const auto again = AiBuild::lookNote (folder, "fit", "x");
    EXPECT_EQ (Sessions::readMeta (folder)["look"].toString(), "surprise");
    // The same text comes back although the choice and the description differ, because the note is
    // built from the direction stored in the meta and not from a new pick.
    EXPECT_EQ (again, note);
    put (folder.getChildFile ("ui.html"), "<html>");
    EXPECT_EQ (AiBuild::lookNote (folder, "", "x"), "");
}

TEST (AiBuildNotes, NamedFitAndUnknownChoices)
{
    freshAccount();
    const auto named = newSession();
    const auto note = AiBuild::lookNote (named, "worn tape machine", "x");
    EXPECT_EQ (Sessions::readMeta (named)["look"].toString(), "named");
    EXPECT_EQ (Sessions::readMeta (named)["direction"].toString(), "tape-machine");
    EXPECT_TRUE (note.startsWith ("LOOK: the person chose this design direction. Use it"));
    EXPECT_TRUE (note.endsWith (Directions::brief (Directions::find ("tape-machine"))));

    const auto fit = newSession();
    EXPECT_EQ (AiBuild::lookNote (fit, "fit", "x"),
               "LOOK: fit the sound. When you make the screen, decide what this plugin IS and pick the design direction that fits it "
               "(`orvek guide directions`, then `orvek guide direction <id>` for its brief); name the direction in build's look "
               "(the build note) and in your final message. If the person describes a look in their own words, their words win over this.");

    const auto unknown = newSession();
    // An unknown name gives no note and stores no look. The last check covers a plain folder that
    // was not made as a session, which gives no note either.
    EXPECT_EQ (AiBuild::lookNote (unknown, "chrome", "x"), "");
    EXPECT_FALSE (Sessions::readMeta (unknown).hasProperty ("look"));
    EXPECT_EQ (AiBuild::lookNote (TestSupport::makeTempDir(), "fit", "x"), "");
}

TEST (AiBuildNotes, KindNote)
{
    freshAccount();
    const auto open = Sessions::createNew ("");
    EXPECT_TRUE (AiBuild::kindNote (open).startsWith ("[app note: the person did not choose between an effect and an instrument."));
    EXPECT_TRUE (AiBuild::kindNote (open).endsWith ("If they tell you the other kind, switch. End of app note.]"));
    EXPECT_EQ (AiBuild::kindNote (Sessions::createNew ("effect")), "");
    // An .orvek file in the session folder is enough to end the note, even though the kind was
    // left open.
    putBytes (open.getChildFile ("x.orvek"), toneFilterBytes());
    EXPECT_EQ (AiBuild::kindNote (open), "");
}

TEST (AiBuildNotes, FineTuneNote)
{
    EXPECT_EQ (AiBuild::fineTuneNote (juce::var()), "");
    EXPECT_EQ (AiBuild::fineTuneNote (summary ("{}")), "");
    EXPECT_EQ (AiBuild::fineTuneNote (summary (R"({"layout":true})")), head + "the knob view layout (manifest \"layout\")" + tail);
    // Repeats are dropped and numbers are held to 0..9999, in order of first appearance: 3, 3,
    // 12000, -5 becomes 3, 9999, 0.
    EXPECT_EQ (AiBuild::fineTuneNote (summary (R"({"renamed":[3,3,12000,-5]})")),
               head + "controls 3, 9999, 0 renamed (the names are in manifest.json)" + tail);
    // The second "color" is dropped and "bad-name" is not listed. "Title" is not shown by name but
    // counted, so 2 + 1 gives 3 unnamed elements. "meter" has no properties and so gets no
    // brackets.
    EXPECT_EQ (AiBuild::fineTuneNote (summary (R"({"kinds":[["knob",["color","size","color","bad-name"]]],"parts":[["Title",["x"]],["meter",[]]],"vars":1,"unnamed":2})")),
               head + "every knob (color, size); part meter; 3 unnamed elements; 1 other property; 1 theme colour" + tail);

    // Many named parts: as many as fit in 1200 characters, the rest counted.
    juce::String parts;
    for (int i = 0; i < 100; ++i)
        parts << (i ? "," : "") << "[\"part" << i << "\",[\"background\",\"border\"]]";
    const auto note = AiBuild::fineTuneNote (summary ("{\"parts\":[" + parts + "],\"vars\":2}"));
    EXPECT_LE (note.length(), 1200);
    // The lower bound catches a note that is cut far too early; the upper one alone would accept a
    // nearly empty list.
    EXPECT_GT (note.length(), 1100);
    EXPECT_TRUE (note.contains (" more named parts; 2 theme colours" + tail.substring (0, 10)));
    // With k parts listed there are k - 1 semicolons between them, one before "and" and one before
    // the theme colours, k + 1 in all. So listed - 1 is k, and k plus the counted rest must give
    // 100. A semicolon added to head or tail would break this sum.
    const int listed = note.retainCharacters (";").length();
    const auto more = note.fromFirstOccurrenceOf ("; and ", false, false).upToFirstOccurrenceOf (" ", false, false).getIntValue();
    EXPECT_EQ (listed - 1 + more, 100);
}
