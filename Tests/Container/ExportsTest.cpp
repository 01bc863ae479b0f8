/*
 * Loads a small effect that declares one audio export and checks when its sound can be dragged
 * out, and as what kind of file. The export becomes ready over several timer ticks, so a test
 * loads the package, ticks the container until the slot reports ready, and then asks for the file.
 * A refused drag gives an empty path and puts its reason in the error text.
 */
#include "ContainerTestKit.h"
#include "Foundation/FileUtil.h"

#include <sys/stat.h>

using namespace ContainerTestKit;

namespace
{
    juce::MemoryBlock exporterPackage()
    {
        Package package;
        package.moduleBytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("export_tone.wasm"));
        const auto manifest = juce::JSON::parse (
            R"({"spec": 0, "id": "test.exporter", "name": "Exporter", "type": "effect", "params": [{"id": 0, "name": "X"}],)"
            R"( "capabilities": {"export": {"audio": {"slots": [{"id": "tone", "name": "Tone"}], "seconds": 10}}}})");
        juce::String error;
        auto bytes = PackageWriter::writePackage (package, manifest, true, error);
        // This is EXPECT rather than ASSERT because a fatal assertion can only stand in a function
        // that returns void.
        EXPECT_FALSE (bytes.isEmpty()) << error;
        return bytes;
    }

    bool exportReady (ContainerProcessor& p, int slot)
    {
        // Gives up after 8 seconds, about 240 ticks at 33 ms. The state is read before the clock,
        // so an export that became ready on the last tick still counts.
        const auto end = juce::Time::getMillisecondCounter() + 8000;
        for (;;)
        {
            const auto state = p.exportsState (slot);
            // A slot without exports gives a void state, whose size is 0, so it simply counts as
            // not ready.
            if (state.size() == 1 && (bool) state[0].getProperty ("ready", false))
                return true;
            if (juce::Time::getMillisecondCounter() > end)
                return false;
            // The message loop does not run here, so the timer has to be called by hand for the
            // export to move along.
            p.timerCallback();
            juce::Thread::sleep (33);
        }
    }

    juce::String soxInfo (const juce::File& file)
    {
        juce::ChildProcess sox;
        if (! sox.start (juce::StringArray { "soxi", file.getFullPathName() }))
            return "(soxi did not start)";
        // The output is read before waiting, since a child process can block on a full pipe that
        // nobody empties.
        const auto out = sox.readAllProcessOutput();
        sox.waitForProcessToFinish (10000);
        return out;
    }
}

TEST (Exports, ADragOutHandsAHardLinkedFloatWav)
{
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (exporterPackage(), true), "");
    ASSERT_TRUE (exportReady (p, 0));

    juce::String error;
    const auto path = p.screenDragOut (0, "tone", "My take", error);
    ASSERT_EQ (error, "");
    const juce::File file (path);
    ASSERT_TRUE (file.existsAsFile()) << path;
    EXPECT_TRUE (file.hasFileExtension ("wav"));
    // The word struct is needed because the function stat has the same name and hides the type.
    struct stat st {};
    ASSERT_EQ (::stat (path.toRawUTF8(), &st), 0);
    EXPECT_GE ((int) st.st_nlink, 2);  // a second name of the kept export, not a copy

    const auto info = soxInfo (file);
    EXPECT_TRUE (info.contains ("32-bit Floating Point PCM")) << info;
    EXPECT_TRUE (info.contains ("Channels       : 2") || info.contains ("Channels       : 1")) << info;
}

TEST (Exports, DragOutRefusalsFollowTheSlot)
{
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    juce::String error;
    // A plugin without the export capability reports void, and its refusal differs from that for a
    // slot number that does not exist.
    EXPECT_TRUE (p.exportsState (0).isVoid());
    EXPECT_EQ (p.screenDragOut (0, "tone", "x", error), "");
    EXPECT_EQ (error, "this plugin hands out no audio");
    EXPECT_EQ (p.screenDragOut (3, "tone", "x", error), "");
    EXPECT_EQ (error, "no such slot");

    ASSERT_EQ (p.loadPackageBytes (exporterPackage(), true), "");
    ASSERT_TRUE (exportReady (p, 0));
    ContainerProbe::setRackBypass (p, 0, true);
    // A tick follows each change of the bypass flag, before the drag is tried. After switching
    // back on, the drag works without a new wait for the export.
    p.timerCallback();
    EXPECT_EQ (p.screenDragOut (0, "tone", "x", error), "");
    EXPECT_EQ (error, "this plugin is switched off: switch it on to drag its sound out");
    ContainerProbe::setRackBypass (p, 0, false);
    p.timerCallback();
    EXPECT_NE (p.screenDragOut (0, "tone", "x", error), "") << error;
}
