/*
 * Checks how a press or key that reached a window is used as proof that the user asked for
 * something inside a given frame. Each test feeds presses and keys with made-up times into
 * InputProofs and then asks one of its take functions, which succeeds only for the same window. A
 * successful take uses the proof up, so the order of the calls is part of each check. The state
 * belongs to InputProofs and not to an object, so the fixture resets it before each test.
 */
#include "Editor/InputProofs.h"

#include <gtest/gtest.h>
#include <limits>

namespace
{
// Only the addresses matter: two different ones stand for two windows.
char windowA, windowB;
const void* const a = &windowA;
const void* const b = &windowB;
// Reaches from 100 to 400 across and from 80 to 280 down, so a press at x 150 is inside and one at
// 50 or 20 is to the left of it.
const juce::Rectangle<float> frame (100, 80, 300, 200);

struct Proofs : ::testing::Test
{
    void SetUp() override { InputProofs::reset(); }
    void click (const void* w, float x, float y, double t)
    {
        InputProofs::press (w, { x, y }, true, t);
        InputProofs::press (w, { x, y }, false, t + 80);
    }
};
}

TEST_F (Proofs, APressInsideTheFrameProvesOnePickAndNothingElseDoes)
{
    EXPECT_FALSE (InputProofs::takePressInside (a, frame, 1000)) << "no input yet";
    click (a, 150, 100, 1000);
    EXPECT_FALSE (InputProofs::takePressInside (b, frame, 1100)) << "another window's press";
    EXPECT_TRUE (InputProofs::takePressInside (a, frame, 1100));
    EXPECT_FALSE (InputProofs::takePressInside (a, frame, 1150)) << "used once";

    click (a, 50, 100, 2000);
    EXPECT_FALSE (InputProofs::takePressInside (a, frame, 2100)) << "a press beside the frame";
    click (a, 150, 100, 3000);
    // The age counts from the press at 3000. From the release at 3080 it would still be within
    // proofMs.
    EXPECT_FALSE (InputProofs::takePressInside (a, frame, 3000 + InputProofs::proofMs + 1)) << "too long ago";
    click (a, 150, 100, 6000);
    InputProofs::key (a, false, 6100);
    EXPECT_FALSE (InputProofs::takePressInside (a, frame, 6200)) << "a key came after the press";
}

TEST_F (Proofs, ASaveTakesAClickOnTheScreenOrEnterTypedIntoIt)
{
    const struct
    {
        const char* what;
        bool enter;
        float pressX;
        bool proves;
    } cases[] = {
        { "Enter after a click inside", true, 150, true },
        { "another key after a click inside", false, 150, false },
        { "Enter after a click outside", true, 20, false },
    };
    double t = 1000;
    for (const auto& c : cases)
    {
        click (a, c.pressX, 100, t);
        InputProofs::key (a, c.enter, t + 200);
        EXPECT_EQ (InputProofs::takeClickOrEnter (a, frame, t + 300), c.proves) << c.what;
        // Moves each case well past the input of the one before.
        t += 5000;
    }
    click (a, 150, 100, t);
    EXPECT_TRUE (InputProofs::takeClickOrEnter (a, frame, t + 100));
    EXPECT_FALSE (InputProofs::takeClickOrEnter (a, frame, t + 120)) << "used once";
}

TEST_F (Proofs, EditInputTakesAnyKeyWhileTheLastPressWasInside)
{
    click (a, 150, 100, 1000);
    InputProofs::key (a, false, 1200);
    EXPECT_TRUE (InputProofs::takeEditInput (a, frame, 1300));
    EXPECT_FALSE (InputProofs::takeEditInput (a, frame, 1310));
    InputProofs::key (a, false, 1400);
    EXPECT_TRUE (InputProofs::takeEditInput (a, frame, 1450)) << "each key proves once";
    EXPECT_FALSE (InputProofs::takeEditInput (b, frame, 1460));
}

TEST_F (Proofs, TheFrameArgumentsMustBeFiniteWithASize)
{
    using Args = juce::Array<juce::var>;
    // The second argument is the index where the frame starts, so the 1 and 0 before it are
    // skipped.
    EXPECT_EQ (InputProofs::frameOf (Args { 1, 0, 10, 20, 30, 40 }, 2), juce::Rectangle<float> (10, 20, 30, 40));
    EXPECT_TRUE (InputProofs::frameOf (Args { 10, 20, 0, 40 }, 0).isEmpty());
    EXPECT_TRUE (InputProofs::frameOf (Args { 10, 20, 30 }, 0).isEmpty());
    EXPECT_TRUE (InputProofs::frameOf (Args { 10, "20", 30, 40 }, 0).isEmpty());
    EXPECT_TRUE (InputProofs::frameOf (Args { 10, 20, std::numeric_limits<double>::quiet_NaN(), 40 }, 0).isEmpty());
    EXPECT_TRUE (InputProofs::frameOf (Args { 10, 20, 1.0e6, 40 }, 0).isEmpty());
}
