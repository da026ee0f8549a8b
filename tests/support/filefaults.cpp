// SPDX-License-Identifier: GPL-3.0-or-later
#include "filefaults.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace filefaults {

namespace {

// Sets up files under real kernel faults and checks what a save did to them. An arranging function
// such as inImmutableFolder builds its file through FaultFolderTest, then arrangeAndLook records
// the file's facts and its folder's names. After the save, expectSaved reads both again and
// compares. The fixture remembers its flags, mounts and sockets, and TearDown undoes them before
// it removes the folder.
std::map<std::string, std::string> xattrsOf(const std::string& path) {
    std::map<std::string, std::string> all;
    std::string names(64 * 1024, '\0');
    const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
    // The names lie end to end, each closed by a NUL: "user.a" and "user.b" fill 14 bytes, so at
    // goes 0, 7, 14. A failed call gives -1 and leaves the map empty.
    for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        std::string value(64 * 1024, '\0');
        const ssize_t length = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // An attribute that can't be read is kept with an empty value, so its name still counts in
        // a comparison.
        value.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        all[name] = value;
    }
    return all;
}

} // namespace

bool isRoot() {
    return ::geteuid() == 0;
}

// "/tmp/x/file.txt" gives "/tmp/x"; a path without a slash comes back whole, since npos then
// serves as the length.
std::string folderOf(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

std::optional<FileFacts> factsOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    FileFacts facts{{}, st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_nlink, {}};
    // Only regular files are opened: opening a FIFO for reading would wait for a writer.
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        std::string piece(64 * 1024, '\0');
        for (ssize_t got; fd >= 0 && (got = ::read(fd, piece.data(), piece.size())) > 0;) {
            facts.bytes.append(piece.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        facts.xattrs = xattrsOf(path);
    }
    return facts;
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed, a folder that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeBytes(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    // open applies the umask to mode and ignores mode for an existing file; under umask 022, 0666
    // would end up as 0644.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool setInodeFlag(const std::string& path, int flag, bool on) {
    // Read access is enough for the flag calls, and an immutable file could not be opened for
    // writing. A symbolic link at path makes the open fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The set call replaces the whole set of flags, so the others must be carried over from
        // the read.
        flags = on ? flags | flag : flags & ~flag;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

bool setAccessAcl(const std::string& path, uid_t user) {
    // user::rw- user:<user>:r-- group::r-- mask::r-- other::r--, in the kernel's own form.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct {
        std::uint32_t version = 2;
        // Only the named user's entry carries a real id. The 4-byte version and five 8-byte
        // entries make 44 bytes without padding, so sizeof acl is the exact length of the
        // attribute.
        Entry entries[5];
    } acl = {2, {{0x01, 6, ~0U}, {0x02, 4, user}, {0x04, 4, ~0U}, {0x10, 4, ~0U}, {0x20, 4, ~0U}}};
    return ::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

int bindSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    return fd;
}

// Inode and bytes are left out, because a save may change both; expectSaved checks them itself.
void expectKeptWhatTheFileIs(const FileFacts& before, const FileFacts& after) {
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.links, before.links);
    EXPECT_EQ(after.xattrs, before.xattrs);
}

// A process has a single alarm, so a second Watchdog alive at the same time would reset the first
// one's time, and whichever ends first would cancel it.
Watchdog::Watchdog() {
    ::alarm(20);
}

Watchdog::~Watchdog() {
    ::alarm(0);
}

void FaultFolderTest::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pvsafe.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir = pattern;
    // Others may enter: some cases save as another user.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
}

void FaultFolderTest::TearDown() {
    // Flags go first, since an immutable folder or append-only file would resist remove_all.
    for (const auto& [path, flag] : flagged_) {
        EXPECT_TRUE(setInodeFlag(path, flag, false)) << path;
    }
    // Newest first, so that a mount made inside another comes off before it. MNT_DETACH lets the
    // unmount succeed even while something there is still open.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
        EXPECT_EQ(::umount2(mount->c_str(), MNT_DETACH), 0) << *mount;
    }
    for (const int socket : sockets_) {
        ::close(socket);
    }
    flagged_.clear();
    mounts_.clear();
    sockets_.clear();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

