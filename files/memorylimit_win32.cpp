// SPDX-License-Identifier: GPL-3.0-or-later
// The limits on memory as Windows reports them.
#include "memorylimit.h"

#include <windows.h>

namespace parvelin {

MemoryRoom memoryRoom() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) {
        return {};
    }
    // A job object's memory limit is not asked for: nothing of ours runs in one.
    return {std::nullopt, status.ullAvailVirtual, status.ullAvailPhys};
}

} // namespace parvelin
