// SPDX-License-Identifier: GPL-3.0-or-later
// What another local user can do to a save: plant symbolic links in a shared folder, or save
// the same file at the same moment; and what the system's own files hold.
#include "filefaults.h"
#include "rownames.h"
#include "safefile.h"
#include "writers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;
using namespace filefaults;

// Runs what in a child process as user (root stays root), and gives its exit status; what
// returns the exit status itself.
int inChild(uid_t user, const std::function<int()>& what) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                          ::setresuid(user, user, user) != 0)) {
            ::_exit(126);
        }
        ::_exit(what());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readWhole(const std::string& path, FileResult& result) {
    std::string bytes;
    result = parvelin::readFile(path, [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

// ---- Links planted in a shared folder ----

enum class Use { Save, Load, Saver };

struct LinkCase {
    const char* what;
    uid_t linkOwner;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t user; // who saves or loads through the link
    Use use;
    bool dangling;     // the link points where no file is yet
    bool linkedFolder; // the link stands for a folder on the way, not for the file
    bool followed;
};

const char* const kVictimText = "root's own text\n";
const std::string kNew = "the text saved through the link\n";

class PlantedLink : public FaultFolderTest, public ::testing::WithParamInterface<LinkCase> {};

// The kernel's rule, as a hostile user meets it: in a sticky folder that anyone may write, a
// link is followed only when it is the user's own or the folder owner's; a refused link leaves
// the file it points to, and the folder, as they were.
TEST_P(PlantedLink, IsFollowedOnlyAsTheKernelsRuleAllows) {
    const LinkCase& row = GetParam();
    if (!isRoot()) {
        GTEST_SKIP() << "root gives the link and the folder their owners";
    }
    // The file the link points to, in a folder of root's that anyone may enter.
    const std::string elsewhere = makeFolder("elsewhere", row.user == 0 ? 0755 : 0777);
    const std::string victim = elsewhere + "/victim";
    writeBytes(victim, kVictimText, row.user == 0 ? 0600 : 0666);
    const std::string shared = makeFolder("shared", 0755);
    ASSERT_EQ(::chmod(shared.c_str(), row.folderMode), 0);
    ASSERT_EQ(::chown(shared.c_str(), row.folderOwner, row.folderOwner), 0);

    std::string name = shared + "/file.txt";
    std::string checked = row.dangling ? elsewhere + "/new.txt" : victim;
    if (row.linkedFolder) {
        ASSERT_EQ(::symlink(elsewhere.c_str(), (shared + "/dir").c_str()), 0);
        ASSERT_EQ(::lchown((shared + "/dir").c_str(), row.linkOwner, row.linkOwner), 0);
        name = shared + "/dir/" + (row.dangling ? "new.txt" : "victim");
    } else {
        ASSERT_EQ(::symlink(checked.c_str(), name.c_str()), 0);
        ASSERT_EQ(::lchown(name.c_str(), row.linkOwner, row.linkOwner), 0);
    }
    const std::optional<FileFacts> before = factsOf(checked);
    const std::vector<std::string> sharedBefore = entriesOf(shared);
    const std::vector<std::string> elsewhereBefore = entriesOf(elsewhere);

    // The child's exit status is the status of what it did.
    const int status = inChild(row.user, [&] {
        FileResult result;
        switch (row.use) {
        case Use::Save:
            result = parvelin::saveFile(name, kNew);
            break;
        case Use::Load: {
            const std::string bytes = readWhole(name, result);
            if (result.ok() && bytes != kVictimText) {
                return 100;
            }
            break;
        }
        case Use::Saver: {
            FileSaver saver(name);
            result = saver.append(kNew);
            if (result.ok()) {
                result = saver.commit();
            }
            break;
        }
        }
        return result.ok() ? 0 : result.status == FileStatus::OpenFailed ? 1 : 2;
    });

    EXPECT_EQ(status, row.followed ? 0 : 1);
    const std::optional<FileFacts> after = factsOf(checked);
    if (row.followed && row.use != Use::Load) {
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->bytes, kNew);
    } else if (before) {
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->bytes, before->bytes);
        EXPECT_EQ(after->inode, before->inode);
        EXPECT_EQ(entriesOf(elsewhere), elsewhereBefore);
    } else {
        EXPECT_FALSE(after.has_value()) << "a refused dangling link made its target";
        EXPECT_EQ(entriesOf(elsewhere), elsewhereBefore);
    }
    EXPECT_EQ(entriesOf(shared), sharedBefore) << "the link stays a link, with nothing beside it";
}

INSTANTIATE_TEST_SUITE_P(
    SharedFolder, PlantedLink,
    ::testing::Values(
        LinkCase{"nobody's link, root saves", kNobody, 01777, 0, 0, Use::Save, false, false, false},
        LinkCase{"nobody's link, root loads", kNobody, 01777, 0, 0, Use::Load, false, false, false},
        LinkCase{"nobody's link, root's saver of unknown length", kNobody, 01777, 0, 0, Use::Saver,
                 false, false, false},
        LinkCase{"nobody's dangling link, root saves", kNobody, 01777, 0, 0, Use::Save, true, false,
                 false},
        LinkCase{"nobody's dangling link, root's saver", kNobody, 01777, 0, 0, Use::Saver, true,
                 false, false},
        LinkCase{"nobody's link for a folder on the way, root saves", kNobody, 01777, 0, 0,
                 Use::Save, false, true, false},
        LinkCase{"nobody's link for a folder on the way, root loads", kNobody, 01777, 0, 0,
                 Use::Load, false, true, false},
        LinkCase{"another user's link, nobody saves", kOtherUser, 01777, 0, kNobody, Use::Save,
                 false, false, false},
        LinkCase{"root's own link, root saves", 0, 01777, 0, 0, Use::Save, false, false, true},
        LinkCase{"nobody's own link, nobody saves", kNobody, 01777, 0, kNobody, Use::Save, false,
                 false, true},
        LinkCase{"a link of the folder's owner, nobody saves", kOtherUser, 01777, kOtherUser,
                 kNobody, Use::Save, false, false, true},
        LinkCase{"nobody's own dangling link, nobody saves", kNobody, 01777, 0, kNobody, Use::Save,
                 true, false, true},
        LinkCase{"nobody's link in a folder that is not sticky, root saves", kNobody, 0777, 0, 0,
                 Use::Save, false, false, true},
        LinkCase{"nobody's link in a sticky folder only root writes, root loads", kNobody, 01755, 0,
                 0, Use::Load, false, false, true}),
    NameByWhat());

// ---- Two writers at once ----

using parvelin::test::textOf;
using parvelin::test::Writer;

struct TwoWritersCase {
    const char* what;
    Writer first;
    Writer second;
    bool twoNames;      // in place, where writers would mix
    bool firstAsNobody; // who may not write the folder, so writes in place; root renames
};

class TwoWriters : public FaultFolderTest, public ::testing::WithParamInterface<TwoWritersCase> {};

// A child's exit status: 0 where it saved.
int exitStatusOfSave(const Writer writer, const std::string& name, const std::string& text) {
    return parvelin::test::saveAs(writer, name, text) ? 0 : 1;
}

// Drops root's rights for nobody's.
bool becomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Many rounds of two processes saving different texts to one file at the same moment: both
// succeed, and the file is always one whole version, never a mix.
TEST_P(TwoWriters, AlwaysLeaveOneWholeVersion) {
    const TwoWritersCase& row = GetParam();
    if (row.firstAsNobody && !isRoot()) {
        GTEST_SKIP() << "root and nobody save";
    }
    const std::string folder = makeFolder("shared", 0755);
    const std::string name = folder + "/file.txt";
    writeBytes(name, kOld, 0666);
    if (row.twoNames) {
        ASSERT_EQ(::link(name.c_str(), (folder + "/second").c_str()), 0);
    }
    const std::vector<std::string> entries = entriesOf(folder);
    // Where nobody, who may not write the folder, keeps its copy of the old text.
    const std::string nobodys = makeFolder("nobodys", 0700);
    ASSERT_EQ(::chown(nobodys.c_str(), kNobody, kNobody), 0);
    const std::string first = textOf('a', 3 * 1024 * 1024 + 11);
    const std::string second = textOf('b', 2 * 1024 * 1024 + 7);
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Both start when go closes.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const auto start = [&](Writer writer, const std::string& text, bool asNobody) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                char byte = 0;
                static_cast<void>(::read(go[0], &byte, 1));
                if (asNobody && (!becomeNobody() || ::setenv("TMPDIR", nobodys.c_str(), 1) != 0)) {
                    ::_exit(126);
                }
                ::_exit(exitStatusOfSave(writer, name, text));
            }
            return child;
        };
        const pid_t a = start(row.first, first, row.firstAsNobody);
        const pid_t b = start(row.second, second, false);
        ::close(go[0]);
        ::close(go[1]);
        int statusA = 0;
        int statusB = 0;
        ::waitpid(a, &statusA, 0);
        ::waitpid(b, &statusB, 0);
        EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0);
        EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0);

        const std::optional<FileFacts> after = factsOf(name);
        ASSERT_TRUE(after.has_value());
        ASSERT_TRUE(after->bytes == first || after->bytes == second)
            << "a mix of " << after->bytes.size() << " bytes";
        EXPECT_EQ(entriesOf(folder), entries);
        if (row.twoNames) {
            EXPECT_EQ(after->links, 2U);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneFile, TwoWriters,
    // Two writers of one user are the rows of the portable TwoWriters, which run here and on
    // Windows; these need root and nobody.
    ::testing::Values(TwoWritersCase{"nobody's window in place and root's by a rename",
                                     Writer::Save, Writer::Save, false, true},
                      TwoWritersCase{"nobody's converter in place and root's window by a rename",
                                     Writer::Saver, Writer::Save, false, true}),
    NameByWhat());

