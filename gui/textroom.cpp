// SPDX-License-Identifier: GPL-3.0-or-later
#include "textroom.h"

#include "memorylimit.h"
#include "messages.h"

#include <array>
#include <optional>

namespace parvelin {

void requireRoomForText(const TextWork work, const std::uint64_t textBytes) {
    const MemoryRoom room = memoryRoom();
    const std::array<std::optional<std::uint64_t>, 3> limits{room.controlGroup, room.addressSpace,
                                                             room.system};
    if (!fitsInMemory(memoryNeeded(work, textBytes), limits)) {
        throw NotEnoughMemory();
    }
}

} // namespace parvelin
