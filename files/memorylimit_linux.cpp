// SPDX-License-Identifier: GPL-3.0-or-later
// The limits on memory as Linux sets them; where /proc tells nothing, RLIMIT_AS and the free pages.
// This file reads; core/memorytext reads the numbers out of what it read.
#include "memorylimit.h"
#include "memorytext.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace parvelin {

namespace {

// Nothing only where the file cannot be opened; an empty file gives an empty string. It is read to
// its end, not by its size, because files under /proc report a size of 0.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The least that the limits of the process's group and of every group above it leave.
std::optional<std::uint64_t> roomIn(const CgroupVersion version, const char* limitFile,
                                    const char* usageFile) {
    const std::optional<std::string> groups = readText("/proc/self/cgroup");
    const std::optional<std::string> mounts = readText("/proc/self/mountinfo");
    const std::optional<std::string> group =
        groups ? cgroupOfProcess(*groups, version) : std::nullopt;
    const std::optional<CgroupMount> mount = mounts ? cgroupMount(*mounts, version) : std::nullopt;
    if (!group || !mount) {
        return std::nullopt;
    }
    std::string relative = groupUnderMount(*group, mount->root);
    std::vector<GroupTexts> levels;
    // Goes from the process's own group up to the top of the mount: "/a/b" is read first, then
    // "/a", then "", the mount point itself. The test for the top comes after the read, so the top
    // level is counted too. A file that cannot be read leaves its slot empty, and its level stays
    // in the list.
    for (;;) {
        const std::string folder = mount->point + relative + '/';
        levels.push_back({readText(folder + limitFile), readText(folder + usageFile),
                          readText(folder + "memory.stat")});
        const std::size_t slash = relative.find_last_of('/');
        if (relative.empty() || relative == "/" || slash == std::string::npos) {
            break;
        }
        relative.erase(slash);
    }
    return roomInGroups(levels, version);
}

// Both versions are asked, as a system may mount both at once. The smaller room counts where both
// give one: 300 MiB and 200 MiB make 200 MiB.
std::optional<std::uint64_t> controlGroupRoom() {
    std::optional<std::uint64_t> least = roomIn(CgroupVersion::V2, "memory.max", "memory.current");
    if (const std::optional<std::uint64_t> left =
            roomIn(CgroupVersion::V1, "memory.limit_in_bytes", "memory.usage_in_bytes")) {
        least = least ? std::min(*least, *left) : *left;
    }
    return least;
}

std::optional<std::uint64_t> addressSpaceRoom() {
    rlimit limit{};
    // The soft limit is the one the kernel enforces.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    const std::uint64_t cap = limit.rlim_cur;
    // Without the mapped size, the limit itself is all that is known.
    const std::optional<std::string> status = readText("/proc/self/status");
    const std::optional<std::uint64_t> mapped =
        status ? kilobytesField(*status, "VmSize:") : std::nullopt;
    // The subtraction is unsigned, so the mapped size is capped first: 150 mapped under a limit of
    // 100 gives 0, not a wrapped, huge number.
    return cap - std::min(mapped.value_or(0), cap);
}

std::optional<std::uint64_t> systemRoom() {
    if (const std::optional<std::string> meminfo = readText("/proc/meminfo")) {
        if (const std::optional<std::uint64_t> room = systemRoomFromMeminfo(*meminfo)) {
            return room;
        }
    }
#ifdef _SC_AVPHYS_PAGES
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure, which the casts below would turn into an enormous count.
    if (pages > 0 && pageSize > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
#endif
    return std::nullopt;
}

} // namespace

MemoryRoom memoryRoom() {
    // Filled by position: the three fields share one type, so a changed order would still compile.
    return {controlGroupRoom(), addressSpaceRoom(), systemRoom()};
}

} // namespace parvelin
