// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>

namespace parvelin {

// What this process may still take before a limit stops it, for each limit the system sets;
// nothing for a limit that is not set or cannot be read.
struct MemoryRoom {
    // The memory limit of its control group and of every group above, less what each uses
    // apart from page cache the kernel can drop (Linux: cgroup v2 memory.max less
    // memory.current less memory.stat's active_file and inactive_file, or cgroup v1
    // memory.limit_in_bytes less memory.usage_in_bytes less total_active_file and
    // total_inactive_file). Going past it gets the process killed, not refused.
    std::optional<std::uint64_t> controlGroup;
    // Its address-space limit less what it has mapped (RLIMIT_AS; on Windows the free part of
    // its virtual address space).
    std::optional<std::uint64_t> addressSpace;
    // The memory the system has available for new use, free swap included: past both the
    // kernel kills (Linux: MemAvailable plus SwapFree).
    std::optional<std::uint64_t> system;
};

MemoryRoom memoryRoom();

} // namespace parvelin
