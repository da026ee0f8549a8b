// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>

namespace parvelin {

// What this process may still take before a limit stops it, for each limit the system sets;
// nothing for a limit that is not set or cannot be read.
struct MemoryRoom {
    // The memory limit of its control group and of every group above, less what each uses
    // (Linux: cgroup v2 memory.max less memory.current, or cgroup v1 memory.limit_in_bytes less
    // memory.usage_in_bytes). Going past it gets the process killed, not refused.
    std::optional<std::uint64_t> controlGroup;
    // Its address-space limit less what it has mapped (RLIMIT_AS; on Windows the free part of
    // its virtual address space).
    std::optional<std::uint64_t> addressSpace;
    // The memory the system has available for new use without swapping.
    std::optional<std::uint64_t> system;
};

MemoryRoom memoryRoom();

} // namespace parvelin
