/*
 * Takes snapshots of a slot and checks where the plug-in's stored bytes come from. With a storing
 * plug-in they are read while another thread processes blocks, and a block counter in the state
 * shows when. Without storage, the bytes already kept for the slot are returned.
 */
#include "ContainerTestKit.h"

#include <thread>

using namespace ContainerTestKit;

TEST (SlotSnapshot, StorageIsReadFromTheAudioThreadWhileItRuns)
{
    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.keeper", 64, false), true), "");
    runOneBlock (p);
    hostParam (p, 0, 0).setValueNotifyingHost (0.5f);

    std::atomic<bool> stop { false };
    // Starts at 1 for the block already run above, so that it keeps step with the plug-in's own
    // count.
    std::atomic<int> blocks { 1 };
    std::thread audio ([&] {
        while (! stop.load())
        {
            runOneBlock (p);
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    TestSupport::pumpUntil ([&] { return blocks.load() >= 3; });
    const int before = blocks.load();
    const auto snapshot = p.snapshotSlot (0);
    const int after = blocks.load();
    // The thread is stopped and joined before the first ASSERT, which may leave the function:
    // destroying a thread that is still joinable ends the process.
    stop.store (true);
    audio.join();

    ASSERT_TRUE (snapshot.valid);
    EXPECT_EQ (ContainerProbe::stateCaptureGiveUps (p), 0);
    ASSERT_EQ (snapshot.data.engineBytes.getSize(), sizeof (KeeperState));
    KeeperState state;
    std::memcpy (&state, snapshot.data.engineBytes.getData(), sizeof state);
    EXPECT_GE (state.blocks, before);
    EXPECT_LE (state.blocks, after);
    EXPECT_TRUE (snapshot.data.stateRestored);
    EXPECT_EQ (snapshot.package->id, "test.keeper");
    EXPECT_EQ (snapshot.slotNumber, ContainerProbe::slotNumber (p, 0));
    EXPECT_FLOAT_EQ (snapshot.values[0], 0.5f);
}

TEST (SlotSnapshot, APlugInWithoutStorageKeepsItsDataAndOtherIndicesAreInvalid)
{
    ContainerProcessor p (false, false);
    {
        // The kept data is guarded by this lock, which is released before snapshotSlot is called.
        const juce::ScopedLock sl (ContainerProbe::dataLock (p));
        ContainerProbe::kept (p, 0).engineBytes.replaceAll ("abc", 3);
    }
    const auto snapshot = p.snapshotSlot (0);
    ASSERT_TRUE (snapshot.valid);
    EXPECT_EQ (snapshot.data.engineBytes, juce::MemoryBlock ("abc", 3));
    EXPECT_FALSE (p.snapshotSlot (4).valid);
    EXPECT_FALSE (p.snapshotSlot (-1).valid);
}
