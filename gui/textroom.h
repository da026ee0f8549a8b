// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "memoryfit.h"

#include <cstdint>

namespace parvelin {

// Throws NotEnoughMemory unless the work on a text of textBytes fits in what this process may
// still take. Checked before the work starts: past a control group's limit the kernel kills the
// process instead of failing an allocation, and the other pane's text would go with it.
void requireRoomForText(TextWork work, std::uint64_t textBytes);

// The most bytes of a file that a load may read, by the room this process has now.
std::uint64_t roomForFileBytes();

} // namespace parvelin
