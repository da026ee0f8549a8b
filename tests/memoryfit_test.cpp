// SPDX-License-Identifier: GPL-3.0-or-later
#include "memoryfit.h"
#include "rownames.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace parvelin {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct FitCase {
    std::string what;
    std::uint64_t needed;
    std::array<std::optional<std::uint64_t>, 3> room; // control group, address space, system
    bool fits;
};

void PrintTo(const FitCase& row, std::ostream* os) {
    *os << row.what;
}

class MemoryFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(MemoryFit, FitsOnlyUnderEveryKnownLimit) {
    const FitCase& row = GetParam();
    EXPECT_EQ(fitsInMemory(row.needed, row.room), row.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MemoryFit,
    ::testing::Values(
        FitCase{"no limit known", kMax, {}, true},
        FitCase{"exactly what is left", 2 * kGiB, {2 * kGiB, std::nullopt, std::nullopt}, true},
        FitCase{"one byte more than the group leaves",
                2 * kGiB + 1,
                {2 * kGiB, std::nullopt, std::nullopt},
                false},
        FitCase{"the address space alone too small",
                2 * kGiB,
                {std::nullopt, kGiB, std::nullopt},
                false},
        FitCase{"the system alone too small", 2 * kGiB, {std::nullopt, std::nullopt, kGiB}, false},
        FitCase{"the smallest of three decides", 3 * kGiB, {8 * kGiB, 4 * kGiB, 2 * kGiB}, false},
        FitCase{"nothing left anywhere", 1, {0, 0, 0}, false},
        FitCase{"under all three", kGiB, {8 * kGiB, 4 * kGiB, 2 * kGiB}, true}),
    NameByWhat{});

TEST(MemoryNeeded, GrowsWithTheTextByTheMeasuredFactorsAndNeverWrapsAround) {
    EXPECT_EQ(memoryNeeded(TextWork::Load, 0), kWorkHeadroom);
    EXPECT_EQ(memoryNeeded(TextWork::Load, kGiB), kLoadBytesPerByte * kGiB + kWorkHeadroom);
    EXPECT_EQ(memoryNeeded(TextWork::Convert, kGiB), kConvertBytesPerByte * kGiB + kWorkHeadroom);
    // A conversion holds the source and both targets: never cheaper than a load.
    EXPECT_GT(memoryNeeded(TextWork::Convert, kGiB), memoryNeeded(TextWork::Load, kGiB));
    // Sizes near the top of 64 bits (a sparse file, a device's claimed length) must not wrap
    // to a small need.
    for (const std::uint64_t huge : {kMax / kLoadBytesPerByte + 1, kMax - 1, kMax}) {
        EXPECT_EQ(memoryNeeded(TextWork::Load, huge), kMax);
        EXPECT_EQ(memoryNeeded(TextWork::Convert, huge), kMax);
    }
}

TEST(LoadedBytesAtMost, CountsEveryLineBreakOfAFileAsBecomingTwoBytes) {
    // A file of nothing but LFs: each becomes CR LF in the pane.
    EXPECT_EQ(loadedBytesAtMost(0), 0U);
    EXPECT_EQ(loadedBytesAtMost(1), 2U);
    EXPECT_EQ(loadedBytesAtMost(kGiB), 2 * kGiB);
    EXPECT_EQ(loadedBytesAtMost(kMax / 2), kMax - 1);
    for (const std::uint64_t huge : {kMax / 2 + 1, kMax}) {
        EXPECT_EQ(loadedBytesAtMost(huge), kMax);
    }
}

// The bound a read keeps to is the largest file whose load the check before it would let
// through: one byte more would not fit.
TEST(LargestFileThatFits, IsTheLargestLoadTheCheckAllows) {
    using Room = std::array<std::optional<std::uint64_t>, 3>;
    const Room rooms[] = {{kGiB, std::nullopt, std::nullopt},
                          {8 * kGiB, 4 * kGiB, 2 * kGiB + 5},
                          {std::nullopt, kWorkHeadroom + 6, std::nullopt},
                          {std::nullopt, std::nullopt, kMax - 1}};
    for (const Room& room : rooms) {
        const std::uint64_t most = largestFileThatFits(room);
        SCOPED_TRACE(most);
        EXPECT_TRUE(fitsInMemory(memoryNeeded(TextWork::Load, loadedBytesAtMost(most)), room));
        EXPECT_FALSE(fitsInMemory(memoryNeeded(TextWork::Load, loadedBytesAtMost(most + 1)), room));
    }
    EXPECT_EQ(largestFileThatFits(Room{}), kMax) << "no limit known";
    EXPECT_EQ(largestFileThatFits(Room{kWorkHeadroom - 1, std::nullopt, std::nullopt}), 0U);
}

} // namespace
} // namespace parvelin
