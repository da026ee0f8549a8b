// SPDX-License-Identifier: GPL-3.0-or-later
#include "memorytext.h"
#include "rownames.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using parvelin::CgroupVersion;
using parvelin::GroupTexts;

// Each row reads one text as Linux writes it; what it gives is shown as text, "none" for nothing.
struct MemoryTextRow {
    // Points at a string literal, so copies of the row that GoogleTest keeps stay valid.
    const char* what;
    // Called in the test body, not while the table is built, so a failing read is reported under
    // its own row. Wrapping the call lets rows with different functions and arguments share one
    // table.
    std::function<std::string()> read;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the row's namespace;
// without it a failure would dump the row's raw bytes.
void PrintTo(const MemoryTextRow& row, std::ostream* out) {
    *out << row.what;
}

std::string shown(const std::optional<std::uint64_t>& value) {
    // Tests for presence, not for nonzero: a known room of zero shows as "0", and only a missing
    // value as "none".
    return value ? std::to_string(*value) : "none";
}

std::string shown(const std::optional<std::string>& value) {
    return value.value_or("none");
}

// Levels run from the group itself up through its parents, each with its limit, its use and its
// memory.stat text in that order.
std::string room(const std::vector<GroupTexts>& levels, const CgroupVersion version) {
    return shown(parvelin::roomInGroups(levels, version));
}

// The memory line, the line with no controller and the other two name different paths, so picking
// the wrong line changes the result.
constexpr const char* kCgroupV1 = "12:pids:/user.slice\n"
                                  "4:cpu,cpuacct:/user.slice\n"
                                  "3:memory:/memory.slice/app\n"
                                  "0::/user.slice/app\n";

// The cpu mount comes before the memory one and has the same cgroup type, so a v1 search must look
// at the controllers in the options, not stop at the first cgroup line.
constexpr const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "31 22 0:27 /docker/abc /sys/fs/cgroup/memory rw shared:10 - cgroup cgroup rw,memory\n"
    "32 22 0:28 /ctr /sys/fs/cgroup/unified rw shared:11 - cgroup2 cgroup2 rw,nsdelegate\n";

const MemoryTextRow kRows[] = {
    {"the v2 group", [] { return shown(parvelin::cgroupOfProcess(kCgroupV1, CgroupVersion::V2)); },
     "/user.slice/app"},
    {"the v1 memory group, not another controller's",
     [] { return shown(parvelin::cgroupOfProcess(kCgroupV1, CgroupVersion::V1)); },
     "/memory.slice/app"},
    {"no v2 line",
     [] { return shown(parvelin::cgroupOfProcess("3:memory:/a\n", CgroupVersion::V2)); }, "none"},
    {"a path with a colon in it",
     [] { return shown(parvelin::cgroupOfProcess("0::/a:b\n", CgroupVersion::V2)); }, "/a:b"},
    {"the v1 memory mount",
     [] {
         const auto mount = parvelin::cgroupMount(kMountinfo, CgroupVersion::V1);
         return mount ? mount->root + " at " + mount->point : "none";
     },
     "/docker/abc at /sys/fs/cgroup/memory"},
    {"the v2 mount",
     [] {
         const auto mount = parvelin::cgroupMount(kMountinfo, CgroupVersion::V2);
         return mount ? mount->root + " at " + mount->point : "none";
     },
     "/ctr at /sys/fs/cgroup/unified"},
    {"no cgroup mount",
     [] {
         const auto mount =
             parvelin::cgroupMount("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", CgroupVersion::V2);
         return mount ? mount->root : "none";
     },
     "none"},
    {"a mount root taken off the group",
     [] { return parvelin::groupUnderMount("/docker/abc/app", "/docker/abc"); }, "/app"},
    {"a mount root that is the group", [] { return parvelin::groupUnderMount("/a", "/a"); }, ""},
    {"a mount root that is only the start of a name",
     [] { return parvelin::groupUnderMount("/ab/c", "/a"); }, "/ab/c"},
    {"the whole tree mounted", [] { return parvelin::groupUnderMount("/a/b", "/"); }, "/a/b"},
    {"a limit", [] { return shown(parvelin::limitValue("1073741824\n")); }, "1073741824"},
    {"max", [] { return shown(parvelin::limitValue("max\n")); }, "none"},
    {"the v1 limit near 2 to the 63",
     [] { return shown(parvelin::limitValue("9223372036854771712\n")); }, "none"},
    {"a limit that is junk", [] { return shown(parvelin::limitValue("-1\n")); }, "none"},
    {"a memory.stat field, not one that starts alike",
     [] {
         // The longer name comes first, so a search by prefix alone would give 7.
         return shown(parvelin::statField("inactive_filex 7\ninactive_file 42\n", "inactive_file"));
     },
     "42"},
    {"a memory.stat without the field",
     [] { return shown(parvelin::statField("anon 5\n", "inactive_file")); }, "none"},
    {"a meminfo field in bytes",
     [] { return shown(parvelin::kilobytesField("MemTotal: 9 kB\nMemFree:  3 kB\n", "MemFree:")); },
     "3072"},
    {"the system room counts free swap",
     [] {
         // (40 + 10) kB * 1024 = 51200; neither total counts.
         return shown(parvelin::systemRoomFromMeminfo(
             "MemTotal: 100 kB\nMemAvailable: 40 kB\nSwapTotal: 50 kB\nSwapFree: 10 kB\n"));
     },
     "51200"},
    {"the system room without swap",
     [] { return shown(parvelin::systemRoomFromMeminfo("MemAvailable: 40 kB\n")); }, "40960"},
    {"no MemAvailable", [] { return shown(parvelin::systemRoomFromMeminfo("MemFree: 4 kB\n")); },
     "none"},
    {"a group's limit less its use",
     [] {
         // 1000 - 300 = 700; anonymous memory gives nothing back.
         return room({{"1000\n", "300\n", "anon 300\n"}}, CgroupVersion::V2);
     },
     "700"},
    {"a group full of page cache that can be dropped",
     [] {
         // 1000 - 1000 + 800 = 800: inactive file pages are added to what the limit leaves.
         return room({{"1000\n", "1000\n", "anon 100\ninactive_file 800\n"}}, CgroupVersion::V2);
     },
     "800"},
    {"v2 active page cache counts as droppable too",
     [] {
         // 512 - 500 + 476 + 0 = 488.
         return room({{"512\n", "500\n", "anon 20\nactive_file 476\ninactive_file 0\n"}},
                     CgroupVersion::V2);
     },
     "488"},
    {"v2 with only file: tmpfs and shared memory in it are not droppable",
     [] {
         // Without the active and inactive fields, the cache is file less shmem: 700 - 200 = 500.
         return room({{"1000\n", "1000\n", "file 700\nshmem 200\n"}}, CgroupVersion::V2);
     },
     "500"},
    {"v1 active page cache in total_active_file",
     [] {
         // Under v1 the total_ fields count, 300 + 100 = 400; the plain active_file of 9 is passed
         // over.
         return room({{"1000\n", "1000\n",
                       "active_file 9\ntotal_active_file 300\ntotal_inactive_file 100\n"}},
                     CgroupVersion::V1);
     },
     "400"},
    {"v1 page cache in total_inactive_file",
     [] {
         return room({{"1000\n", "1000\n", "inactive_file 0\ntotal_inactive_file 600\n"}},
                     CgroupVersion::V1);
     },
     "600"},
    {"a group using more than its limit",
     [] {
         // The unsigned difference 1000 - 1200 would wrap to a huge room, so the result stops at
         // zero.
         return room({{"1000\n", "1200\n", {}}}, CgroupVersion::V2);
     },
     "0"},
    {"a parent group's limit below the group's",
     [] {
         // The group leaves 1000 - 300 = 700, its parent 500 - 400 + 100 = 200; the smaller one
         // decides.
         return room({{"1000\n", "300\n", {}}, {"500\n", "400\n", "inactive_file 100\n"}},
                     CgroupVersion::V2);
     },
     "200"},
    {"a parent with no limit",
     [] {
         // A level at max sets no bound, so the group's own 700 stands.
         return room({{"1000\n", "300\n", {}}, {"max\n", "400\n", {}}}, CgroupVersion::V2);
     },
     "700"},
    {"no group with a limit",
     [] {
         // Neither max nor a level without texts gives a bound, and the answer is "none" rather
         // than zero.
         return room({{"max\n", "300\n", {}}, {{}, {}, {}}}, CgroupVersion::V2);
     },
     "none"},
};

class MemoryText : public ::testing::TestWithParam<MemoryTextRow> {};

TEST_P(MemoryText, ReadsWhatLinuxWrites) {
    EXPECT_EQ(GetParam().read(), GetParam().expected);
}

// GoogleTest requires the generated names to be unique within the suite, so a new row needs a
// description of its own.
INSTANTIATE_TEST_SUITE_P(Rows, MemoryText, ::testing::ValuesIn(kRows), NameByWhat{});

} // namespace
