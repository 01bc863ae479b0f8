/*
 * Checks the window-frame arithmetic and the setting that picks the title bar, without opening a
 * window. Border widths and hit tests are plain calculations on rectangles and a scale. The
 * setting is read from a real settings.json in the app-data folder, so that test writes the file
 * for each case and removes it at the end.
 */
#include "Standalone/CustomTitleBar.h"
#include "Foundation/Account.h"

#include <gtest/gtest.h>

using Hit = CustomTitleBar::Hit;

TEST (CustomTitleBar, ResizeBordersGrowWithTheScale)
{
    EXPECT_EQ (CustomTitleBar::borderWidth (1.0), 6);
    EXPECT_EQ (CustomTitleBar::borderWidth (1.25), 8) << "7.5 rounds to even";
    EXPECT_EQ (CustomTitleBar::borderWidth (1.5), 9);
    // Half of 6 would be 3; the expected 4 shows that the border stops shrinking there.
    EXPECT_EQ (CustomTitleBar::borderWidth (0.5), 4);
}

TEST (CustomTitleBar, HitTestFindsBordersThenCaptionsThenClient)
{
    const juce::Rectangle<int> window (100, 100, 800, 600);
    // Caption areas are relative to the window and unscaled, while the points are screen pixels.
    // At scale 1.5 the width 200 becomes 300, so the caption ends at x = 100 + 300 = 400: 398 is
    // inside, 402 is not.
    const std::vector<juce::Rectangle<int>> areas { { 0, 0, 200, 32 } };
    struct Case { juce::Point<int> point; double scale; bool maximised, full; Hit hit; };
    // The right border is 6 wide at scale 1, so it begins at 900 - 6 = 894, and 893 already
    // belongs to the client.
    const Case cases[] = {
        { { 101, 101 }, 1.0, false, false, Hit::topLeft },
        { { 899, 101 }, 1.0, false, false, Hit::topRight },
        { { 101, 699 }, 1.0, false, false, Hit::bottomLeft },
        { { 899, 699 }, 1.0, false, false, Hit::bottomRight },
        { { 103, 400 }, 1.0, false, false, Hit::left },
        { { 894, 400 }, 1.0, false, false, Hit::right },
        { { 893, 400 }, 1.0, false, false, Hit::client },
        { { 400, 105 }, 1.0, false, false, Hit::top },
        { { 400, 695 }, 1.0, false, false, Hit::bottom },
        { { 150, 120 }, 1.0, false, false, Hit::caption },
        { { 101, 101 }, 1.0, true, false, Hit::caption },      // maximised: no borders
        { { 101, 101 }, 1.0, false, true, Hit::caption },      // covers its monitor: no borders
        { { 398, 146 }, 1.5, false, false, Hit::caption },     // 300 x 48 screen pixels at 150 %
        { { 402, 146 }, 1.5, false, false, Hit::client },
        { { 350, 150 }, 1.5, false, false, Hit::client },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CustomTitleBar::hitTest (window, c.point, c.scale, c.maximised, c.full, areas), c.hit)
            << c.point.x << "," << c.point.y << " at " << c.scale;
}

TEST (CustomTitleBar, OnlyOnOrTrueChooseTheCustomTitleBar)
{
    const auto file = appDataFolder().getChildFile ("settings.json");
    file.deleteFile();
    EXPECT_TRUE (CustomTitleBar::useNativeTitleBar()) << "no settings file";
    ASSERT_TRUE (appDataFolder().createDirectory());
    struct Case { const char* json; bool native; };
    // Just the strings count: a JSON true without quotes keeps the native title bar, as does a
    // file that does not parse.
    const Case cases[] = {
        { "{\"customTitleBar\":\"on\"}", false },
        { "{\"customTitleBar\":\"true\"}", false },
        { "{\"customTitleBar\":\"yes\"}", true },
        { "{\"customTitleBar\":true}", true },
        { "{}", true },
        { "not json", true },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (file.replaceWithText (c.json));
        EXPECT_EQ (CustomTitleBar::useNativeTitleBar(), c.native) << c.json;
    }
    file.deleteFile();
    EXPECT_FALSE (CustomTitleBar::install (nullptr)) << "the window is never taken over here";
}
