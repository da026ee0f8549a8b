// SPDX-License-Identifier: GPL-3.0-or-later
// The limits on memory as Linux sets them; elsewhere on POSIX only RLIMIT_AS and the free pages.
#include "memorylimit.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace parvelin {

namespace {

// A cgroup v1 limit this high is no limit: the kernel's "unlimited" is a page-rounded 2^63.
constexpr std::uint64_t kNoLimitAbove = std::uint64_t{1} << 62;

std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The leading decimal number of a text such as "1073741824\n"; nothing for "max" or junk.
std::optional<std::uint64_t> leadingNumber(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// The number after `field` in a file of "Name:   value kB" lines, in bytes.
std::optional<std::uint64_t> kilobytesField(const std::string& path, std::string_view field) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) {
            const std::optional<std::uint64_t> kilobytes =
                leadingNumber(std::string_view(line).substr(field.size()));
            if (kilobytes) {
                return *kilobytes * 1024;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// A cgroup hierarchy: where it is mounted, the root of it that the mount shows, and the
// process's group in it.
struct Hierarchy {
    std::string mountPoint;
    std::string mountRoot;
    std::string group;
};

// The cgroup v2 hierarchy (v2 == true) or the v1 hierarchy of the memory controller.
std::optional<Hierarchy> findHierarchy(bool v2) {
    Hierarchy found;
    const std::optional<std::string> groups = readText("/proc/self/cgroup");
    if (!groups) {
        return std::nullopt;
    }
    bool haveGroup = false;
    // Lines of "id:controllers:path"; v2's has id 0 and no controllers.
    std::istringstream lines(*groups);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::vector<std::string> names = splitOn(controllers, ',');
        const bool wanted =
            v2 ? line.starts_with("0::") : std::ranges::find(names, "memory") != names.end();
        if (wanted) {
            found.group = line.substr(second + 1);
            haveGroup = true;
            break;
        }
    }
    if (!haveGroup) {
        return std::nullopt;
    }
    // Lines of "id parent dev root mountpoint options... - type source superoptions".
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        const std::vector<std::string> before =
            splitOn(std::string_view(line).substr(0, dash), ' ');
        const std::vector<std::string> after =
            splitOn(std::string_view(line).substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) {
            continue;
        }
        const std::vector<std::string> options = splitOn(after[2], ',');
        const bool matches =
            v2 ? after[0] == "cgroup2"
               : after[0] == "cgroup" && std::ranges::find(options, "memory") != options.end();
        if (matches) {
            found.mountRoot = before[3];
            found.mountPoint = before[4];
            return found;
        }
    }
    return std::nullopt;
}

// The least that the limits of the group and of every group above it leave.
std::optional<std::uint64_t> roomIn(const Hierarchy& hierarchy, const char* limitFile,
                                    const char* usageFile) {
    std::string relative = hierarchy.group;
    // A mount that shows only part of the tree (as in a container) starts at its own root.
    if (hierarchy.mountRoot != "/" && relative.starts_with(hierarchy.mountRoot)) {
        relative.erase(0, hierarchy.mountRoot.size());
    }
    std::optional<std::uint64_t> least;
    for (;;) {
        const std::string folder = hierarchy.mountPoint + relative;
        const std::optional<std::string> limitText = readText(folder + '/' + limitFile);
        const std::optional<std::string> usageText = readText(folder + '/' + usageFile);
        const std::optional<std::uint64_t> limit =
            limitText ? leadingNumber(*limitText) : std::nullopt;
        const std::optional<std::uint64_t> usage =
            usageText ? leadingNumber(*usageText) : std::nullopt;
        if (limit && usage && *limit < kNoLimitAbove) {
            const std::uint64_t left = *limit - std::min(*usage, *limit);
            least = least ? std::min(*least, left) : left;
        }
        const std::size_t slash = relative.find_last_of('/');
        if (relative.empty() || relative == "/" || slash == std::string::npos) {
            return least;
        }
        relative.erase(slash);
    }
}

std::optional<std::uint64_t> controlGroupRoom() {
    std::optional<std::uint64_t> least;
    if (const std::optional<Hierarchy> v2 = findHierarchy(true)) {
        least = roomIn(*v2, "memory.max", "memory.current");
    }
    if (const std::optional<Hierarchy> v1 = findHierarchy(false)) {
        if (const std::optional<std::uint64_t> left =
                roomIn(*v1, "memory.limit_in_bytes", "memory.usage_in_bytes")) {
            least = least ? std::min(*least, *left) : *left;
        }
    }
    return least;
}

std::optional<std::uint64_t> addressSpaceRoom() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    const std::uint64_t cap = limit.rlim_cur;
    // Without the mapped size, the limit itself is all that is known.
    const std::optional<std::uint64_t> mapped = kilobytesField("/proc/self/status", "VmSize:");
    return cap - std::min(mapped.value_or(0), cap);
}

std::optional<std::uint64_t> systemRoom() {
    if (const std::optional<std::uint64_t> available =
            kilobytesField("/proc/meminfo", "MemAvailable:")) {
        return available;
    }
#ifdef _SC_AVPHYS_PAGES
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
#endif
    return std::nullopt;
}

} // namespace

MemoryRoom memoryRoom() {
    return {controlGroupRoom(), addressSpaceRoom(), systemRoom()};
}

} // namespace parvelin