std::string FaultFolderTest::makeFolder(std::string_view name, mode_t mode) {
    const std::string folder = path(name);
    EXPECT_EQ(::mkdir(folder.c_str(), mode), 0) << std::strerror(errno);
    // Undoes what the umask took from mkdir's mode.
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
}

std::vector<std::string> FaultFolderTest::makeNoRegularFiles() {
    EXPECT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0) << std::strerror(errno);
    EXPECT_EQ(::symlink("fifo", path("to-fifo").c_str()), 0) << std::strerror(errno);
    sockets_.push_back(bindSocket(path("socket")));
    std::vector<std::string> names = {"fifo", "to-fifo", "socket"};
    if (isRoot()) {
        // What a typed /dev/null would be, made here so that the system's own is never at risk.
        EXPECT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
            << std::strerror(errno);
        names.emplace_back("null");
    }
    return names;
}

void FaultFolderTest::makeImmutable(const std::string& folder) {
    ASSERT_TRUE(setInodeFlag(folder, FS_IMMUTABLE_FL, true)) << std::strerror(errno);
    // Reached only when the flag was set, because the ASSERT returns; TearDown therefore clears no
    // flag that was never put on.
    flagged_.emplace_back(folder, FS_IMMUTABLE_FL);
}

void FaultFolderTest::makeAppendOnly(const std::string& file) {
    ASSERT_TRUE(setInodeFlag(file, FS_APPEND_FL, true)) << std::strerror(errno);
    flagged_.emplace_back(file, FS_APPEND_FL);
}

std::string FaultFolderTest::makeSmallDisk(std::string_view name) {
    const std::string folder = makeFolder(name);
    EXPECT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounts_.push_back(folder);
    return folder;
}

Arranged oneName(FaultFolderTest& test) {
    writeBytes(test.path("file.txt"), kOld);
    return {test.path("file.txt"), test.path("file.txt")};
}

Arranged withTwoNames(FaultFolderTest& test) {
    const Arranged file = oneName(test);
    // The link is made before the facts are taken, so they record two links. A save that put a new
    // file in place of the name would leave one there and fail the comparison.
    EXPECT_EQ(::link(file.check.c_str(), test.path("other-name.txt").c_str()), 0);
    return file;
}

Arranged inImmutableFolder(FaultFolderTest& test) {
    const std::string folder = test.makeFolder("fixed");
    // The file has to exist before the folder is made immutable, which stops new names from being
    // added.
    writeBytes(folder + "/file.txt", kOld, 0666);
    test.makeImmutable(folder);
    return {folder + "/file.txt", folder + "/file.txt"};
}

Arranged onSmallDisk(FaultFolderTest& test) {
    const std::string folder = test.makeSmallDisk("small");
    writeBytes(folder + "/file.txt", kOld);
    return {folder + "/file.txt", folder + "/file.txt"};
}

std::optional<Before> arrangeAndLook(FaultFolderTest& test, const Arrange& arrange) {
    Arranged file = arrange(test);
    std::optional<FileFacts> facts = factsOf(file.check);
    if (!facts) {
        return std::nullopt;
    }
    // Listed after arranging, so names the setup itself made, such as other-name.txt, count as
    // already there.
    std::vector<std::string> folder = entriesOf(folderOf(file.check));
    return Before{std::move(file), std::move(*facts), std::move(folder)};
}

void expectSaved(const Before& before, const std::string_view expected, const bool sameInode) {
    const std::optional<FileFacts> after = factsOf(before.file.check);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(sameBytes(after->bytes, expected));
    // When sameInode is false the inode is not compared at all, so either way of saving passes.
    if (sameInode) {
        EXPECT_EQ(after->inode, before.facts.inode);
    }
    expectKeptWhatTheFileIs(before.facts, *after);
    // An equal listing shows that no temporary file stayed behind and no neighbour vanished.
    EXPECT_EQ(entriesOf(folderOf(before.file.check)), before.folder);
}

} // namespace filefaults
