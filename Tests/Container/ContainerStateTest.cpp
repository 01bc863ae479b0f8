/*
 * Saves containers to the bytes a host would store and restores them into others, to check what
 * comes back, what is limited or refused, and what is written back untouched. The usual path is
 * stateOf for the bytes, xmlOf or textOf to open them for editing, binaryOf or wrapped to pack
 * them again, and restore to load them. Build records and library entries are made under a
 * ResidentAccount before the packages are loaded, because they decide how a slot is saved. The
 * probe sets and reads what the public interface does not reach, and kept data and applied presets
 * are touched under their locks. The last test damages a state bit by bit and compares the loss
 * with the place that was hit.
 */
#include "ContainerTestKit.h"
#include "Container/ContainerState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Stores/StoreLibrary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace ContainerTestKit;

namespace
{
    /** JSON as the container keeps it on one line. */
    juce::String oneLine (const juce::String& json) { return juce::JSON::toString (juce::JSON::parse (json), true, 15); }

    juce::MemoryBlock stateOf (ContainerProcessor& p)
    {
        juce::MemoryBlock bytes;
        p.getStateInformation (bytes);
        return bytes;
    }

    // Gives null when the bytes do not carry the wrapping or their text does not parse.
    std::unique_ptr<juce::XmlElement> xmlOf (const juce::MemoryBlock& state)
    {
        return juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    }

    juce::MemoryBlock binaryOf (const juce::XmlElement& xml)
    {
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary (xml, out);
        return out;
    }

    void restore (ContainerProcessor& p, const juce::MemoryBlock& state) { p.setStateInformation (state.getData(), (int) state.getSize()); }

    // Aims the loader at one slot for a single load, then sets the aim back to -1, the current
    // slot, so that later calls do not act on this one. The slot must exist: raise the slot count
    // before loading into slots past the first. A failed load is only an EXPECT, so the aim is set
    // back in that case too.
    void loadInto (ContainerProcessor& p, int slot, const juce::MemoryBlock& bytes)
    {
        ContainerProbe::setEditedSlot (p, slot);
        EXPECT_EQ (p.loadPackageBytes (bytes, true), "");
        ContainerProbe::setEditedSlot (p, -1);
    }

    /** xmllint's verdict on the state's XML text: empty when it reads it. */
    juce::String xmllintVerdict (const juce::MemoryBlock& state)
    {
        // A second parser judges the text, because JUCE's own accepts some broken XML without an
        // error. A failed setup also comes back as text, so a machine without xmllint fails the
        // test and does not pass it unseen.
        const auto xml = xmlOf (state);
        if (xml == nullptr)
            return "no xml";
        const auto file = TestSupport::makeTempDir ("xml").getChildFile ("state.xml");
        if (! file.replaceWithText (xml->toString()))
            return "cannot write";
        juce::ChildProcess lint;
        if (! lint.start (juce::StringArray { "xmllint", "--noout", file.getFullPathName() }, juce::ChildProcess::wantStdErr))
            return "no xmllint";
        // The output is read to its end before the exit code is asked for, so the process has
        // finished writing by then.
        const auto output = lint.readAllProcessOutput();
        return lint.getExitCode() == 0 ? juce::String() : output;
    }

    /** Text in JUCE's binary wrapping, as a host keeps a state; the bytes exactly as given. */
    juce::MemoryBlock wrapped (const std::string& text)
    {
        // The wrapping is a marker word and the length of the text in bytes, four bytes each,
        // followed by the text. No closing NUL is added.
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) text.size());
        out.write (text.data(), text.size());
        return out.getMemoryBlock();
    }

    juce::MemoryBlock wrapped (const juce::String& text) { return wrapped (text.toStdString()); }

    /** The state's text as its bytes hold it. */
    std::string textOf (const juce::MemoryBlock& state)
    {
        // Takes off 8 bytes in front and the closing byte at the end, so a state of 109 bytes
        // gives 100 bytes of text. That suits saved states and the result of binaryOf. The result
        // of wrapped has no closing byte and would lose its last character.
        return state.getSize() > 8 ? std::string (static_cast<const char*> (state.getData()) + 8, state.getSize() - 9) : std::string();
    }

    /** The document without its module states, which a save refreshes. */
    juce::String withoutEngines (const juce::MemoryBlock& state)
    {
        // Module states move on with each save, so two saves of the same project can be compared
        // only without them. The state must be readable XML, but it may lack a CAPS element.
        auto xml = xmlOf (state);
        if (auto* caps = xml->getChildByName ("CAPS"))
            for (auto* slot : caps->getChildIterator())
                slot->deleteAllChildElementsWithTagName ("ENGINE");
        return xml->toString();
    }
}

