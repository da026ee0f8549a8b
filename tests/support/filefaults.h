// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Real faults for file tests, made with system calls and undone afterwards: immutable folders,
// small file systems, size limits; and what a test asserts about a file after a fault.

#include "filesizelimit.h"
#include "testbytes.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace filefaults {

// Users that own nothing of the test's: the system's nobody, and one more.
inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kOtherUser = 1234;

using ::FileSizeLimit;

bool isRoot();
std::string folderOf(const std::string& path);

// Everything that tells one file from another and that a save must keep.
struct FileFacts {
    std::string bytes;
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    std::map<std::string, std::string> xattrs;
};

// What a save must keep of a file: its owner, group, mode, links and extended attributes.
void expectKeptWhatTheFileIs(const FileFacts& before, const FileFacts& after);

// Of the name itself, not of what a link points to; nothing when there is nothing.
std::optional<FileFacts> factsOf(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> entriesOf(const std::string& folder);
void writeBytes(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// A UNIX socket bound at path; the descriptor, to be closed by the caller.
int bindSocket(const std::string& path);
// Sets or clears an inode flag of chattr's (FS_IMMUTABLE_FL, FS_APPEND_FL).
bool setInodeFlag(const std::string& path, int flag, bool on);
// Gives path an access control list that also lets user read it, as setfacl would.
bool setAccessAcl(const std::string& path, uid_t user);

// Ends the test program if a call that must not wait hangs all the same.
class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};

// A folder of its own for each test, with the faults it made undone at the end: immutable
// folders made mutable again and small file systems unmounted.
class FaultFolderTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    std::string path(std::string_view name) const { return dir + '/' + std::string(name); }
    std::string makeFolder(std::string_view name, mode_t mode = 0755);
    // A folder that takes no new file, even from root; files in it stay writable.
    void makeImmutable(const std::string& folder);
    // A file that can only be added to, not rewritten, renamed over or removed.
    void makeAppendOnly(const std::string& file);
    // A folder on a file system of 64 KiB.
    std::string makeSmallDisk(std::string_view name);
    // What a save must refuse without waiting: a FIFO, a link to it, a bound UNIX socket and,
    // for root, a device like /dev/null. Their names; the socket is closed at the end.
    std::vector<std::string> makeNoRegularFiles();

    std::string dir;

private:
    std::vector<std::pair<std::string, int>> flagged_;
    std::vector<std::string> mounts_;
    std::vector<int> sockets_;
};

// The old text that the save tables find in a file before they save over it.
inline const std::string kOld = "the user's old text\r\n";

// Where a save table's row saves, and the file that must then hold the text.
struct Arranged {
    std::string save;  // the name given to the save
    std::string check; // the file that must hold the text
};

// The old file on its own, with a second name, in a folder that takes no new file, and on a
// file system of 64 KiB.
Arranged oneName(FaultFolderTest& test);
Arranged withTwoNames(FaultFolderTest& test);
Arranged inImmutableFolder(FaultFolderTest& test);
Arranged onSmallDisk(FaultFolderTest& test);

// How a save table's row sets up its file.
using Arrange = std::function<Arranged(FaultFolderTest&)>;

// A row's file as it was before the save.
struct Before {
    Arranged file;
    FileFacts facts;
    std::vector<std::string> folder; // the names in its folder
};

// Sets up the row's file and notes what it is; nothing when no file stands at the name.
std::optional<Before> arrangeAndLook(FaultFolderTest& test, const Arrange& arrange);

// After the save: the file holds expected, is still the same inode where sameInode says so,
// keeps what it is, and nothing new stands beside it.
void expectSaved(const Before& before, std::string_view expected, bool sameInode);

} // namespace filefaults
