// SPDX-License-Identifier: GPL-3.0-or-later
#include "memoryfit.h"

#include <algorithm>
#include <limits>

namespace parvelin {

// Estimates the peak memory of work on a text and compares it with the limits, using unsigned
// arithmetic that stops at the largest number instead of wrapping. largestFileThatFits runs the
// load estimate backwards, so a change to one direction must be made in the other too.
std::uint64_t memoryNeeded(const TextWork work, const std::uint64_t textBytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t perByte = work == TextWork::Load ? kLoadBytesPerByte : kConvertBytesPerByte;
    if (textBytes > (kMax - kWorkHeadroom) / perByte) {
        return kMax;
    }
    return textBytes * perByte + kWorkHeadroom;
}

std::uint64_t loadedBytesAtMost(const std::uint64_t fileBytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return fileBytes > kMax / 2 ? kMax : 2 * fileBytes;
}

bool fitsInMemory(const std::uint64_t needed,
                  const std::span<const std::optional<std::uint64_t>> room) {
    return std::ranges::all_of(room, [needed](const std::optional<std::uint64_t>& left) {
        return !left || needed <= *left;
    });
}

std::uint64_t largestFileThatFits(const std::span<const std::optional<std::uint64_t>> room) {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (const std::optional<std::uint64_t>& left : room) {
        if (left) {
            least = std::min(least, *left);
        }
    }
    if (least == std::numeric_limits<std::uint64_t>::max()) {
        return least;
    }
    // Without this the subtraction below would wrap to a huge size. A limit 600 bytes above the
    // headroom gives 600 / 3 / 2 = 100.
    if (least < kWorkHeadroom) {
        return 0;
    }
    // The inverse of memoryNeeded(Load, loadedBytesAtMost(n)), rounded down.
    return (least - kWorkHeadroom) / kLoadBytesPerByte / 2;
}

} // namespace parvelin