TEST (ContainerState, AThreeSlotRackComesBackInAFreshContainer)
{
    ResidentAccount account;
    const auto own = effectVariant ("test.own");
    const auto keeper = keeperPackage ("test.keeper", 64, false);
    const auto listed = effectVariant ("test.listed");
    // Two packages are recorded as built and the third goes into the library. This makes the
    // difference in the saved form: the root carries the first slot's package itself, while slot 2
    // is saved with packageRef.
    ASSERT_TRUE (recordBuilt (shaOf (own), {}));
    ASSERT_TRUE (recordBuilt (shaOf (keeper), {}));
    ASSERT_TRUE (addPackageToLibrary (listed, "Listed", shaOf (listed)));

    ContainerProcessor a (false, false);
    loadInto (a, 0, own);
    // The slots must exist before loadInto can aim at them.
    a.setSlotCount (3);
    loadInto (a, 1, keeper);
    loadInto (a, 2, listed);
    ASSERT_TRUE (a.selectSlot (2));
    for (int s = 0; s < 3; ++s)
        runOneBlock (a);
    ContainerProbe::setRackBypass (a, 1, true);
    ContainerProbe::setRackName (a, "Evening chain");
    ContainerProbe::setSavedRackId (a, "rack-7");
    ContainerProbe::setWindowWidth (a, 900);
    ContainerProbe::setWindowHeight (a, 640);
    a.setUiState (R"({"tab":"rack","zoom":1.5})");
    // A different value in each slot, so that a restore which mixes up slots or falls back to the
    // package's defaults shows.
    hostParam (a, 0, 0).setValueNotifyingHost (0.25f);
    hostParam (a, 1, 0).setValueNotifyingHost (0.75f);
    hostParam (a, 2, 1).setValueNotifyingHost (0.125f);

    // The picked file needs real audio in the store, because the restored entry is checked for not
    // being missing. 4800 frames at 48000 Hz are the 0.1 seconds entered below.
    DecodedAudio sound;
    sound.channels = 1;
    sound.sampleRate = 48000.0;
    sound.frames = 4800;
    sound.samples.assign (4800, 0.25f);
    juce::String error;
    const auto key = CapStore::keepAudio (sound, error);
    ASSERT_TRUE (key.isNotEmpty()) << error;
    {
        const juce::ScopedLock sl (ContainerProbe::dataLock (a));
        auto& kept = ContainerProbe::kept (a, 1);
        ContainerProcessor::PickedFile file;
        file.key = key;
        file.name = "pad.wav";
        file.seconds = 0.1;
        file.channels = 1;
        file.sampleRate = 48000.0;
        kept.pickedFiles["loop"] = file;
        kept.storage = juce::JSON::parse (R"({"mode":"wide","n":3})");
    }
    {
        const juce::ScopedLock sl (ContainerProbe::presetsLock (a));
        // Presets are filed under the slot's number, not its index. The last value marks the
        // preset as changed since it was applied, and must survive as well.
        ContainerProbe::appliedPresets (a)[ContainerProbe::slotNumber (a, 2)] = { "factory", "f:Bright", "Bright", "", "test.listed", {}, true };
    }

    const auto saved = stateOf (a);
    EXPECT_EQ (xmllintVerdict (saved), "");
    const auto xml = xmlOf (saved);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("packageSha"), shaOf (own));
    EXPECT_TRUE (xml->hasAttribute ("package"));
    const auto* rack = xml->getChildByName ("RACK");
    ASSERT_NE (rack, nullptr);
    // The root describes the first slot and RACK repeats that slot's sha in s1. The reader uses
    // the rack only when the two agree, which the limits test below relies on.
    EXPECT_EQ (rack->getStringAttribute ("s1"), shaOf (own));
    EXPECT_EQ (rack->getNumChildElements(), 3);
    EXPECT_EQ (rack->getChildElement (2)->getStringAttribute ("packageRef"), "1");

    ContainerProcessor b (false, false);
    restore (b, saved);
    EXPECT_EQ (b.getSlotCount(), 3);
    EXPECT_EQ (b.getCurrentSlot(), 2);
    for (const auto& [slot, bytes] : { std::pair { 0, own }, { 1, keeper }, { 2, listed } })
    {
        ASSERT_NE (b.slotPlugin (slot), nullptr) << slot;
        EXPECT_EQ (b.slotPlugin (slot)->sha, shaOf (bytes)) << slot;
        EXPECT_FALSE (b.slotUnavailable (slot)) << slot;
    }
    EXPECT_FALSE (ContainerProbe::rackBypass (b, 0));
    EXPECT_TRUE (ContainerProbe::rackBypass (b, 1));
    EXPECT_EQ (ContainerProbe::rackName (b), "Evening chain");
    EXPECT_EQ (ContainerProbe::savedRackId (b), "rack-7");
    EXPECT_EQ (ContainerProbe::windowWidth (b), 900);
    EXPECT_EQ (ContainerProbe::windowHeight (b), 640);
    EXPECT_EQ (b.savedUi(), oneLine (R"({"tab":"rack","zoom":1.5})"));
    // Restoring a project counts as filling the rack, unlike the example that the constructor
    // loads.
    EXPECT_FALSE (b.isFresh());

    // The restored values stand, also after the timer published the new runtimes.
    b.timerCallback();
    // The swap to the new runtimes takes time: the timer publishes them, the fades have to run
    // out, and the timer runs once more. Reading the values earlier would not show whether a late
    // step puts defaults over them.
    finishFades (b);
    b.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (b, 0, 0), 0.25f);
    EXPECT_FLOAT_EQ (hostValue (b, 1, 0), 0.75f);
    EXPECT_FLOAT_EQ (hostValue (b, 2, 1), 0.125f);

    {
        const juce::ScopedLock sl (ContainerProbe::dataLock (b));
        const auto& kept = ContainerProbe::kept (b, 1);
        // Must stop the test when it fails, since at() below throws for an entry that is not
        // there.
        ASSERT_EQ (kept.pickedFiles.count ("loop"), 1u);
        EXPECT_EQ (kept.pickedFiles.at ("loop").name, "pad.wav");
        EXPECT_FALSE (kept.pickedFiles.at ("loop").missing);
        EXPECT_EQ (CapStore::toJson (kept.storage), oneLine (R"({"mode":"wide","n":3})"));
    }
    // The keeper got its earlier life's state through the restart of its slot.
    EXPECT_EQ (keeperState (b, 1).restored, 1);
    {
        const juce::ScopedLock sl (ContainerProbe::presetsLock (b));
        const auto found = ContainerProbe::appliedPresets (b).find (ContainerProbe::slotNumber (b, 2));
        ASSERT_NE (found, ContainerProbe::appliedPresets (b).end());
        EXPECT_EQ (found->second.id, "f:Bright");
        EXPECT_TRUE (found->second.dirty);
    }

    const auto again = stateOf (b);
    EXPECT_EQ (xmllintVerdict (again), "");
    // Saving what was just restored must give the same document, so a project does not drift each
    // time it is opened and saved.
    EXPECT_EQ (withoutEngines (again), withoutEngines (saved));
}

