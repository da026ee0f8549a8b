// SPDX-License-Identifier: GPL-3.0-or-later
#include "geometry.h"

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string_view>
#include <vector>

namespace parvelin {

// Printed by the layout tests' PrintTo.
void PrintTo(const Rect& r, std::ostream* os);

namespace {

// Used as positions and as sizes. A left edge of kMax plus a width of 480 does not fit an int, so
// these rows need edge arithmetic that cannot overflow.
constexpr int kMax = std::numeric_limits<int>::max();
constexpr int kMin = std::numeric_limits<int>::min();

// The primary screen less a task bar at its bottom, and a second screen left of it.
constexpr Rect kPrimary{0, 0, 1920, 1040};
// Its right edge, -1280 + 1280 = 0, touches the primary screen. It is 16 pixels shorter, so a
// window 340 high can start no lower than 1024 - 340 = 684 here, against 700 on the primary.
constexpr Rect kLeftScreen{-1280, 0, 1280, 1024};
constexpr Rect kAbove{0, -1080, 1920, 1080};

struct Case {
    std::string_view name;
    Rect stored;
    // May be empty: with no screen to move to, the window only grows to the minimum size and keeps
    // its position.
    std::vector<Rect> screens;
    Rect expected;
};

// Sizes first grow to at least 100 by 50. A window then stays if at least half its area is
// visible: at x = 1680, 240 of 480 columns show and it stays; at 1681 only 239 do, and it moves to
// 1920 - 480 = 1440. A moved window is also cut to the size of the screen, while one that stays
// may be larger than it.
TEST(ReachableGeometry, EveryStoredWindowCanBeSeen) {
    const std::vector<Rect> one{kPrimary};
    const std::vector<Rect> two{kPrimary, kLeftScreen};
    // The mirrored row tells counting once from counting twice: 220 of 480 columns show, which is
    // under half, but 440 if each screen counted, and then the window would stay at 1700.
    const Case cases[] = {
        {"first run", {10, 10, 480, 340}, one, {10, 10, 480, 340}},
        {"zero size", {10, 10, 0, 0}, one, {10, 10, 100, 50}},
        {"negative size", {10, 10, -5, -300}, one, {10, 10, 100, 50}},
        {"smallest integers as size", {10, 10, kMin, kMin}, one, {10, 10, 100, 50}},
        {"just below the minimum", {10, 10, 99, 49}, one, {10, 10, 100, 50}},
        {"the minimum itself", {10, 10, 100, 50}, one, {10, 10, 100, 50}},
        {"far off to the right", {9000, 10, 480, 340}, one, {1440, 10, 480, 340}},
        {"far off to the left", {-9000, 10, 480, 340}, one, {0, 10, 480, 340}},
        {"far off above", {10, -9000, 480, 340}, one, {10, 0, 480, 340}},
        {"far off below", {10, 9000, 480, 340}, one, {10, 700, 480, 340}},
        {"largest integers as position", {kMax, kMax, 480, 340}, one, {1440, 700, 480, 340}},
        {"smallest integers as position", {kMin, kMin, 480, 340}, one, {0, 0, 480, 340}},
        {"zero size far off", {9000, 9000, 0, 0}, one, {1820, 990, 100, 50}},
        {"partly off the right, most of it on", {1600, 10, 480, 340}, one, {1600, 10, 480, 340}},
        {"partly off the left, most of it on", {-200, 30, 640, 400}, one, {-200, 30, 640, 400}},
        {"exactly half off stays", {1680, 10, 480, 340}, one, {1680, 10, 480, 340}},
        {"just over half off moves", {1681, 10, 480, 340}, one, {1440, 10, 480, 340}},
        {"off a corner, more than half by area", {1700, 900, 480, 340}, one, {1440, 700, 480, 340}},
        {"off the bottom by the task bar only", {10, 800, 480, 340}, one, {10, 800, 480, 340}},
        {"larger than the screen and mostly off it", {10, 10, 5000, 3000}, one, {0, 0, 1920, 1040}},
        {"larger than the screen and mostly on it", {0, 0, 2000, 1100}, one, {0, 0, 2000, 1100}},
        {"on a second screen at negative x", {-1000, 100, 640, 400}, two, {-1000, 100, 640, 400}},
        {"the same once that screen is gone", {-1000, 100, 640, 400}, one, {0, 100, 640, 400}},
        {"across both screens", {-320, 100, 640, 400}, two, {-320, 100, 640, 400}},
        {"far left goes to the left screen", {-9000, 10, 480, 340}, two, {-1280, 10, 480, 340}},
        {"far right goes to the primary", {9000, 10, 480, 340}, two, {1440, 10, 480, 340}},
        {"off the bottom of the shorter screen",
         {-600, 1000, 480, 340},
         two,
         {-600, 684, 480, 340}},
        {"far above goes to the screen above",
         {10, -9000, 480, 340},
         {kPrimary, kAbove},
         {10, -1080, 480, 340}},
        // Mirrored screens show the same part: it counts once.
        {"mirrored screens, mostly off",
         {1700, 10, 480, 340},
         {kPrimary, kPrimary},
         {1440, 10, 480, 340}},
        {"no screens: only the minimum size", {9000, 9000, 0, 0}, {}, {9000, 9000, 100, 50}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure report. The check below does not stop the loop, so one run
        // shows every failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reachableGeometry(c.stored, c.screens), c.expected);
    }
}

} // namespace
} // namespace parvelin
