// SPDX-License-Identifier: GPL-3.0-or-later
#include "memorytext.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

namespace parvelin {

namespace {

// A limit this high is no limit: v1's "unlimited" is a page-rounded 2^63.
constexpr std::uint64_t kNoLimitAbove = std::uint64_t{1} << 62;

// The parts are views into text and last only as long as it does. Neighbouring separators give
// empty parts, so "a,,b" has three, and an empty text gives one empty part.
std::vector<std::string_view> splitOn(std::string_view text, const char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// Stops after the first line for which visit returns true, so a search returns false to go on.
template <class Visit> void forEachLine(std::string_view text, const Visit& visit) {
    for (const std::string_view line : splitOn(text, '\n')) {
        if (visit(line)) {
            return;
        }
    }
}

bool contains(const std::vector<std::string_view>& names, const std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

} // namespace

// Reads the digits after any leading blanks and ignores what follows them, such as a line break. A
// text that starts with no number, like the "max" of a cgroup v2 limit, gives nothing, and so does
// a number beyond 64 bits.
std::optional<std::uint64_t> leadingNumber(std::string_view text) {
    // For a text of blanks only, the search gives npos; min cuts that to the size, since
    // remove_prefix must not go past the end.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// A line reads id:controllers:path. For v1, "5:cpu,memory:/a" matches through its controller list
// and gives "/a"; for v2 the line beginning "0::" is the one wanted.
std::optional<std::string> cgroupOfProcess(const std::string_view procSelfCgroup,
                                           const CgroupVersion version) {
    std::optional<std::string> found;
    forEachLine(procSelfCgroup, [&](const std::string_view line) {
        const std::size_t first = line.find(':');
        // Only two colons are looked for, so a path that contains colons itself stays whole.
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            return false;
        }
        const bool wanted =
            version == CgroupVersion::V2
                ? line.starts_with("0::")
                : contains(splitOn(line.substr(first + 1, second - first - 1), ','), "memory");
        if (wanted) {
            found = std::string(line.substr(second + 1));
        }
        return wanted;
    });
    return found;
}

std::optional<CgroupMount> cgroupMount(const std::string_view mountinfo,
                                       const CgroupVersion version) {
    std::optional<CgroupMount> found;
    forEachLine(mountinfo, [&](const std::string_view line) {
        // The number of optional fields before the dash varies, so the file system type and its
        // options can only be counted from the dash.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) {
            return false;
        }
        const std::vector<std::string_view> before = splitOn(line.substr(0, dash), ' ');
        const std::vector<std::string_view> after = splitOn(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) {
            return false;
        }
        const bool matches =
            version == CgroupVersion::V2
                ? after[0] == "cgroup2"
                : after[0] == "cgroup" && contains(splitOn(after[2], ','), "memory");
        if (matches) {
            // Counted from 0, field 3 is the directory of the file system that forms the mount's
            // root, and field 4 is where it is mounted.
            found = CgroupMount{std::string(before[3]), std::string(before[4])};
        }
        return matches;
    });
    return found;
}

// Takes the mount's root off the front of the group's path, because the mount shows that root as
// its top. With root "/a", "/a/b" becomes "/b" and "/a" becomes empty; a group outside the root
// comes back unchanged.
std::string groupUnderMount(const std::string_view group, const std::string_view mountRoot) {
    if (mountRoot == "/" || !group.starts_with(mountRoot)) {
        return std::string(group);
    }
    const std::string_view rest = group.substr(mountRoot.size());
    // "/a" is not the root of "/ab".
    if (!rest.empty() && rest.front() != '/') {
        return std::string(group);
    }
    return std::string(rest);
}

// Text without a number and a number of 2^62 or more both mean no limit, while 0 remains a real
// limit.
std::optional<std::uint64_t> limitValue(const std::string_view text) {
    const std::optional<std::uint64_t> value = leadingNumber(text);
    if (value && *value >= kNoLimitAbove) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> statField(const std::string_view memoryStat,
                                       const std::string_view name) {
    std::optional<std::uint64_t> found;
    forEachLine(memoryStat, [&](const std::string_view line) {
        // The space after the name is required, or "file" would also match "file_mapped".
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ' ') {
            found = leadingNumber(line.substr(name.size()));
        }
        return found.has_value();
    });
    return found;
}

// Nothing checks what follows the field's name, so callers include the colon. "SwapFree: 2 kB"
// gives 2048.
std::optional<std::uint64_t> kilobytesField(const std::string_view text,
                                            const std::string_view field) {
    std::optional<std::uint64_t> found;
    forEachLine(text, [&](const std::string_view line) {
        if (line.starts_with(field)) {
            if (const std::optional<std::uint64_t> kilobytes =
                    leadingNumber(line.substr(field.size()))) {
                found = *kilobytes * 1024;
            }
        }
        return found.has_value();
    });
    return found;
}

namespace {

// The page cache the kernel may drop before it kills: both of its lists of file pages, active
// and inactive alike (it reclaims from both). Where a v2 group gives only "file", the shared
// memory and tmpfs inside it are taken off: those go only to swap.
std::uint64_t droppableCache(const std::string_view stat, const CgroupVersion version) {
    // In v1 the plain names cover the group alone and the "total_" ones its descendants too; v2
    // figures include them under the plain names.
    const std::string_view prefix = version == CgroupVersion::V1 ? "total_" : "";
    const std::optional<std::uint64_t> active =
        statField(stat, std::string(prefix) + "active_file");
    const std::optional<std::uint64_t> inactive =
        statField(stat, std::string(prefix) + "inactive_file");
    if (active || inactive) {
        const std::uint64_t a = active.value_or(0);
        const std::uint64_t b = inactive.value_or(0);
        // Compared before adding, as a wrapped sum would make a huge cache look small.
        return a > std::numeric_limits<std::uint64_t>::max() - b
                   ? std::numeric_limits<std::uint64_t>::max()
                   : a + b;
    }
    if (version == CgroupVersion::V2) {
        const std::uint64_t file = statField(stat, "file").value_or(0);
        return file - std::min(file, statField(stat, "shmem").value_or(0));
    }
    return 0;
}

} // namespace

// A level whose limit or usage is unknown is skipped, and the tightest of the others decides. If
// none is left the result is nothing, which differs from 0, a group that is full.
std::optional<std::uint64_t> roomInGroups(const std::span<const GroupTexts> levels,
                                          const CgroupVersion version) {
    std::optional<std::uint64_t> least;
    for (const GroupTexts& level : levels) {
        const std::optional<std::uint64_t> limit =
            level.limit ? limitValue(*level.limit) : std::nullopt;
        const std::optional<std::uint64_t> usage =
            level.usage ? leadingNumber(*level.usage) : std::nullopt;
        if (!limit || !usage) {
            continue;
        }
        // Page cache that the kernel drops before it kills is room too.
        const std::uint64_t cache = level.stat ? droppableCache(*level.stat, version) : 0;
        // Both differences are capped at 0, since unsigned values would wrap if the cache exceeded
        // the usage or the usage the limit. With limit 1000, usage 900 and cache 300, 600 count as
        // used and 400 are left.
        const std::uint64_t used = *usage - std::min(cache, *usage);
        const std::uint64_t left = *limit - std::min(used, *limit);
        least = least ? std::min(*least, left) : left;
    }
    return least;
}

// MemAvailable is required for a result, whereas a missing SwapFree just counts as 0.
std::optional<std::uint64_t> systemRoomFromMeminfo(const std::string_view meminfo) {
    const std::optional<std::uint64_t> available = kilobytesField(meminfo, "MemAvailable:");
    if (!available) {
        return std::nullopt;
    }
    // The kernel kills only once swap is full too.
    return *available + kilobytesField(meminfo, "SwapFree:").value_or(0);
}

} // namespace parvelin
