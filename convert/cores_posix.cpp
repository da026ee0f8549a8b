// SPDX-License-Identifier: GPL-3.0-or-later
#include "cores.h"

#include <algorithm>
#include <thread>
#ifdef __linux__
#include <sched.h>
#endif

namespace parvelin {

// Takes the count from the affinity mask where Linux gives one, else from the C++ library.
unsigned usableProcessors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    }
#endif
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(std::thread::hardware_concurrency(), 1U);
}

} // namespace parvelin