TEST (ContainerState, TheReaderKeepsToItsLimits)
{
    ResidentAccount account;
    const auto own = effectVariant ("test.limits");
    ASSERT_TRUE (recordBuilt (shaOf (own), {}));
    ContainerProcessor source (false, false);
    loadInto (source, 0, own);
    source.setSlotCount (2);
    loadInto (source, 1, own);
    const auto base = xmlOf (stateOf (source));

    // A case edits its own copy of one saved two-slot rack and then checks the container that it
    // was restored into.
    struct Case
    {
        const char* what;
        std::function<void (juce::XmlElement&)> edit;
        std::function<void (ContainerProcessor&)> check;
    };
    const auto rackOf = [] (juce::XmlElement& x) { return x.getChildByName ("RACK"); };
    // Numbers outside their range are moved to its nearest end: a height of 9000 becomes 8192, a
    // width of -5 becomes 0, and sel 7 becomes slot 1 of two. Parts that contradict themselves are
    // dropped as a whole: a rack that says n is 3 but has two slots restores one slot.
    const std::vector<Case> cases {
        { "another plug-in's data changes nothing",
          [] (juce::XmlElement& x) { x.setTagName ("OTHER"); x.setAttribute ("winW", 500); x.setAttribute ("winH", 500); },
          [] (ContainerProcessor& p) { EXPECT_EQ (ContainerProbe::windowWidth (p), 11); EXPECT_EQ (p.getSlotCount(), 4); } },
        { "window size is limited",
          [] (juce::XmlElement& x) { x.setAttribute ("winW", -5); x.setAttribute ("winH", 9000); },
          [] (ContainerProcessor& p) { EXPECT_EQ (ContainerProbe::windowWidth (p), 0); EXPECT_EQ (ContainerProbe::windowHeight (p), 8192); } },
        { "one half of the window size is ignored",
          [] (juce::XmlElement& x) { x.setAttribute ("winW", 700); },
          [] (ContainerProcessor& p) { EXPECT_EQ (ContainerProbe::windowWidth (p), 11); } },
        { "s1 of another sha restores one slot",
          [&] (juce::XmlElement& x) { rackOf (x)->setAttribute ("s1", juce::String::repeatedString ("0", 64)); },
          [] (ContainerProcessor& p) {
              // The rack does not belong to the root's package, so only the first slot is
              // restored. The four slots from before are gone, and the name and saved id are
              // emptied and do not keep "before".
              EXPECT_EQ (p.getSlotCount(), 1);
              EXPECT_EQ (p.slotPlugin (1), nullptr);
              EXPECT_EQ (p.slotPlugin (3), nullptr);
              EXPECT_EQ (ContainerProbe::rackName (p), "");
              EXPECT_EQ (ContainerProbe::savedRackId (p), "");
          } },
        { "sel 7 selects the last slot",
          [&] (juce::XmlElement& x) { rackOf (x)->setAttribute ("sel", 7); },
          [] (ContainerProcessor& p) { EXPECT_EQ (p.getSlotCount(), 2); EXPECT_EQ (p.getCurrentSlot(), 1); } },
        { "sel -1 selects the first slot; an empty name; a saved id cleaned",
          [&] (juce::XmlElement& x) {
              rackOf (x)->setAttribute ("sel", -1);
              rackOf (x)->setAttribute ("name", "");
              rackOf (x)->setAttribute ("saved", "Ab_c-9");
          },
          [] (ContainerProcessor& p) {
              // The name falls back to its default text when it is empty. The saved id keeps
              // lower-case letters, digits and the hyphen, so "Ab_c-9" loses its "A" and its
              // underscore.
              EXPECT_EQ (p.getCurrentSlot(), 0);
              EXPECT_EQ (ContainerProbe::rackName (p), "untitled rack");
              EXPECT_EQ (ContainerProbe::savedRackId (p), "bc-9");
          } },
        { "n without as many slots",
          [&] (juce::XmlElement& x) { rackOf (x)->setAttribute ("n", 3); },
          [] (ContainerProcessor& p) { EXPECT_EQ (p.getSlotCount(), 1); } },
        { "ui of 20000 characters is ignored",
          [] (juce::XmlElement& x) {
              // The text holds a valid preset too, to show that an overlong ui is passed over
              // whole and not read in part.
              x.setAttribute ("ui", R"({"presets":[{"kind":"init","id":"init"}],"pad":")" + juce::String::repeatedString ("x", 20000) + "\"}");
          },
          [] (ContainerProcessor& p) {
              EXPECT_EQ (p.savedUi(), oneLine (R"({"old":1})"));
              const juce::ScopedLock sl (ContainerProbe::presetsLock (p));
              EXPECT_TRUE (ContainerProbe::appliedPresets (p).empty());
          } },
        { "ui of 10000 characters: the presets count, the rest is kept",
          [] (juce::XmlElement& x) {
              // The place in the list is the slot index. The three entries test a name far too
              // long, an empty name that has to come from the id, and an entry past the two slots
              // of the rack.
              juce::String presets = R"([{"kind":"init","id":"init","name":")" + juce::String::repeatedString ("n", 6900) + R"("},)"
                                     R"({"kind":"factory","id":"f:Warm","name":""},{"kind":"user","id":"u0123456789abcdef"}])";
              juce::String rest = R"("pad":")" + juce::String::repeatedString ("y", 2990) + "\"";
              const auto ui = "{" + rest + R"(,"presets":)" + presets + "}";
              // Makes sure the text is really near 10000 characters, since a shorter one would not
              // test the limit.
              EXPECT_GT (ui.length(), 9900);
              x.setAttribute ("ui", ui);
          },
          [] (ContainerProcessor& p) {
              // The presets are taken out of the ui and kept by the slots, so what remains as ui
              // is the padding alone.
              EXPECT_EQ (p.savedUi(), oneLine (R"({"pad":")" + juce::String::repeatedString ("y", 2990) + "\"}"));
              const juce::ScopedLock sl (ContainerProbe::presetsLock (p));
              ASSERT_EQ (ContainerProbe::appliedPresets (p).size(), 2u);   // the third belongs to no slot
              // The name of 6900 characters is cut to 60. The empty one becomes "Warm", the part
              // of "f:Warm" after the colon.
              EXPECT_EQ (ContainerProbe::appliedPresets (p)[ContainerProbe::slotNumber (p, 0)].name.length(), 60);
              EXPECT_EQ (ContainerProbe::appliedPresets (p)[ContainerProbe::slotNumber (p, 1)].name, "Warm");
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ContainerProcessor p (false, false);
        // The container starts with values that the saved state does not have: four slots, width
        // 11, an old ui and the name "before". Afterwards a value that was left alone, one that
        // was reset and one that was read can be told apart.
        p.setSlotCount (4);
        ContainerProbe::setWindowWidth (p, 11);
        p.setUiState (R"({"old":1})");
        ContainerProbe::setRackName (p, "before");
        ContainerProbe::setSavedRackId (p, "before");
        // Copied for each case, so that edits do not pile up in the base.
        juce::XmlElement edited (*base);
        c.edit (edited);
        restore (p, binaryOf (edited));
        c.check (p);
    }
}

