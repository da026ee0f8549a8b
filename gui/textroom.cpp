// SPDX-License-Identifier: GPL-3.0-or-later
#include "textroom.h"

#include "memorylimit.h"
#include "messages.h"

#include <array>
#include <optional>

namespace parvelin {

namespace {

// Asks memoryRoom() anew for each check, either to refuse work that would not fit or to cap a
// load's bytes.
std::array<std::optional<std::uint64_t>, 3> limitsNow() {
    const MemoryRoom room = memoryRoom();
    return {room.controlGroup, room.addressSpace, room.system};
}

} // namespace

void requireRoomForText(const TextWork work, const std::uint64_t textBytes) {
    if (!fitsInMemory(memoryNeeded(work, textBytes), limitsNow())) {
        throw NotEnoughMemory();
    }
}

// The limits are fetched again here, so they can differ from those an earlier requireRoomForText
// used.
std::uint64_t roomForFileBytes() {
    return largestFileThatFits(limitsNow());
}

} // namespace parvelin
