// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parvelin {

// Reading the texts Linux gives about memory limits: text in, numbers out, no files read.

enum class CgroupVersion { V1, V2 };

// The process's group in /proc/self/cgroup ("id:controllers:path" lines): v2's line is
// "0::path", v1's the one whose controllers name "memory".
std::optional<std::string> cgroupOfProcess(std::string_view procSelfCgroup, CgroupVersion version);

// Where the hierarchy is mounted and the root of it that the mount shows, from
// /proc/self/mountinfo ("id parent dev root mountpoint options... - type source superoptions").
struct CgroupMount {
    std::string root;
    std::string point;
};
std::optional<CgroupMount> cgroupMount(std::string_view mountinfo, CgroupVersion version);

// The group's folder under the mount point: a mount that shows only part of the tree (as in a
// container) starts at its own root, which is taken off only as whole path components.
std::string groupUnderMount(std::string_view group, std::string_view mountRoot);

// A limit file's value: nothing for "max", for junk, or for a v1 limit so high that it is
// none (the kernel's "unlimited" is a page-rounded 2^63).
std::optional<std::uint64_t> limitValue(std::string_view text);

// The leading decimal number of a text such as "1073741824\n"; nothing for junk.
std::optional<std::uint64_t> leadingNumber(std::string_view text);

// The value of `name` in a memory.stat text of "name value" lines.
std::optional<std::uint64_t> statField(std::string_view memoryStat, std::string_view name);

// The value of `field` (such as "MemAvailable:") in a text of "Name:   value kB" lines, in bytes.
std::optional<std::uint64_t> kilobytesField(std::string_view text, std::string_view field);

// One group's files as read, nothing where a file could not be read.
struct GroupTexts {
    std::optional<std::string> limit; // memory.max or memory.limit_in_bytes
    std::optional<std::string> usage; // memory.current or memory.usage_in_bytes
    std::optional<std::string> stat;  // memory.stat
};

// What the group and every group above it still leave: each limit less its use, where use
// does not count the page cache the kernel can drop (v2 active_file and inactive_file, or file
// less shmem; v1 total_active_file and total_inactive_file). levels: the group first, then
// each one above; nothing where no level sets a limit.
std::optional<std::uint64_t> roomInGroups(std::span<const GroupTexts> levels,
                                          CgroupVersion version);

// What the system can still give before it runs out and kills: the memory available for new
// use (MemAvailable) and the free swap (SwapFree), from /proc/meminfo.
std::optional<std::uint64_t> systemRoomFromMeminfo(std::string_view meminfo);

} // namespace parvelin