TEST (ContainerState, KeptDataIsWrittenOnlyWhenItHoldsSomething)
{
    ResidentAccount account;
    const auto keeper = keeperPackage ("test.keeper", 64, false);
    ASSERT_TRUE (recordBuilt (shaOf (keeper), {}));
    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (keeper, true), "");
    {
        // A module state that read as nothing and an empty storage object: nothing to keep.
        const juce::ScopedLock sl (ContainerProbe::dataLock (p));
        // Without an owner the kept data belongs to no plug-in and the save leaves it out.
        ContainerProbe::kept (p, 0).ownerKey.clear();
    }
    auto xml = xmlOf (stateOf (p));
    // One slot needs no RACK, because the root describes it. The window size is still 0, unknown,
    // so it is not written either.
    EXPECT_EQ (xml->getChildByName ("CAPS"), nullptr);
    EXPECT_EQ (xml->getChildByName ("RACK"), nullptr);
    EXPECT_FALSE (xml->hasAttribute ("winW"));

    // The module state round-trips byte for byte through standard base64.
    for (int i = 0; i < 5; ++i)
        runOneBlock (p);
    {
        const juce::ScopedLock sl (ContainerProbe::dataLock (p));
        // Gives the data its owner back, so the next save writes it.
        ContainerProbe::kept (p, 0).ownerKey = "test.keeper";
    }
    const auto saved = stateOf (p);
    xml = xmlOf (saved);
    const auto* engine = xml->getChildByName ("CAPS")->getChildByName ("SLOT")->getChildByName ("ENGINE");
    ASSERT_NE (engine, nullptr);
    juce::MemoryBlock engineBytes;
    {
        // Read after the save, because saving refreshes the module state. These bytes are the ones
        // that went into the text above.
        const juce::ScopedLock sl (ContainerProbe::dataLock (p));
        engineBytes = ContainerProbe::kept (p, 0).engineBytes;
    }
    EXPECT_EQ (engine->getAllSubText(), juce::Base64::toBase64 (engineBytes.getData(), engineBytes.getSize()));
    EXPECT_EQ (engineBytes.getSize(), sizeof (KeeperState));

    ContainerProcessor q (false, false);
    restore (q, saved);
    runOneBlock (q);
    // Five blocks were run before the save and one after the restore. A module that started anew
    // would have counted 1.
    EXPECT_EQ (keeperState (q, 0).blocks, 6);
}

TEST (ContainerState, SavedKeptDataIsCheckedOnTheWayIn)
{
    juce::XmlElement slot ("SLOT");
    // The owner key is cut to 64 characters.
    slot.setAttribute ("mid", juce::String::repeatedString ("m", 100));
    // 64 hex digits, the form of a real sha, so that only the entries spoiled on purpose are
    // refused.
    const auto sha = juce::String::repeatedString ("ab", 32);
    // Ten files are offered and the first eight looked at. Number 1 has an id with capitals and a
    // space and number 2 a sha that is not hex, which leaves six.
    for (int i = 0; i < 10; ++i)
    {
        auto* file = slot.createNewChildElement ("FILE");
        file->setAttribute ("slot", i == 1 ? "Bad Id" : "s" + juce::String (i));
        file->setAttribute ("sha", i == 2 ? "nothex" : sha);
        file->setAttribute ("name", "a\tb  c");
        file->setAttribute ("seconds", 99999.0);
        file->setAttribute ("channels", 7);
        file->setAttribute ("rate", -3.0);
    }
    // Only the key "ok" is accepted. The others hold a colon, a space and capitals, or an
    // exclamation mark.
    slot.createNewChildElement ("STORE")->addTextElement (R"({"ok":1,"global:x":2,"Bad Key":3,"k!":4})");
    slot.createNewChildElement ("ENGINE")->addTextElement ("AAEC");

    const auto caps = readSavedCaps (slot);
    EXPECT_EQ (caps.ownerKey.length(), 64);
    ASSERT_EQ (caps.files.size(), 6u);   // the first 8, less the two bad ones
    // A tab and a double space each become one space. The numbers are limited the same way as
    // elsewhere: 99999 seconds to 3600, 7 channels to 2, and a negative rate to 0.
    EXPECT_EQ (caps.files[0].name, "a b c");
    EXPECT_EQ (caps.files[0].seconds, 3600.0);
    EXPECT_EQ (caps.files[0].channels, 2);
    EXPECT_EQ (caps.files[0].sampleRate, 0.0);
    EXPECT_EQ (juce::JSON::toString (caps.storage, true), oneLine (R"({"ok":1})"));
    // Four base64 characters without padding carry three bytes.
    EXPECT_EQ (caps.engine.getSize(), 3u);

    // Text that is not base64 gives no module state.
    slot.getChildByName ("ENGINE")->deleteAllTextElements();
    // The old text is removed first, because a second text element would only be added to the
    // valid one.
    slot.getChildByName ("ENGINE")->addTextElement ("!!!");
    EXPECT_TRUE (readSavedCaps (slot).engine.isEmpty());
}

