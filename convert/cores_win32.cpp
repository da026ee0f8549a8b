// SPDX-License-Identifier: GPL-3.0-or-later
#include "cores.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>
#include <windows.h>

namespace parvelin {

// Counts the bits set in the process's affinity mask, else asks the C++ library.
unsigned usableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // The call can succeed with a mask of 0, when the process's threads span several processor
    // groups.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
    }
    return std::max(std::thread::hardware_concurrency(), 1U);
}

} // namespace parvelin