class ReplacedWhileWaiting : public FaultFolderTest,
                             public ::testing::WithParamInterface<Writer> {};

// A save that writes in place tries again while another one, which renames, holds the file; that
// one puts a new file at the name. The waiting save then writes into the new file, not into the old
// one that no name shows any more.
TEST_P(ReplacedWhileWaiting, TheTextGoesIntoTheFileNowAtTheName) {
    const std::string name = path("file.txt");
    writeBytes(name, kOld);
    ASSERT_EQ(::link(name.c_str(), path("second").c_str()), 0);
    const std::optional<FileFacts> old = factsOf(name);
    // What a save that renames holds while it writes its new file.
    const int held = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &shared), 0);

    const std::string text = textOf('w', 1024 * 1024 + 3);
    const pid_t waiting = ::fork();
    if (waiting == 0) {
        // The lock goes with the last descriptor of its open file: the child's copy would keep it.
        ::close(held);
        ::_exit(exitStatusOfSave(GetParam(), name, text));
    }
    // Well inside the time a save tries again for a lock, and long enough for it to start.
    ::usleep(300 * 1000);
    const std::string replacement = path("replacement");
    writeBytes(replacement, "the text that replaced it\n");
    ASSERT_EQ(::rename(replacement.c_str(), name.c_str()), 0);
    ::close(held);

    int status = 0;
    ::waitpid(waiting, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(sameBytes(factsOf(name)->bytes, text));
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"file.txt", "second"}));
}