TEST (ContainerState, DeeplyNestedXmlIsRefusedBeforeItIsParsed)
{
    struct Case { juce::String text; bool within; };
    // Opens n elements inside one another and closes them all, so the depth is n on top of what
    // surrounds it.
    const auto nested = [] (int n) { return juce::String::repeatedString ("<a>", n) + juce::String::repeatedString ("</a>", n); };
    // With a limit of 32, STATE and 31 levels inside it just fit and one more does not. Elements
    // side by side add no depth, and neither do angle brackets in attribute values, comments or
    // CDATA. Closing tags without an opening one must not lower the count, or 40 of them in front
    // would hide 40 levels behind. A DOCTYPE is refused even when it declares nothing.
    const std::vector<Case> cases {
        { "<STATE><RACK><SLOT/></RACK><CAPS><SLOT><FILE/></SLOT></CAPS></STATE>", true },
        { "<STATE>" + nested (31) + "</STATE>", true },
        { "<STATE>" + nested (32) + "</STATE>", false },
        { "<STATE a=\"<b><c><d>\" e='>'>" + juce::String::repeatedString ("<x/>", 100) + "</STATE>", true },
        { "<?xml version=\"1.0\"?><!-- <a><a><a> --><![CDATA[<a><a>]]><STATE/>", true },
        { "<STATE>" + juce::String::repeatedString ("<a>", 40), false },
        { "<STATE><?x?>t", false },
        { "<STATE/><?x?>", false },
        { "<S w=\"\"><R\"<?\?>A", false },
        { "<STATE><a\"" + juce::String::repeatedString ("<a>", 40) + "\"></STATE>", false },
        { "<!DOCTYPE STATE><STATE/>", false },
        { "<!DOCTYPE s [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><STATE x=\"&b;\"/>", false },
        { "<!DOCTYPE s [" + juce::String::repeatedString ("</a>", 40) + "]><STATE>" + nested (40) + "</STATE>", false },
        { juce::String::repeatedString ("</a>", 40) + "<STATE>" + nested (40) + "</STATE>", false },
        { "<STATE></STATE></STATE>" + nested (40), false },
        // Where JUCE's parser would end an element early without an error, or skip to the next ";".
        { "<STATE a=\"&amp;&lt;&gt;&quot;&apos;&#10;&#x1F600;\" b = '1'>&amp; x &#13;<P c=\"\"/></STATE>", true },
        { "<STATE package= UEsD\"><RACK/></STATE>", false },
        { "<STATE a=b><RACK/></STATE>", false },
        { "<STATE a><RACK/></STATE>", false },
        { "<STATE a=\"1\"", false },
        { "<STATE><P id=\"1\"/>&s4p8 <RACK/><CAPS>&quot;</CAPS></STATE>", false },
        { "<STATE ui=\"{&quo;}\"><RACK/></STATE>", false },
        { "<STATE><P id=\"&#;\"/></STATE>", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isStateXmlSafe (c.text, 32), c.within) << c.text.substring (0, 80);

    // A hostile project of 200000 levels changes nothing and does not take the host down.
    ContainerProcessor p (false, false);
    // Differs from the 5 in the hostile texts, so a width that is still 11 shows that not even the
    // root's attributes were taken.
    ContainerProbe::setWindowWidth (p, 11);
    juce::MemoryOutputStream state;
    const auto text = "<STATE winW=\"5\" winH=\"5\">" + nested (200000) + "</STATE>";
    state.writeInt (0x21324356);
    // The length word counts bytes, not characters.
    state.writeInt ((int) text.getNumBytesAsUTF8());
    state << text;
    p.setStateInformation (state.getData(), (int) state.getDataSize());
    EXPECT_EQ (ContainerProbe::windowWidth (p), 11);
    EXPECT_EQ (p.slotPlugin (0)->name, "Tone Filter");

    // Entities that would expand without end: refused at once.
    const juce::String laughs = "<!DOCTYPE s [<!ENTITY a \"&b;&b;\"><!ENTITY b \"&a;&a;\">]><STATE winW=\"5\" winH=\"5\" x=\"&a;\"/>";
    // The pointer comes from one temporary and the size from another with the same bytes. Both
    // live until the call has returned.
    p.setStateInformation (wrapped (laughs).getData(), (int) wrapped (laughs).getSize());
    EXPECT_EQ (ContainerProbe::windowWidth (p), 11);
}

TEST (ContainerState, AWaitingPluginPlaysOnceTheHostGivesItsState)
{
    // A state that names the example the slot already holds still ends the wait; a refused one does not.
    ContainerProcessor source (false, false);
    const auto state = stateOf (source);
    ContainerProcessor p (false, false);
    // From here the container waits for the host's state. isFresh shows whether one was accepted:
    // the garbage leaves it true, the real state turns it false.
    p.setWaitForState (true);
    const char garbage[] = "not a state";
    p.setStateInformation (garbage, (int) sizeof garbage);
    EXPECT_TRUE (p.isFresh());
    restore (p, state);
    EXPECT_FALSE (p.isFresh());
    EXPECT_EQ (p.slotPlugin (0)->name, "Tone Filter");
}

TEST (ContainerState, WhatCannotBeUsedIsKeptAndWrittenBackUnchanged)
{
    // Unknown attributes and children, a parameter with more than a value, a rack of a later
    // version and a second rack: none of it is used, all of it comes back, in a stable order.
    ContainerProcessor source (false, false);
    auto xml = xmlOf (stateOf (source));
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("later", "1");
    xml->setAttribute ("zz", "kept");
    xml->createNewChildElement ("LATER")->setAttribute ("deep", "yes");
    auto* oddParam = xml->createNewChildElement ("PARAM");
    oddParam->setAttribute ("id", "s1p9");
    oddParam->setAttribute ("value", "0.5");
    oddParam->setAttribute ("unit", "hz");
    // Version 2 is newer than the reader knows. Its n of 7 must not change the slot count, yet
    // must be in the next save.
    auto* laterRack = xml->createNewChildElement ("RACK");
    laterRack->setAttribute ("v", 2);
    laterRack->setAttribute ("n", 7);

    ContainerProcessor p (false, false);
    restore (p, binaryOf (*xml));
    EXPECT_EQ (p.getSlotCount(), 1);
    const auto saved = stateOf (p);
    const auto back = xmlOf (saved);
    ASSERT_NE (back, nullptr);
    EXPECT_EQ (back->getStringAttribute ("later"), "1");
    EXPECT_EQ (back->getStringAttribute ("zz"), "kept");
    ASSERT_NE (back->getChildByName ("LATER"), nullptr);
    EXPECT_EQ (back->getChildByName ("LATER")->getStringAttribute ("deep"), "yes");
    ASSERT_NE (back->getChildByName ("RACK"), nullptr);
    EXPECT_EQ (back->getChildByName ("RACK")->getStringAttribute ("n"), "7");
    // Counted, because the odd parameter has to come back exactly once: not dropped, and not
    // doubled beside the container's own PARAM elements.
    int unitParams = 0;
    for (auto* param : back->getChildWithTagNameIterator ("PARAM"))
        unitParams += param->getStringAttribute ("unit") == "hz" ? 1 : 0;
    EXPECT_EQ (unitParams, 1);

    ContainerProcessor q (false, false);
    restore (q, saved);
    // A second round through a container must change nothing, so kept parts neither pile up nor
    // change places.
    EXPECT_EQ (textOf (stateOf (q)), textOf (saved));
}

TEST (ContainerState, UnknownRootAttributesComeBackAsWritten)
{
    // Unknown attributes around the ones the reader takes, in the forms XML allows: single quotes,
    // references, space around "=", text that is not ASCII; and a kept child with mixed content
    // (JUCE's one-line writer crashed on an element after a text). The known ones are still read;
    // the unknown ones come back byte for byte, and the saved text reads as XML.
    ContainerProcessor source (false, false);
    auto text = textOf (stateOf (source));
    // Points just behind "<STATE ", where the first attribute starts.
    const auto tag = text.find ("<STATE ") + 7;
    // The 7 was already added, so a failed search would give npos + 7, which wraps around to 6.
    // The comparison makes the same sum to catch that.
    ASSERT_NE (tag, std::string::npos + 7);
    const std::string unknown[] { "a.b-c='single \"quoted\"'", "amp=\"x &amp; y &#10; &lt;z&gt;\"", "sp = \"spaced\"",
                                  "u=\"\xC3\xA9t\xC3\xA9 \xE2\x99\xAA\"" };
    // The window size is put between the unknown attributes, so the reader has to take the known
    // ones out from among them and still find where each unknown one starts and ends.
    text.insert (tag, unknown[0] + " winW=\"640\" " + unknown[1] + "\n\t" + unknown[2] + " winH=\"480\" " + unknown[3] + " ");
    text.insert (text.rfind ("</STATE>"), "<LATER>before<IN a=\"" + std::string (80, 'x') + "\" b=\"1\"><DEEP/></IN>after</LATER>");

    ContainerProcessor p (false, false);
    restore (p, wrapped (text));
    EXPECT_EQ (ContainerProbe::windowWidth (p), 640);
    EXPECT_EQ (ContainerProbe::windowHeight (p), 480);
    const auto saved = stateOf (p);
    const auto out = textOf (saved);
    // Searches the raw text, because a parsed document no longer shows quotes, spacing or how a
    // character was written.
    for (const auto& attribute : unknown)
        EXPECT_NE (out.find (attribute), std::string::npos) << attribute;
    EXPECT_EQ (xmllintVerdict (saved), "");
    const auto back = xmlOf (saved);
    ASSERT_NE (back, nullptr);
    // The parser resolves the references: "&amp;" gives an ampersand and "&#10;" a line break.
    // This shows that the text was not escaped a second time.
    EXPECT_EQ (back->getStringAttribute ("amp"), "x & y \n <z>");
    EXPECT_EQ (back->getIntAttribute ("winW"), 640);
    ASSERT_NE (back->getChildByName ("LATER"), nullptr);
    EXPECT_EQ (back->getChildByName ("LATER")->getAllSubText(), "beforeafter");
    ASSERT_NE (back->getChildByName ("LATER")->getChildByName ("IN"), nullptr);
    EXPECT_NE (back->getChildByName ("LATER")->getChildByName ("IN")->getChildByName ("DEEP"), nullptr);

    // Loaded and saved again, the text stays the same; a state without unknown attributes gets none.
    ContainerProcessor q (false, false);
    restore (q, saved);
    // The kept attributes must hold their place and spelling through another load and save.
    EXPECT_EQ (textOf (stateOf (q)), out);
    ContainerProcessor plain (false, false);
    restore (plain, stateOf (source));
    EXPECT_EQ (textOf (stateOf (plain)), textOf (stateOf (source)));

    // A damaged byte inside a kept attribute costs only that byte.
    auto damaged = text;
    // Puts a NUL in place of the "a" in "spaced".
    damaged[text.find ("spaced") + 2] = '\0';
    ContainerProcessor d (false, false);
    restore (d, wrapped (damaged));
    // The NUL comes back as the three bytes of the Unicode replacement character. The literal is
    // split because "ced" are hex digits, which would otherwise be read as part of the last
    // escape.
    EXPECT_NE (textOf (stateOf (d)).find ("sp = \"sp\xEF\xBF\xBD" "ced\""), std::string::npos);
}

TEST (ContainerState, ADamagedPartCostsOnlyThatPart)
{
    ResidentAccount account;
    const auto own = effectVariant ("test.dmg.own");
    const auto listed = effectVariant ("test.dmg.listed");
    ASSERT_TRUE (recordBuilt (shaOf (own), {}));
    ASSERT_TRUE (addPackageToLibrary (listed, "Listed", shaOf (listed)));
    ContainerProcessor a (false, false);
    loadInto (a, 0, own);
    a.setSlotCount (3);
    loadInto (a, 1, listed);
    loadInto (a, 2, listed);
    ContainerProbe::setWindowWidth (a, 900);
    ContainerProbe::setWindowHeight (a, 640);
    const auto saved = textOf (stateOf (a));
    // Everything below counts from this attribute, so the test is worthless if the first slot's
    // package is not embedded.
    ASSERT_NE (saved.find ("package=\""), std::string::npos);

    const auto restored = [] (const std::string& text) {
        auto p = std::make_unique<ContainerProcessor> (false, false);
        restore (*p, wrapped (text));
        return p;
    };

    // A byte of the first slot's embedded package damaged (bit 7 gives a byte that is not UTF-8,
    // a flipped letter other base64): the rack and its intact references stay.
    const auto inPackage = saved.find ("package=\"") + 40;
    for (const char flip : { '\x80', '\x01' })
    {
        auto damaged = saved;
        // The offset of 40 starts at the attribute's name. The name, the equals sign and the quote
        // take 9, so the damage falls on character 31 of the value.
        damaged[inPackage] = (char) (damaged[inPackage] ^ flip);
        const auto p = restored (damaged);
        // The slot that lost its plug-in still counts. Slots 1 and 2 point into the library and do
        // not depend on the damaged bytes.
        EXPECT_EQ (p->getSlotCount(), 3) << (int) flip;
        ASSERT_NE (p->slotPlugin (1), nullptr) << (int) flip;
        EXPECT_EQ (p->slotPlugin (1)->sha, shaOf (listed));
        EXPECT_EQ (p->slotPlugin (2)->sha, shaOf (listed));
        // And the next save keeps the rack.
        const auto again = xmlOf (stateOf (*p));
        ASSERT_NE (again, nullptr);
        ASSERT_NE (again->getChildByName ("RACK"), nullptr);
        EXPECT_EQ (again->getChildByName ("RACK")->getNumChildElements(), 3);
    }

    // A NUL inside a value costs that value only: what follows it is read.
    {
        auto damaged = saved;
        damaged[inPackage] = '\0';
        const auto p = restored (damaged);
        EXPECT_EQ (p->getSlotCount(), 3);
        EXPECT_EQ (ContainerProbe::windowWidth (*p), 900);
    }

    // A state refused whole (broken XML) leaves the container as it was, and while nothing filled
    // the rack the next save gives the host back exactly what it had.
    {
        // One byte spoils the opening tag of the rack, and cutting three bytes turns the closing
        // "</STATE>" into "</STA". The text can no longer be parsed as a whole.
        auto broken = saved;
        broken[saved.find ("<RACK")] = '{';
        broken.resize (broken.size() - 3);
        const auto bytes = wrapped (broken);
        ContainerProcessor p (false, false);
        p.setStateInformation (bytes.getData(), (int) bytes.getSize());
        EXPECT_TRUE (p.isFresh());
        EXPECT_EQ (p.slotPlugin (0)->name, "Tone Filter");
        // Byte for byte what was handed in, not a new state written around the example.
        EXPECT_EQ (stateOf (p), bytes);
        restore (p, wrapped (saved));
        // Once a good state has been taken, the broken bytes that were held back must not be
        // returned any more.
        EXPECT_NE (stateOf (p), bytes);
    }

    // Two racks: the first is used, and saving again does not bring the other one back first.
    {
        auto xml = xmlOf (wrapped (saved));
        // addChildElement takes ownership of the copy, so it is not deleted here. It is added at
        // the end, behind the rack that is to be used.
        auto* stale = new juce::XmlElement (*xml->getChildByName ("RACK"));
        stale->setAttribute ("name", "stale");
        xml->addChildElement (stale);
        auto p = restored (textOf (binaryOf (*xml)));
        const auto once = stateOf (*p);
        auto q = restored (textOf (once));
        const auto twice = stateOf (*q);
        // Looks at the first RACK in both saves, because that is the one the next load will use. A
        // stale rack written in front would win then.
        EXPECT_EQ (xmlOf (once)->getChildByName ("RACK")->getStringAttribute ("name"), "untitled rack");
        EXPECT_EQ (xmlOf (twice)->getChildByName ("RACK")->getStringAttribute ("name"), "untitled rack");
        EXPECT_EQ (textOf (twice), textOf (once));
    }
}

TEST (ContainerState, AManifestIdWithPathCharactersNeverBecomesAPath)
{
    // "../../evil" is allowed text for an id; the files of a plug-in are named by keys of their own.
    ResidentAccount account;
    const auto keeper = keeperPackage ("../../evil", 64, false);
    ASSERT_TRUE (recordBuilt (shaOf (keeper), {}));
    ASSERT_TRUE (addPackageToLibrary (keeper, "Keeper", shaOf (keeper)));
    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (keeper, true), "");
    // The module has to run to have a state worth saving. Without one there would be no kept data
    // under this id.
    for (int i = 0; i < 5; ++i)
        runOneBlock (p);
    const auto saved = stateOf (p);
    ContainerProcessor q (false, false);
    restore (q, saved);
    runOneBlock (q);
    q.timerCallback();
    // The id itself is saved unchanged as text. It is not cleaned, just not used as a file name.
    EXPECT_EQ (xmlOf (stateOf (q))->getChildByName ("CAPS")->getChildByName ("SLOT")->getStringAttribute ("mid"), "../../evil");

    const auto home = TestSupport::homeDir();
    // Searches the whole test home and not only the plug-in's folder, because "../../" would lead
    // out of that folder.
    for (const auto& entry : juce::RangedDirectoryIterator (home, true, "*evil*", juce::File::findFilesAndDirectories))
        ADD_FAILURE() << entry.getFile().getFullPathName();
}

