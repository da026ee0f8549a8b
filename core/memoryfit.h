// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace parvelin {

// The window's two kinds of work on a whole text, which differ in what they hold at once.
enum class TextWork {
    Load,    // a file into a pane: the new document beside the old one
    Convert, // one pane into the other: the source, the old target and the new target
};

// Peak bytes of memory per byte of the text the work makes or starts from (for a load the most
// the pane can hold, loadedBytesAtMost; the source pane's length for a conversion). From 16 MiB up,
// BM_LoadFile grows by at most 2.33 bytes per byte it loads and BM_EncryptPane by 2.29 per byte
// both panes then hold, 4.58 per source byte; both count the old text of the same size that the new
// one replaces. Rounded up, so that lines shorter than the benchmarks' still fit.
inline constexpr std::uint64_t kLoadBytesPerByte = 3;
inline constexpr std::uint64_t kConvertBytesPerByte = 5;
// The window's own allocations on the way, which weigh more than the text's in a small one.
inline constexpr std::uint64_t kWorkHeadroom = std::uint64_t{64} << 20;

// The most a pane can hold after loading a file of fileBytes: every lone LF becomes CR LF, so a
// file of LFs doubles. The largest number where that would not fit in 64 bits.
std::uint64_t loadedBytesAtMost(std::uint64_t fileBytes);

// What the work takes at its peak; the largest number where that would not fit in 64 bits.
std::uint64_t memoryNeeded(TextWork work, std::uint64_t textBytes);

// Whether `needed` bytes fit under every limit: `room` holds what each limit leaves, nothing for
// a limit that is not set or not known. With no limit known it fits.
bool fitsInMemory(std::uint64_t needed, std::span<const std::optional<std::uint64_t>> room);

// The most bytes of a file whose load fits under every limit in room: the bound a read keeps to
// as it goes, for a file that says it is shorter than it is (those of /proc say 0). The largest
// number where no limit is known.
std::uint64_t largestFileThatFits(std::span<const std::optional<std::uint64_t>> room);

} // namespace parvelin