INSTANTIATE_TEST_SUITE_P(AfterARename, ReplacedWhileWaiting,
                         ::testing::Values(Writer::Save, Writer::Saver),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return info.param == Writer::Save ? "APane" : "TheConvertersSaver";
                         });

// ---- A lock that another user holds ----

enum class LockKind { Posix, OpenFileDescription };

struct HeldLockCase {
    const char* what;
    LockKind kind;
    short type;    // F_RDLCK or F_WRLCK
    mode_t mode;   // of the file; nobody opens it for what the lock needs
    bool twoNames; // so that the save writes in place
    Writer writer;
    bool saved; // a shared lock does not keep a rename off
};

class HeldLock : public FaultFolderTest, public ::testing::WithParamInterface<HeldLockCase> {};

// Another user who may open the file holds a lock on it as long as it likes: the save tries
// again for a short while, then fails as any failed save does, and the old file stays whole.
TEST_P(HeldLock, TheSaveGivesUpInAShortTimeAndTheOldFileStays) {
    const HeldLockCase& row = GetParam();
    if (!isRoot()) {
        GTEST_SKIP() << "the lock is nobody's";
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string name = path("shared.txt");
    writeBytes(name, kOld, row.mode);
    if (row.twoNames) {
        ASSERT_EQ(::link(name.c_str(), path("second").c_str()), 0);
    }
    const std::optional<FileFacts> before = factsOf(name);
    const std::vector<std::string> entries = entriesOf(dir);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd =
            becomeNobody() ? ::open(name.c_str(), row.type == F_RDLCK ? O_RDONLY : O_RDWR) : -1;
        struct flock lock {};
        lock.l_type = row.type;
        lock.l_whence = SEEK_SET;
        const int command = row.kind == LockKind::Posix ? F_SETLK : F_OFD_SETLK;
        if (fd < 0 || ::fcntl(fd, command, &lock) != 0) {
            ::_exit(1);
        }
        static_cast<void>(::write(ready[1], "!", 1));
        char byte = 0;
        static_cast<void>(::read(release[0], &byte, 1));
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    if (!locked) {
        ::close(release[1]);
        ::waitpid(holder, &status, 0);
        FAIL() << "nobody could not take the lock";
    }
    const auto start = std::chrono::steady_clock::now();
    const int saved = exitStatusOfSave(row.writer, name, "the new text\n");
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(release[1]);
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The bound on a save that cannot go on, with room for a busy machine.
    EXPECT_LT(took, parvelin::kSaveLockWait + std::chrono::seconds(3));
    const std::optional<FileFacts> after = factsOf(name);
    ASSERT_TRUE(after.has_value());
    if (row.saved) {
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(after->bytes, "the new text\n");
    } else {
        EXPECT_NE(saved, 0) << "the save went on under another's lock";
        EXPECT_EQ(after->bytes, kOld);
        EXPECT_EQ(after->inode, before->inode);
        EXPECT_EQ(after->links, before->links);
    }
    EXPECT_EQ(entriesOf(dir), entries);
}

INSTANTIATE_TEST_SUITE_P(
    ByNobody, HeldLock,
    ::testing::Values(
        HeldLockCase{"a POSIX read lock, two names, a window saves", LockKind::Posix, F_RDLCK, 0644,
                     true, Writer::Save, false},
        HeldLockCase{"an OFD read lock, two names, a window saves", LockKind::OpenFileDescription,
                     F_RDLCK, 0644, true, Writer::Save, false},
        HeldLockCase{"a POSIX read lock, two names, the converter's saver", LockKind::Posix,
                     F_RDLCK, 0644, true, Writer::Saver, false},
        HeldLockCase{"an OFD read lock, two names, the converter's saver",
                     LockKind::OpenFileDescription, F_RDLCK, 0644, true, Writer::Saver, false},
        HeldLockCase{"a POSIX write lock on a 0666 file, a window saves", LockKind::Posix, F_WRLCK,
                     0666, false, Writer::Save, false},
        HeldLockCase{"an OFD write lock on a 0666 file, the converter's saver",
                     LockKind::OpenFileDescription, F_WRLCK, 0666, false, Writer::Saver, false},
        HeldLockCase{"an OFD read lock, one name, a window saves by a rename",
                     LockKind::OpenFileDescription, F_RDLCK, 0644, false, Writer::Save, true}),
    NameByWhat());

// ---- A file planted under a copy's name ----

// The name an interrupted save of name would leave its copy under: the stem of the file that a
// saver gathers in beside it, while the saver lives.
std::string copyNameBeside(const std::string& folder, const std::string& name) {
    FileSaver saver(folder + '/' + name);
    if (!saver.append("x").ok()) {
        return {};
    }
    for (const std::string& entry : entriesOf(folder)) {
        if (entry.starts_with(".~pv") && entry.size() > 21) {
            return entry.substr(0, 21) + "o12345678";
        }
    }
    return {};
}

enum class Planted { OthersLinkToAWritableFile, RootsWithTwoNames, RootsReadableByAll, RootsOwn };

struct PlantedCopyCase {
    const char* what;
    Planted planted;
    bool named; // whether the load names it as the earlier text
};

class PlantedCopy : public FaultFolderTest,
                    public ::testing::WithParamInterface<PlantedCopyCase> {};

// Only a copy a save of the user's made counts: one name, the user's, mode 0600. Anything else
// at such a name holds text someone else may have written, and is neither named nor touched.
TEST_P(PlantedCopy, OnlyTheUsersOwnCopyIsNamed) {
    const PlantedCopyCase& row = GetParam();
    if (!isRoot()) {
        GTEST_SKIP() << "the planting user is nobody";
    }
    const std::string shared = makeFolder("shared", 01777);
    const std::string name = shared + "/file.txt";
    writeBytes(name, kOld);
    // In place: the saver's gathering file shows the stem.
    ASSERT_EQ(::link(name.c_str(), (shared + "/second").c_str()), 0);
    const std::string copyName = copyNameBeside(shared, "file.txt");
    ASSERT_FALSE(copyName.empty());
    const std::string copy = shared + '/' + copyName;
    const std::string writable = shared + "/notes";
    writeBytes(writable, "what anyone may write\n", 0666);
    switch (row.planted) {
    case Planted::OthersLinkToAWritableFile:
        ASSERT_EQ(
            inChild(kNobody, [&] { return ::link(writable.c_str(), copy.c_str()) == 0 ? 0 : 1; }),
            0);
        break;
    case Planted::RootsWithTwoNames:
        writeBytes(copy, kOld, 0600);
        ASSERT_EQ(::link(copy.c_str(), (shared + "/another").c_str()), 0);
        break;
    case Planted::RootsReadableByAll:
        writeBytes(copy, kOld, 0644);
        break;
    case Planted::RootsOwn:
        writeBytes(copy, kOld, 0600);
        break;
    }
    const std::vector<std::string> entries = entriesOf(shared);
    FileResult result;
    EXPECT_EQ(readWhole(name, result), kOld);
    EXPECT_TRUE(result.ok());
    if (row.named) {
        EXPECT_NE(result.earlierText, "");
    } else {
        EXPECT_EQ(result.earlierText, "");
        EXPECT_EQ(entriesOf(shared), entries) << "a file that is no copy was renamed";
        const FileResult saved = parvelin::saveFile(name, "the new text\n");
        EXPECT_TRUE(saved.ok());
        EXPECT_EQ(saved.earlierText, "");
        EXPECT_EQ(entriesOf(shared), entries) << "a file that is no copy was removed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    BesideTheFile, PlantedCopy,
    ::testing::Values(
        PlantedCopyCase{"nobody's hard link to root's world-writable file",
                        Planted::OthersLinkToAWritableFile, false},
        PlantedCopyCase{"root's file with two names", Planted::RootsWithTwoNames, false},
        PlantedCopyCase{"root's file that all may read", Planted::RootsReadableByAll, false},
        PlantedCopyCase{"root's own copy", Planted::RootsOwn, true}),
    NameByWhat());

// ---- Links of /proc that stand for an open file ----

enum class OpenFile { Named, Deleted, Memfd };

struct MagicLinkCase {
    const char* what;
    OpenFile file;
    const char* prefix; // /proc/self/fd/ or /dev/fd/
    bool reached;
};

class MagicLink : public FaultFolderTest, public ::testing::WithParamInterface<MagicLinkCase> {};

// Such a link reaches the file it stands for, as the kernel's open does, or is refused: never
// followed by its text, which for a removed file or a memfd names a file that is not there.
TEST_P(MagicLink, ReachesTheOpenFileOrIsRefused) {
    const MagicLinkCase& row = GetParam();
    const std::string name = path("del.txt");
    writeBytes(name, kOld);
    int fd = -1;
    if (row.file == OpenFile::Memfd) {
        fd = ::memfd_create("parvelin-test", MFD_CLOEXEC);
        ASSERT_EQ(::write(fd, kOld.data(), kOld.size()), static_cast<ssize_t>(kOld.size()));
    } else {
        fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    }
    ASSERT_GE(fd, 0);
    if (row.file == OpenFile::Deleted) {
        ASSERT_EQ(::unlink(name.c_str()), 0);
    }
    const std::vector<std::string> entries = entriesOf(dir);
    // Only what the link's text names: other programs may change / meanwhile.
    const auto deletedIn = [](const std::string& folder) {
        std::vector<std::string> found;
        for (const std::string& entry : entriesOf(folder)) {
            if (entry.ends_with("(deleted)")) {
                found.push_back(entry);
            }
        }
        return found;
    };
    const std::vector<std::string> root = deletedIn("/");
    const std::string link = row.prefix + std::to_string(fd);

    FileResult loaded;
    const std::string text = readWhole(link, loaded);
    const FileResult saved = parvelin::saveFile(link, "the new text\n");
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::string held(static_cast<std::size_t>(st.st_size), '\0');
    ASSERT_EQ(::pread(fd, held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
    ::close(fd);
    if (row.reached) {
        EXPECT_TRUE(loaded.ok());
        EXPECT_EQ(text, kOld);
        EXPECT_TRUE(saved.ok()) << saved.error.message();
        // Saved as through the file's own name: by a rename where nothing is lost by it.
        EXPECT_EQ(factsOf(name)->bytes, "the new text\n");
    } else {
        EXPECT_EQ(loaded.status, FileStatus::OpenFailed);
        EXPECT_EQ(saved.status, FileStatus::OpenFailed);
        EXPECT_EQ(held, kOld);
    }
    EXPECT_EQ(entriesOf(dir), entries) << "a file was made beside where the file was";
    EXPECT_EQ(deletedIn("/"), root) << "a file was made in /";
}

INSTANTIATE_TEST_SUITE_P(
    ProcFd, MagicLink,
    ::testing::Values(
        MagicLinkCase{"a file with a name, through proc", OpenFile::Named, "/proc/self/fd/", true},
        MagicLinkCase{"a file with a name, through dev", OpenFile::Named, "/dev/fd/", true},
        MagicLinkCase{"a removed file, through proc", OpenFile::Deleted, "/proc/self/fd/", false},
        MagicLinkCase{"a removed file, through dev", OpenFile::Deleted, "/dev/fd/", false},
        MagicLinkCase{"a memfd, through proc", OpenFile::Memfd, "/proc/self/fd/", false},
        MagicLinkCase{"a memfd, through dev", OpenFile::Memfd, "/dev/fd/", false}),
    NameByWhat());

// ---- Files that say they are empty ----

struct SystemFileCase {
    const char* what;
    const char* path;
};

class SystemFile : public ::testing::TestWithParam<SystemFileCase> {};

// The kernel's files say 0 bytes and hold a text all the same: it is read to its end, as a
// plain read of the file gives it.
TEST_P(SystemFile, IsReadToItsEnd) {
    const SystemFileCase& row = GetParam();
    std::ifstream file(row.path, std::ios::binary);
    if (!file) {
        GTEST_SKIP() << row.path << " is not on this system";
    }
    const std::string expected{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
    ASSERT_FALSE(expected.empty());
    struct stat st {};
    ASSERT_EQ(::stat(row.path, &st), 0);
    FileResult result;
    EXPECT_EQ(readWhole(row.path, result), expected) << "it says " << st.st_size << " bytes";
    EXPECT_TRUE(result.ok());
}

INSTANTIATE_TEST_SUITE_P(
    ProcAndSys, SystemFile,
    ::testing::Values(SystemFileCase{"the kernel's version", "/proc/version"},
                      SystemFileCase{"a setting of the kernel", "/proc/sys/kernel/ostype"},
                      SystemFileCase{"the command line, with its NUL bytes", "/proc/self/cmdline"},
                      SystemFileCase{"the processors the system may have",
                                     "/sys/devices/system/cpu/possible"}),
    NameByWhat());

} // namespace
