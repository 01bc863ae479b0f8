#include "ContainerTestKit.h"

using namespace ContainerTestKit;

namespace
{
    const float cutoffDefault = std::pow ((2000.0f - 20.0f) / 19980.0f, 0.3f);

    /** The host moves the cutoff to 0.3, then a load resets the parameters: its values wait for the timer. */
    void moveThenLoadWithReset (ContainerProcessor& p)
    {
        hostParam (p, 0, 1).setValueNotifyingHost (0.3f);
        ASSERT_EQ (p.loadPackageBytes (effectVariant ("other.plugin"), true), "");
    }
}

TEST (ContainerTimer, ValuesArePublishedOnTheFirstTickAfterTheBlock)
{
    // The example loaded at construction has its values before any tick: no host listens yet.
    ContainerProcessor p (false, false);
    EXPECT_FLOAT_EQ (hostValue (p, 0, 1), cutoffDefault);
    EXPECT_FALSE (ContainerProbe::touched (p, 0, 1));
    EXPECT_FALSE (ContainerProbe::resetOwed (p, 0));

    moveThenLoadWithReset (p);
    p.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (p, 0, 1), 0.3f);  // not yet installed
    runOneBlock (p);
    p.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (p, 0, 1), cutoffDefault);
    EXPECT_FLOAT_EQ (hostValue (p, 0, 3), 24.0f / 36.0f);
    EXPECT_FALSE (ContainerProbe::touched (p, 0, 1));  // the container's own writes mark nothing
    EXPECT_FALSE (ContainerProbe::resetOwed (p, 0));

    // A parameter the host moves between the load and the tick keeps the host's value.
    finishFades (p);
    ASSERT_EQ (p.loadPackageBytes (effectVariant ("other.plugin"), true), "");
    hostParam (p, 0, 3).setValueNotifyingHost (0.1f);
    hostParam (p, 0, 9).setValueNotifyingHost (0.7f);
    runOneBlock (p);
    p.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (p, 0, 3), 0.1f);
    EXPECT_FLOAT_EQ (hostValue (p, 0, 1), cutoffDefault);
    EXPECT_FLOAT_EQ (hostValue (p, 0, 9), 0.7f);  // moved: left alone even past the parameter count
    hostParam (p, 0, 8).setValueNotifyingHost (0.4f);
    finishFades (p);
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    runOneBlock (p);
    p.timerCallback();
    EXPECT_EQ (hostValue (p, 0, 8), 0.0f);  // a reset clears the moved flags: past the count gets 0
}

TEST (ContainerTimer, WithoutAudioValuesAppearAfterEightTicks)
{
    ContainerProcessor p (false, false);
    moveThenLoadWithReset (p);
    for (int tick = 1; tick <= 8; ++tick)
    {
        p.timerCallback();
        EXPECT_FLOAT_EQ (hostValue (p, 0, 1), tick < 8 ? 0.3f : cutoffDefault) << tick;
    }

    // Blocks in between restart the count.
    ContainerProcessor q (false, false);
    moveThenLoadWithReset (q);
    for (int tick = 0; tick < 5; ++tick)
        q.timerCallback();
    ContainerProbe::countBlock (q);  // a block that did not take the runtime yet
    for (int tick = 0; tick < 8; ++tick)  // the first tick sees the block; seven idle ones follow
        q.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (q, 0, 1), 0.3f);
    q.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (q, 0, 1), cutoffDefault);

    // An emptied slot publishes nothing.
    hostParam (q, 0, 1).setValueNotifyingHost (0.3f);
    ContainerProbe::setTouched (q, 0, 1, false);
    q.emptySlotRuntime (0);
    for (int tick = 0; tick < 20; ++tick)
        q.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (q, 0, 1), 0.3f);
}

TEST (ContainerTimer, RetiredRuntimesAreDeletedOnTheMessageThread)
{
    ContainerProcessor p (false, false);
    std::vector<ContainerProcessor::SlotRuntime*> made;
    int queued = 0;
    for (int i = 0; i < 40; ++i)
    {
        made.push_back (new ContainerProcessor::SlotRuntime());
        if (p.retireRuntime (made.back()))
            ++queued;
    }
    EXPECT_EQ (queued, 31);  // JUCE's fifo of 32 places keeps one place free
    EXPECT_FALSE (p.retireRuntime (nullptr));
    p.timerCallback();
    for (size_t i = 31; i < made.size(); ++i)
        EXPECT_TRUE (p.retireRuntime (made[i]));  // room again; the caller kept these
    p.timerCallback();

    // Loads while audio runs: each replaced runtime goes through the queue; nothing leaks.
    for (int i = 0; i < 40; ++i)
    {
        ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), false), "");
        runOneBlock (p);
        if (i % 10 == 9)
            p.timerCallback();
    }
}

TEST (ContainerTimer, FullRetireQueueDelaysTheNextInstall)
{
    ContainerProcessor p (false, false);
    runOneBlock (p);
    auto* running = ContainerProbe::activeRuntime (p, 0);
    std::vector<std::unique_ptr<ContainerProcessor::SlotRuntime>> fillers;
    for (int i = 0; i < 31; ++i)
    {
        fillers.push_back (std::make_unique<ContainerProcessor::SlotRuntime>());
        ASSERT_TRUE (p.retireRuntime (fillers.back().release()));
    }
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), false), "");
    runOneBlock (p);
    EXPECT_EQ (ContainerProbe::activeRuntime (p, 0), running);  // no room to retire the old one: it keeps running
    p.timerCallback();
    runOneBlock (p);
    EXPECT_NE (ContainerProbe::activeRuntime (p, 0), running);
}

TEST (ContainerTimer, ExportsMoveAlongWithoutAudio)
{
    Package package;
    package.moduleBytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("export_tone.wasm"));
    const auto manifest = juce::JSON::parse (
        R"({"spec": 0, "id": "test.exporter", "name": "Exporter", "type": "effect", "params": [{"id": 0, "name": "X"}],)"
        R"( "capabilities": {"export": {"audio": {"slots": [{"id": "tone", "name": "Tone"}], "seconds": 10}}}})");
    juce::String error;
    const auto bytes = PackageWriter::writePackage (package, manifest, true, error);
    ASSERT_FALSE (bytes.isEmpty()) << error;

    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (bytes, true), "");
    auto& capture = ContainerProbe::exportCapture (p, 0);
    const auto ready = [&] {
        const auto slots = capture.describe();
        return slots.size() == 1 && (bool) slots[0].getProperty ("ready", false);
    };
    const auto end = juce::Time::getMillisecondCounter() + 8000;
    while (! ready() && juce::Time::getMillisecondCounter() < end)
    {
        p.timerCallback();
        juce::Thread::sleep (33);
    }
    ASSERT_TRUE (ready());
    EXPECT_GT (ContainerProbe::dragOutCounter (p), 0);
    EXPECT_EQ (capture.describe()[0].getProperty ("name", {}).toString(), "Tone");

    // Switched off: held, nothing can be dragged out.
    ContainerProbe::setSwitchedOff (p, 0, true);
    p.timerCallback();
    capture.dragOut ("tone", "take", error);
    EXPECT_EQ (error, "this plugin is switched off: switch it on to drag its sound out");

    // An empty slot follows no exports.
    p.emptySlotRuntime (0);
    ContainerProbe::setPackage (p, 0, nullptr);
    p.timerCallback();
    EXPECT_EQ (capture.describe().size(), 0);
}