/** 1,000 flips in four shards of 250, so that each shard stays short under the sanitizers. */
class StateBitFlips : public ::testing::TestWithParam<int> {};

TEST_P (StateBitFlips, EachCostsAtMostThePartItHits)
{
    // A rack of two slots (an own plug-in whose package the state holds, a library one by reference
    // with kept data and a preset), damaged one bit at a time. A state refused whole leaves the
    // project as it was and saves back exactly what the host gave; a state taken keeps every part the
    // flip did not touch.
    ResidentAccount account;
    const auto own = effectVariant ("test.flip.own");
    const auto keeper = keeperPackage ("test.flip.keeper", 64, false);
    ASSERT_TRUE (recordBuilt (shaOf (own), {}));
    ASSERT_TRUE (addPackageToLibrary (keeper, "Keeper", shaOf (keeper)));
    ContainerProcessor a (false, false);
    loadInto (a, 0, own);
    a.setSlotCount (2);
    loadInto (a, 1, keeper);
    ContainerProbe::setRackName (a, "Flip chain");
    {
        const juce::ScopedLock sl (ContainerProbe::dataLock (a));
        ContainerProbe::kept (a, 1).storage = juce::JSON::parse (R"({"mode":"wide","n":3})");
    }
    {
        const juce::ScopedLock sl (ContainerProbe::presetsLock (a));
        ContainerProbe::appliedPresets (a)[ContainerProbe::slotNumber (a, 1)] = { "factory", "f:Bright", "Bright", "", "test.flip.keeper", {}, true };
    }
    const auto saved = stateOf (a);
    const auto text = textOf (saved);
    // The kept storage is compared in its one-line form, so it is written that way here.
    const auto storage = oneLine (R"({"mode":"wide","n":3})");

    // Where each part lies in the saved bytes (8 bytes of wrapping come first).
    struct Part { size_t from, to; };
    // Gives the range of an attribute from the space before its name to just past its closing
    // quote, in positions of the saved bytes. With " ui=\"" at 100 in the text and the closing
    // quote at 110, the range is 108 to 119, the end not included.
    const auto attribute = [&text] (const char* name) {
        const auto at = text.find (std::string (" ") + name + "=\"");
        EXPECT_NE (at, std::string::npos) << name;
        return Part { at + 8, text.find ('"', at + std::strlen (name) + 3) + 9 };
    };
    // Reaches from the opening text to just past the first closing text after it. With ">" as the
    // closing text it covers the opening tag alone.
    const auto element = [&text] (const char* open, const char* close) {
        const auto at = text.find (open);
        EXPECT_NE (at, std::string::npos) << open;
        return Part { at + 8, text.find (close, at) + std::strlen (close) + 8 };
    };
    const Part ui = attribute ("ui"), rack = element ("<RACK", "</RACK>"), capsTag = element ("<CAPS", ">");
    // Finds the kept data of slot 1 by its index attribute. The search then goes back to the
    // "<SLOT" before it and forward to the end tag, which is 7 characters long.
    const auto slot1At = text.find (" i=\"1\"", capsTag.from);
    ASSERT_NE (slot1At, std::string::npos);
    const Part caps1 { text.rfind ("<SLOT", slot1At) + 8, text.find ("</SLOT>", slot1At) + 7 + 8 };
    // The root's references to slot 0, and inside them the embedded package's own bytes.
    std::vector<Part> slot0;
    // Attributes of the same names can occur further down, in the rack. Only those before the end
    // of the root's tag are taken. The same comparison drops a name that was not found, because
    // npos is larger than any position.
    const auto rootEnd = text.find ('>', text.find ("<STATE"));
    for (const auto* name : stateRefAttributes)
        if (const auto at = text.find (std::string (" ") + name + "=\""); at < rootEnd)
            slot0.push_back (attribute (name));
    ASSERT_GE (slot0.size(), 2u);
    // The value without its quotes: 10 characters of name and punctuation are skipped in front and
    // the closing quote is left out at the end. A flip in a quote damages the tag, not the
    // package.
    const Part packageBytes { text.find (" package=\"") + 10 + 8, attribute ("package").to - 1 };
    const auto inside = [] (size_t at, Part p) { return at >= p.from && at < p.to; };
    const auto inSlot0 = [&] (size_t at) { return std::any_of (slot0.begin(), slot0.end(), [&] (Part q) { return inside (at, q); }); };
    // Goes through all CAPS elements and not just the first, because a part that could not be used
    // may be written back next to the container's own.
    const auto storeHolds = [] (const juce::XmlElement& root, const char* text) {
        for (auto* caps : root.getChildWithTagNameIterator ("CAPS"))
            for (auto* slot : caps->getChildWithTagNameIterator ("SLOT"))
                if (auto* store = slot->getChildByName ("STORE"); store != nullptr && store->getAllSubText().contains (text))
                    return true;
        return false;
    };

    // A container holding the project already: refused states must leave it as it is.
    ContainerProcessor holder (false, false);
    // Filled once and then offered each refused state in turn. A refusal that changed something
    // would show at once, and a fresh container alone could not prove that a real project
    // survives.
    restore (holder, saved);
    const auto held = withoutEngines (stateOf (holder));

    int refused = 0, taken = 0, inPackage = 0;
    // The fixed seed makes each run flip the same bits, so a failure can be repeated from its flip
    // number.
    juce::Random random (38);
    for (int flip = 0; flip < 1000; ++flip)
    {
        // Drawn before the shard is checked, so all shards go through the same sequence and flip
        // 600 hits the same byte in each. Moving this below the check would give the shards other
        // positions.
        const auto at = (size_t) random.nextInt ((int) saved.getSize());
        // Flips 0 to 249 belong to shard 0 and 750 to 999 to shard 3.
        if (flip / 250 != GetParam())
            continue;
        const int bit = flip % 8;
        auto damaged = saved;
        static_cast<char*> (damaged.getData())[at] ^= (char) (1 << bit);
        // The excerpt shows where the flip fell. The text starts 8 bytes into the state, so for
        // position 100 the excerpt starts at 64 and the damaged character, at 92, is its 29th.
        const auto where = "flip " + std::to_string (flip) + " at " + std::to_string (at) + " bit " + std::to_string (bit)
                           + ": " + text.substr (at >= 36 ? at - 36 : 0, 40);

        ContainerProcessor p (false, false);
        restore (p, damaged);
        const auto again = stateOf (p);
        // A refused state leaves the new container fresh and a taken one does not, so this tells
        // the two outcomes apart.
        if (p.isFresh())
        {
            ++refused;
            EXPECT_EQ (again, damaged) << where;
            restore (holder, damaged);
            // Compared after each refusal, so the message names the flip that did the harm.
            EXPECT_EQ (withoutEngines (stateOf (holder)), held) << where;
            continue;
        }
        ++taken;
        inPackage += inside (at, packageBytes) ? 1 : 0;
        const auto back = xmlOf (again);
        ASSERT_NE (back, nullptr) << where;
        // The save never loses the rack: one that cannot be used is written back as it came (a
        // flip in its tag's name makes it an unknown element, also written back).
        EXPECT_TRUE (back->getChildByName ("RACK") != nullptr || (at >= rack.from && at < rack.from + 5)) << where;
        // A damaged package costs slot 0's plug-in only.
        if (! inside (at, rack) && (! inSlot0 (at) || inside (at, packageBytes)))
        {
            // Flips in the root's other references to slot 0 are left out here. A changed sha no
            // longer matches the rack's s1, and then the rack is not used.
            EXPECT_EQ (p.getSlotCount(), 2) << where;
            EXPECT_EQ (ContainerProbe::rackName (p), "Flip chain") << where;
            ASSERT_NE (p.slotPlugin (1), nullptr) << where;
            EXPECT_EQ (p.slotPlugin (1)->sha, shaOf (keeper)) << where;
        }
        if (! inSlot0 (at) && ! inside (at, rack))
        {
            // The first slot is excused when its own references or the rack were hit. Damage
            // elsewhere must leave its plug-in in place.
            ASSERT_NE (p.slotPlugin (0), nullptr) << where;
            EXPECT_EQ (p.slotPlugin (0)->sha, shaOf (own)) << where;
        }
        // The kept data is used unless its own part or the capability part's version was hit, and
        // is in the save either way.
        if (! inside (at, caps1) && ! inside (at, rack))
        {
            EXPECT_TRUE (storeHolds (*back, "\"wide\"")) << where;
            if (! inside (at, capsTag))
            {
                const juce::ScopedLock sl (ContainerProbe::dataLock (p));
                EXPECT_EQ (CapStore::toJson (ContainerProbe::kept (p, 1).storage), storage) << where;
            }
        }
        // The presets are stored in the ui and matched to the slots of the rack, so a hit in
        // either may cost them.
        if (! inside (at, ui) && ! inside (at, rack))
        {
            const juce::ScopedLock sl (ContainerProbe::presetsLock (p));
            const auto found = ContainerProbe::appliedPresets (p).find (ContainerProbe::slotNumber (p, 1));
            EXPECT_TRUE (found != ContainerProbe::appliedPresets (p).end() && found->second.id == "f:Bright") << where;
        }
    }
    std::printf ("%d flips taken (%d in slot 0's package), %d refused whole\n", taken, inPackage, refused);
    // Guards the test itself: if hardly any flip reached the package, or none was refused, the
    // branches above would pass without having checked much. The counts are for one shard, so each
    // of the four has to reach them with its 250 flips.
    EXPECT_GT (inPackage, 25);
    EXPECT_GT (refused, 0);
}

// Range leaves out its end, so the shards are 0 to 3. The number must agree with the 1000 flips
// and the 250 per shard in the loop, or some flips would never be run.
INSTANTIATE_TEST_SUITE_P (ContainerState, StateBitFlips, ::testing::Range (0, 4));
