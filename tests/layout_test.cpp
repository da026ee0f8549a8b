// SPDX-License-Identifier: GPL-3.0-or-later
#include "layout.h"

#include <gtest/gtest.h>
#include <ostream>

namespace parvelin {

// Checks layoutFor, which turns a window's width and height into nine control rectangles, first at
// the design size of 480 by 343 and then at sizes around and far from it. Each comparison builds
// the expected Rect and relies on its equality operator. PrintTo stands in Rect's own namespace so
// that GoogleTest finds it by argument-dependent lookup and prints the four numbers when a
// comparison fails.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}

} // namespace parvelin

namespace {

using parvelin::layoutFor;
using parvelin::Rect;
using parvelin::WindowLayout;

TEST(Layout, DesignSizeGivesTheStoredPlaces) {
    const WindowLayout layout = layoutFor(480, 343);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(layout.buLoadEncry, (Rect{364, 8, 91, 25}));
    EXPECT_EQ(layout.mePlain, (Rect{8, 111, 207, 223}));
    EXPECT_EQ(layout.meEncry, (Rect{264, 111, 207, 223}));
    EXPECT_EQ(layout.buSavePlain, (Rect{15, 40, 97, 25}));
    EXPECT_EQ(layout.buLoadPlain, (Rect{15, 8, 97, 25}));
    EXPECT_EQ(layout.buSaveEncry, (Rect{364, 40, 91, 25}));
    EXPECT_EQ(layout.buEncrypt, (Rect{121, 8, 67, 25}));
    EXPECT_EQ(layout.buQuit, (Rect{215, 40, 51, 25}));
    EXPECT_EQ(layout.buDecrypt, (Rect{292, 8, 64, 25}));
}

TEST(Layout, FollowsTheAnchorsAtEverySize) {
    // Half the width beyond 480, rounded down, moves buQuit and meEncry and widens mePlain;
    // meEncry takes the odd pixel. At 1921 the extra is 1441, so buQuit goes to 215 + 720 = 935
    // and meEncry widens to 207 + 721 = 928.
    struct Row {
        int width;
        int height;
        int quitLeft;
        Rect mePlain;
        Rect meEncry;
        // Takes the whole extra width, and goes negative in a narrow window: 364 + (20 - 480) =
        // -96. Pane sizes stop at 0 instead.
        int rightButtonsLeft;
    };
    const Row table[] = {
        {480, 340, 215, {8, 111, 207, 220}, {264, 111, 207, 220}, 364},
        {481, 343, 215, {8, 111, 207, 223}, {264, 111, 208, 223}, 365},
        {482, 343, 216, {8, 111, 208, 223}, {265, 111, 208, 223}, 366},
        {1921, 1080, 935, {8, 111, 927, 960}, {984, 111, 928, 960}, 1805},
        {3840, 2160, 1895, {8, 111, 1887, 2040}, {1944, 111, 1887, 2040}, 3724},
        {20, 50, -15, {8, 111, 0, 0}, {34, 111, 0, 0}, -96},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << row.width << " x " << row.height);
        const WindowLayout layout = layoutFor(row.width, row.height);
        EXPECT_EQ(layout.buQuit, (Rect{row.quitLeft, 40, 51, 25}));
        EXPECT_EQ(layout.mePlain, row.mePlain);
        EXPECT_EQ(layout.meEncry, row.meEncry);
        EXPECT_EQ(layout.buLoadEncry, (Rect{row.rightButtonsLeft, 8, 91, 25}));
        EXPECT_EQ(layout.buSaveEncry, (Rect{row.rightButtonsLeft, 40, 91, 25}));
        // buDecrypt keeps its design distance from the right buttons, 364 - 292 = 72.
        EXPECT_EQ(layout.buDecrypt, (Rect{row.rightButtonsLeft - 72, 8, 64, 25}));
        // The left buttons never move.
        EXPECT_EQ(layout.buLoadPlain, (Rect{15, 8, 97, 25}));
        EXPECT_EQ(layout.buSavePlain, (Rect{15, 40, 97, 25}));
        EXPECT_EQ(layout.buEncrypt, (Rect{121, 8, 67, 25}));
    }
}

} // namespace
