// SPDX-License-Identifier: GPL-3.0-or-later
#include "filefaults.h"
#include "posixio.h"
#include "rownames.h"
#include "safefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;
using namespace filefaults;

// Gathers the pieces readFile hands over into one string. The status goes out through result, and
// the bytes come back even when the read failed, so callers check both. A count is kept only when
// pieces is given. An empty piece fails the test, so a file of no bytes must bring no call at all.
std::string readAll(const std::string& path, FileResult& result, int* pieces = nullptr) {
    std::string bytes;
    result = parvelin::readFile(path, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        bytes.append(piece);
        if (pieces != nullptr) {
            ++*pieces;
        }
    });
    return bytes;
}

// ---- Reading ----

using SafeFileRead = FaultFolderTest;

TEST_F(SafeFileRead, ReadsARegularFileWholeInPieces) {
    // The lengths sit around the piece size of 256 KiB: nothing, far less than a piece, exactly
    // one, one byte more, and several with an odd rest.
    const std::string table[] = {
        "",
        "one line\r\n",
        std::string(256 * 1024, 'a'),
        std::string(256 * 1024 + 1, 'b'),
        randomBytes(3 * 1024 * 1024 + 17, 8),
    };
    for (const std::string& bytes : table) {
        SCOPED_TRACE(bytes.size());
        writeBytes(path("in"), bytes);
        FileResult result;
        int pieces = 0;
        EXPECT_TRUE(sameBytes(readAll(path("in"), result, &pieces), bytes));
        EXPECT_EQ(result.status, FileStatus::Ok);
        // The length divided by the piece size, rounded up: 0 bytes give 0 pieces, 262144 give 1,
        // 262145 give 2, and 3 MiB + 17 give 13. Short pieces in the middle of a file would raise
        // the count and fail here.
        EXPECT_EQ(pieces, static_cast<int>((bytes.size() + 256 * 1024 - 1) / (256 * 1024)));
    }
    // Through a symbolic link, the file it points to.
    ASSERT_EQ(::symlink("in", path("link").c_str()), 0);
    FileResult result;
    // The last round of the loop left table[4] in the file, so that is what the link must lead to.
    EXPECT_TRUE(sameBytes(readAll(path("link"), result), table[4]));
    EXPECT_TRUE(result.ok());
}

TEST_F(SafeFileRead, RefusesWhatIsNoRegularFileWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    // The descriptor is held until all rows are done and closed at the end of the test.
    const int sock = bindSocket(path("socket"));
    ASSERT_EQ(::symlink("fifo", path("to-fifo").c_str()), 0);
    struct Row {
        const char* name;
        FileStatus status;
    };
    // Both links and direct names are tried, because a look that does not follow the link would
    // see a link and not the FIFO behind it. A name below a folder that does not exist counts as
    // Missing too.
    std::vector<Row> table = {
        {"fifo", FileStatus::NotRegular},   {"to-fifo", FileStatus::NotRegular},
        {"folder", FileStatus::NotRegular}, {"socket", FileStatus::NotRegular},
        {"missing", FileStatus::Missing},   {"missing/deeper", FileStatus::Missing},
    };
    // Making a device node needs privileges, so this row joins the table only for root.
    if (isRoot()) {
        // A device of its own, like /dev/zero, that never ends.
        ASSERT_EQ(::mknod(path("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        table.push_back({"zero", FileStatus::NotRegular});
    }
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // A plain open of a FIFO for reading blocks until a writer comes, and /dev/zero has no
        // end, so a mistake here would hang the run instead of failing an expectation. Each row
        // gets a watchdog of its own.
        const Watchdog watchdog;
        FileResult result;
        // No byte may reach the callback before the refusal.
        EXPECT_EQ(readAll(path(row.name), result), "");
        EXPECT_EQ(result.status, row.status);
    }
    ::close(sock);
}

// The file grows faster than it is read: 1 MiB is appended for each piece of 256 KiB. A reader
// that ran until end of file would not finish until the disk was full, so the length must be taken
// once, at the start.
TEST_F(SafeFileRead, AGrowingFileIsReadOnlyToTheLengthItHadWhenOpened) {
    const std::string start = randomBytes(1024 * 1024, 3);
    writeBytes(path("log"), start);
    const int appender = ::open(path("log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appender, 0);
    const std::string more(1024 * 1024, 'x');
    // An ASSERT inside the callback leaves only the callback; readFile goes on with the next
    // piece.
    const FileResult result = parvelin::readFile(path("log"), [&](std::string_view) {
        ASSERT_EQ(::write(appender, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    });
    ::close(appender);
    EXPECT_TRUE(result.ok());
    FileResult again;
    // The first read saw 1 MiB, which is 4 pieces, and each call appended 1 MiB, so the file now
    // holds 5 MiB. A fifth call in the first read would make it 6 MiB and fail here.
    EXPECT_EQ(readAll(path("log"), again).size(), start.size() + 4 * more.size())
        << "the file grew by one piece for each piece read";

    std::string read;
    // The first call cuts the file to 1000 bytes while the reader stands at 256 KiB, past the new
    // end. The next read gets nothing, and the loop must stop there although the length taken at
    // the start was 5 MiB. Only the bytes are checked, not the status.
    static_cast<void>(parvelin::readFile(path("log"), [&](std::string_view piece) {
        read.append(piece);
        ASSERT_EQ(::truncate(path("log").c_str(), 1000), 0);
    }));
    EXPECT_EQ(read.size(), 256U * 1024U) << "a file cut short ends where it ends";
}

// One thread keeps putting a FIFO and a regular file at the same name by turns while the other
// reads it. A reader that looks first and then opens without care would sooner or later open a
// FIFO it took for a file, and block.
TEST_F(SafeFileRead, AFifoSwappedInAfterTheLookDoesNotBlock) {
    const std::string name = path("swapped");
    const std::string text = "regular text";
    writeBytes(name, text);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        for (int round = 0; !stop; ++round) {
            // Fresh names for every round; the rename then moves each one onto the shared name, so
            // they do not pile up.
            const std::string number = std::to_string(round);
            const std::string fifo = path("f") + number;
            const std::string file = path("r") + number;
            // The rename replaces the old entry in one step, so the name exists at every moment
            // and Missing is no acceptable answer in the loop below.
            if (::mkfifo(fifo.c_str(), 0644) == 0) {
                ::rename(fifo.c_str(), name.c_str());
            }
            // The text is written before the file gets the shared name, so a reader that opens it
            // there finds all of it.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) {
                static_cast<void>(::write(fd, text.data(), text.size()));
                ::close(fd);
                ::rename(file.c_str(), name.c_str());
            }
        }
    });
    // At least 3000 attempts are made. If by then one of the two counts is still 0, the loop goes
    // on until both are above 0 or 200000 attempts are reached, and in that last case the
    // expectations at the end fail.
    int regular = 0;
    int refused = 0;
    {
        // One watchdog for all attempts; its block ends before the swapper is joined.
        const Watchdog watchdog;
        // Until both kinds have been met: on a busy machine the swapper may get few turns.
        for (int attempt = 0;
             attempt < 3000 || ((regular == 0 || refused == 0) && attempt < 200000); ++attempt) {
            FileResult result;
            const std::string bytes = readAll(name, result);
            if (result.ok()) {
                ++regular;
                EXPECT_EQ(bytes, text);
            } else {
                ++refused;
                EXPECT_EQ(result.status, FileStatus::NotRegular);
            }
        }
    }
    // The swapper runs until it sees this, so the order matters: a join first would wait forever.
    // The thread also uses name, text and stop by reference, so it must be gone before they are.
    stop = true;
    swapper.join();
    EXPECT_GT(regular, 0);
    EXPECT_GT(refused, 0);
}

// ---- Saving ----

using SafeFileSave = FaultFolderTest;

// One row of the save tests: arrange builds the situation, text is saved into it under sizeLimit,
// and status and sameInode say what must come out. On any status but Ok the old text is expected
// instead of the new one.
struct SaveCase {
    const char* what;
    bool needsRoot;
    Arrange arrange;
    std::string text;
    FileStatus status;
    bool sameInode; // the old file itself receives the text
    // In bytes, and in force only during the save. Rows that leave it out run without a limit.
    rlim_t sizeLimit = RLIM_INFINITY;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SaveCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const SaveCase& row, std::ostream* os) {
    *os << row.what;
}

std::vector<SaveCase> saveCases() {
    // 307200 bytes, well above the 65536 of the rows with a size limit, so there the write breaks
    // off part of the way. The other text is only 14 bytes long.
    const std::string big(300 * 1024, 'n');
    const std::string text = "the new text\r\n";
    return {
        {"one name", false, oneName, text, FileStatus::Ok, false},
        {"one name, a longer text", false, oneName, big, FileStatus::Ok, false},
        {"one name, a size limit", false, oneName, big, FileStatus::WriteFailed, true, 64 * 1024},
        {"two names", false, withTwoNames, big, FileStatus::Ok, true},
        {"two names, a shorter text", false, withTwoNames, "x", FileStatus::Ok, true},
        {"two names, a size limit", false, withTwoNames, big, FileStatus::WriteFailed, true,
         64 * 1024},
        {"symbolic link", false,
         [](FaultFolderTest& test) {
             // The save goes through the link, while the checks look at the file behind it. The
             // link's target is relative, so it is resolved from the link's own folder.
             const Arranged file = oneName(test);
             EXPECT_EQ(::symlink("file.txt", test.path("link").c_str()), 0);
             return Arranged{test.path("link"), file.check};
         },
         big, FileStatus::Ok, false},
        {"a name of 250 bytes", false,
         [](FaultFolderTest& test) {
             // Linux file systems commonly allow 255 bytes in a name, so a fresh file beside this
             // one cannot be named by adding more than five bytes to the old name.
             writeBytes(test.path(std::string(250, 'l')), kOld);
             return Arranged{test.path(std::string(250, 'l')), test.path(std::string(250, 'l'))};
         },
         text, FileStatus::Ok, false},
        {"a name of 255 bytes, two names", false,
         [](FaultFolderTest& test) {
             // Here the name is at the limit and nothing can be added to it. The second name also
             // asks for a write into the same inode, since a rename would part the two names.
             const std::string name = test.path(std::string(255, 'm'));
             writeBytes(name, kOld);
             EXPECT_EQ(::link(name.c_str(), test.path("short").c_str()), 0);
             return Arranged{name, name};
         },
         text, FileStatus::Ok, true},
        {"a user attribute", false,
         [](FaultFolderTest& test) {
             // The row expects the same inode: a fresh file renamed over this one would start
             // without the attribute.
             const Arranged file = oneName(test);
             EXPECT_EQ(::setxattr(file.check.c_str(), "user.origin", "kept", 4, 0), 0)
                 << std::strerror(errno);
             return file;
         },
         big, FileStatus::Ok, true},
        {"an access control list", false,
         [](FaultFolderTest& test) {
             // As with the attribute, the list belongs to the inode, so the old file itself has to
             // receive the text.
             const Arranged file = oneName(test);
             EXPECT_TRUE(setAccessAcl(file.check, kOtherUser)) << std::strerror(errno);
             return file;
         },
         text, FileStatus::Ok, true},
        {"set-user-id and set-group-id bits", false,
         [](FaultFolderTest& test) {
             // 06755 is set-user-id (04000) and set-group-id (02000) on top of 0755. Linux may
             // drop both bits when a file is written or changes owner, so they have to be there
             // again after the save.
             writeBytes(test.path("tool"), kOld, 06755);
             return Arranged{test.path("tool"), test.path("tool")};
         },
         text, FileStatus::Ok, false},
        {"another user's file", true,
         [](FaultFolderTest& test) {
             const Arranged file = oneName(test);
             // Root can give a fresh file to the old owner, which is why this row does not ask for
             // the same inode.
             EXPECT_EQ(::chown(file.check.c_str(), kOtherUser, kOtherUser), 0);
             return file;
         },
         text, FileStatus::Ok, false},
        // Renaming over it is refused after the fresh file was written; writing it in place is
        // refused too.
        {"an append-only file", true,
         [](FaultFolderTest& test) {
             // The file gets its old text first; once it is append-only it can no longer be
             // rewritten or replaced.
             const Arranged file = oneName(test);
             test.makeAppendOnly(file.check);
             return file;
         },
         text, FileStatus::WriteFailed, true},
        {"a folder that takes no new file", true, inImmutableFolder, big, FileStatus::Ok, true},
        {"a folder that takes no new file, a shorter text", true, inImmutableFolder, "",
         FileStatus::Ok, true},
        {"a folder that takes no new file, a size limit", true, inImmutableFolder, big,
         FileStatus::WriteFailed, true, 64 * 1024},
        {"a full disk", true, onSmallDisk, big, FileStatus::WriteFailed, true},
        {"a full disk, two names", true,
         [](FaultFolderTest& test) {
             // The second name must lie on the small disk too, because a hard link cannot cross
             // file systems.
             const Arranged file = onSmallDisk(test);
             EXPECT_EQ(::link(file.check.c_str(), (test.path("small") + "/second").c_str()), 0);
             return file;
         },
         big, FileStatus::WriteFailed, true},
        {"a full disk, a folder that takes no new file", true,
         [](FaultFolderTest& test) {
             // The flag comes last, because afterwards nothing can be created in the folder. It
             // sits on the folder and not on the file, so the file itself can still be written in
             // place.
             const Arranged file = onSmallDisk(test);
             test.makeImmutable(test.path("small"));
             return file;
         },
         big, FileStatus::WriteFailed, true},
        {"a full disk, a text that fits", true, onSmallDisk, text, FileStatus::Ok, false},
    };
}

class SafeFileSaveFaults : public FaultFolderTest,
                           public ::testing::WithParamInterface<SaveCase> {};

// Under each fault: the status, and the old file's bytes, inode, owner, mode, links and
// attributes, and nothing else left in its folder.
TEST_P(SafeFileSaveFaults, KeepsWhatTheFileIsAndNeverLosesTheOldText) {
    const SaveCase& row = GetParam();
    // Skipped before anything is arranged, so no row is left half set up.
    if (row.needsRoot && !isRoot()) {
        GTEST_SKIP() << "only root can set this fault up";
    }
    // An empty result means there is nothing to compare with later, so the test stops before using
    // it.
    const std::optional<Before> before = arrangeAndLook(*this, row.arrange);
    ASSERT_TRUE(before.has_value());

    FileResult result;
    {
        // A file size limit holds for the whole process, so the block keeps it to this one call
        // and lifts it before the checks.
        const FileSizeLimit limit(row.sizeLimit);
        result = parvelin::saveFile(before->file.save, row.text);
    }
    EXPECT_EQ(result.status, row.status) << result.error.message();
    // Holds for the failing rows as well: no save in this table may end by reporting a kept copy.
    EXPECT_EQ(result.keptCopy, "");
    expectSaved(*before, row.status == FileStatus::Ok ? row.text : kOld, row.sameInode);
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeFileSaveFaults, ::testing::ValuesIn(saveCases()), NameByWhat());

TEST_F(SafeFileSave, ASymbolicLinkStaysALinkAndItsTargetIsWritten) {
    makeFolder("elsewhere");
    ASSERT_EQ(::symlink("elsewhere/target.txt", path("link").c_str()), 0);
    // In the first round the link points to a file that does not exist yet, so the save must
    // create the target. In the second round the target is there and gets replaced.
    for (const std::string text : {"first, made through the link", "second, over it"}) {
        EXPECT_TRUE(parvelin::saveFile(path("link"), text).ok());
        // readlink adds no terminator and returns the length, which cuts the buffer down to the 20
        // characters of the target. A failure gives -1; max turns that into an empty string
        // instead of a huge size.
        std::string target(100, '\0');
        target.resize(static_cast<std::size_t>(
            std::max<ssize_t>(0, ::readlink(path("link").c_str(), target.data(), target.size()))));
        EXPECT_EQ(target, "elsewhere/target.txt");
        EXPECT_EQ(factsOf(path("elsewhere/target.txt"))->bytes, text);
        EXPECT_EQ(entriesOf(path("elsewhere")), std::vector<std::string>{"target.txt"});
    }
}

TEST_F(SafeFileSave, ANewFileGetsTheUsualModeAndNothingBeside) {
    const std::string text = "a new file\r\n";
    EXPECT_TRUE(parvelin::saveFile(path("new.txt"), text).ok());
    // The mask can only be read by setting another one, so it is put back at once. This comes
    // after the save, which must run under the real mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::optional<FileFacts> facts = factsOf(path("new.txt"));
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->bytes, text);
    // With a mask of 022 this is 0666 & ~022 = 0644. The mode from factsOf carries the file type
    // as well, hence S_IFREG.
    EXPECT_EQ(facts->mode, S_IFREG | (0666 & ~mask));
    EXPECT_EQ(facts->uid, ::geteuid());
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"new.txt"});

    // Where no new file can be made, nothing is made.
    struct Row {
        const char* what;
        std::string name;
    };
    // The first fails because folders on the way do not exist, the second because a regular file
    // stands where a folder is needed.
    const Row table[] = {
        {"a missing folder", path("no/such/folder/new.txt")},
        {"a name under a file", path("new.txt/below")},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(parvelin::saveFile(row.name, text).ok());
        // new.txt from the first part is still the only entry: no folder was made on the way and
        // no fresh file was left behind.
        EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"new.txt"});
    }
    // Last in the test, because nothing more can be created in the folder once it is immutable.
    if (isRoot()) {
        makeImmutable(dir);
        EXPECT_EQ(parvelin::saveFile(path("other.txt"), text).status, FileStatus::OpenFailed);
        EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"new.txt"});
    }
}

// A FIFO, a socket, a device or a folder is refused, never replaced and never waited on.
TEST_F(SafeFileSave, RefusesWhatIsNoRegularFile) {
    std::vector<std::string> names = makeNoRegularFiles();
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    names.emplace_back("folder");
    // Listed after everything is set up, so anything a refused save leaves behind shows as a
    // difference.
    const std::vector<std::string> folder = entriesOf(dir);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::optional<FileFacts> before = factsOf(path(name));
        {
            // A plain open of a FIFO for writing blocks until a reader comes, so a missed refusal
            // would hang here.
            const Watchdog watchdog;
            EXPECT_EQ(parvelin::saveFile(path(name), "text").status, FileStatus::NotRegular);
            // The saver must refuse at the first append already, and commit must repeat that
            // status rather than give a new one.
            FileSaver saver(path(name));
            EXPECT_EQ(saver.append("text").status, FileStatus::NotRegular);
            EXPECT_EQ(saver.commit().status, FileStatus::NotRegular);
        }
        const std::optional<FileFacts> after = factsOf(path(name));
        ASSERT_TRUE(after.has_value());
        // The mode includes the file type; together with the inode it shows that the very same
        // object is still at the name.
        EXPECT_EQ(after->mode, before->mode);
        EXPECT_EQ(after->inode, before->inode);
        EXPECT_EQ(entriesOf(dir), folder);
    }
    // With a reader waiting, a FIFO would take the text: it is still refused.
    const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the open return although no writer exists. With a reader present, a writer's
    // open would succeed, so only a check of the file type can refuse now.
    ASSERT_GE(reader, 0);
    EXPECT_EQ(parvelin::saveFile(path("fifo"), "text").status, FileStatus::NotRegular);
    char byte = 0;
    // 0 means that no writer has the FIFO open, -1 that nothing is there to read. A result of 1
    // would mean that some of the text got in.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

// ---- Saving output of unknown length ----

using SafeFileSaver = FaultFolderTest;

// One row for FileSaver. With commit false the saver is destroyed without a commit, and the old
// file must stay untouched. The name is a std::string because saverCases adds to it.
struct SaverCase {
    std::string what;
    bool needsRoot;
    Arrange arrange;
    bool sameInode;
    bool commit;
};

void PrintTo(const SaverCase& row, std::ostream* os) {
    *os << row.what;
}

// Turns each place into two rows, first without a commit and then, with ", committed" added to the
// name, with one.
std::vector<SaverCase> saverCases() {
    // A new file, one name and two names are the rows of the portable SaverWays, which run
    // here and on Windows; a folder made immutable needs Linux and root.
    const SaverCase places[] = {
        {"a folder that takes no new file", true, inImmutableFolder, true, false},
    };
    std::vector<SaverCase> rows;
    for (const SaverCase& place : places) {
        rows.push_back(place);
        SaverCase committed = place;
        committed.what += ", committed";
        committed.commit = true;
        rows.push_back(committed);
    }
    return rows;
}

class SafeFileSaverRows : public FaultFolderTest,
                          public ::testing::WithParamInterface<SaverCase> {};

// Appends several pieces, checks that the file still has its old bytes, then commits or simply
// lets the saver go. The final checks run after the saver's block, so they also see what its
// destructor leaves behind.
TEST_P(SafeFileSaverRows, GathersPiecesAndPutsThemInPlaceAtCommitOnly) {
    const SaverCase& row = GetParam();
    if (row.needsRoot && !isRoot()) {
        GTEST_SKIP() << "only root can set this folder up";
    }
    std::string whole;
    std::vector<std::string> pieces;
    // 2401170 bytes in all, from pieces of very different lengths, an empty one among them that
    // must be accepted and add nothing. Each length is also the seed, so the contents are the same
    // in every run.
    for (const std::size_t size : {1U, 4000U, 300000U, 0U, 2U * 1024U * 1024U, 17U}) {
        pieces.push_back(randomBytes(size, static_cast<unsigned>(size)));
        whole += pieces.back();
    }
    const bool commit = row.commit;
    const Arranged file = row.arrange(*this);
    const std::optional<FileFacts> before = factsOf(file.check);
    // Taken before the saver exists, so a file it leaves in the folder is noticed at the end.
    const std::vector<std::string> folder = entriesOf(folderOf(file.check));
    {
        FileSaver saver(file.save);
        for (const std::string& piece : pieces) {
            ASSERT_TRUE(saver.append(piece).ok());
        }
        // An empty string stands for a file that is not there, on both sides of the comparison.
        EXPECT_TRUE(sameBytes(factsOf(file.check) ? factsOf(file.check)->bytes : "",
                              before ? before->bytes : ""))
            << "nothing is in place before the commit";
        if (commit) {
            EXPECT_TRUE(saver.commit().ok());
        }
    }
    const std::optional<FileFacts> after = factsOf(file.check);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(sameBytes(after->bytes, commit ? whole : before->bytes));
    // Without a commit nothing may have been replaced, so the inode must match whatever the row
    // says.
    if (row.sameInode || !commit) {
        EXPECT_EQ(after->inode, before->inode);
    }
    EXPECT_EQ(after->mode, before->mode);
    EXPECT_EQ(after->links, before->links);
    EXPECT_EQ(entriesOf(folderOf(file.check)), folder);
}

// A text gathered whole that cannot be put in place: a second commit tells the same failure.
TEST_F(SafeFileSaver, ACommitThatFailsKeepsItsFailure) {
    if (!isRoot()) {
        GTEST_SKIP() << "mounting a small disk needs root";
    }
    // Two names make the save write in place, and the gathered text leaves no room for that.
    const std::string target = onSmallDisk(*this).save;
    const std::string other = folderOf(target) + "/other.txt";
    // Hard links need one file system, so the second name is made beside the first on the small
    // disk.
    ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
    FileSaver saver(target);
    // This must succeed: the test is about a failure that first shows in commit.
    ASSERT_TRUE(saver.append(std::string(40 * 1024, 'p')).ok());
    const FileResult first = saver.commit();
    ASSERT_EQ(first.status, FileStatus::WriteFailed);
    const FileResult again = saver.commit();
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.error, first.error) << "the same failure, not a use after commit";
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeFileSaverRows, ::testing::ValuesIn(saverCases()), NameByWhat());

// Another program changes what stands at the name between a saver's look and its commit: the
// text goes to what stands there then, whole, and nothing is left beside it.
TEST_F(SafeFileSaver, WhatAppearsAtTheNameBeforeTheCommitReceivesTheText) {
    struct Row {
        const char* what;
        bool existsAtStart;
        // Runs between the last append and the commit and plays the other program. An ASSERT in it
        // ends only the function itself, not the test.
        std::function<void(const std::string& name)> meanwhile;
    };
    const Row rows[] = {
        {"a file made where there was none", false,
         [](const std::string& name) {
             writeBytes(name, "theirs");
         }},
        {"a file put at the name in place of the old one", true,
         [](const std::string& name) {
             // Written beside the name and then renamed, so the name leads to a new inode while
             // other.txt still holds the old one.
             writeBytes(name + ".theirs", "theirs");
             ASSERT_EQ(::rename((name + ".theirs").c_str(), name.c_str()), 0);
         }},
        {"the old file removed", true,
         [](const std::string& name) {
             // Only this name goes; the old text lives on under other.txt, and the commit has to
             // make the file anew.
             ASSERT_EQ(::unlink(name.c_str()), 0);
         }},
    };
    const std::string text = randomBytes(600 * 1024, 27);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = path("out.txt");
        ::unlink(name.c_str());
        // A second name makes the saver write in place, where a rename would not notice.
        const std::string other = path("other.txt");
        ::unlink(other.c_str());
        // Both names were removed above, since every round uses the same two. The first row starts
        // with neither.
        if (row.existsAtStart) {
            writeBytes(name, kOld);
            ASSERT_EQ(::link(name.c_str(), other.c_str()), 0);
        }
        {
            FileSaver saver(name);
            // The saver has taken its text, and with it its view of the name, before the change
            // happens.
            ASSERT_TRUE(saver.append(text).ok());
            row.meanwhile(name);
            const FileResult committed = saver.commit();
            EXPECT_TRUE(committed.ok()) << committed.error.message();
        }
        const std::optional<FileFacts> after = factsOf(name);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(sameBytes(after->bytes, text));
        std::vector<std::string> expected{"out.txt"};
        if (row.existsAtStart) {
            // The lists are compared in order, and other.txt sorts before out.txt.
            expected.insert(expected.begin(), "other.txt");
        }
        EXPECT_EQ(entriesOf(dir), expected);
    }
}

struct PartWayCase {
    const char* what;
    Arrange arrange;
};

void PrintTo(const PartWayCase& row, std::ostream* os) {
    *os << row.what;
}

class SafeFileSaverPartWay : public FaultFolderTest,
                             public ::testing::WithParamInterface<PartWayCase> {};

// Appends under a size limit until something fails, then checks that the failure is remembered and
// that the old file kept its bytes and its inode.
TEST_P(SafeFileSaverPartWay, AFailurePartWayLeavesTheOldFile) {
    const Arranged file = GetParam().arrange(*this);
    const std::optional<FileFacts> before = factsOf(file.check);
    const std::vector<std::string> folder = entriesOf(dir);
    {
        // Declared before the saver, so it is lifted only after the saver has been destroyed.
        const FileSizeLimit limit(64 * 1024);
        FileSaver saver(file.save);
        FileResult result;
        // Up to 1000 KiB against a limit of 64 KiB. The failure may come in an append or, if the
        // data is held back, in the commit below; both are accepted.
        for (int i = 0; i < 10 && result.ok(); ++i) {
            result = saver.append(std::string(100 * 1024, 'p'));
        }
        if (result.ok()) {
            result = saver.commit();
        }
        EXPECT_EQ(result.status, FileStatus::WriteFailed);
        const FileResult again = saver.commit();
        EXPECT_EQ(again.status, FileStatus::WriteFailed) << "a failure stays";
        EXPECT_EQ(again.error, result.error) << "the same failure, not a use after commit";
    }
    const std::optional<FileFacts> after = factsOf(file.check);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->bytes, kOld);
    EXPECT_EQ(after->inode, before->inode);
    // The text gathered so far must have gone with the saver.
    EXPECT_EQ(entriesOf(dir), folder);
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeFileSaverPartWay,
                         ::testing::Values(PartWayCase{"one name", oneName},
                                           PartWayCase{"two names", withTwoNames}),
                         NameByWhat());

// ---- As an ordinary user ----

// Runs this test program again as nobody, with the given filter and environment.
// Its output is shown only when it fails: the rows it skips as nobody would otherwise read to
// ctest as a skip of the test that started it.
int runAsNobody(const std::string& filter, const std::vector<std::string>& environment) {
    // Resolved to a real path here, because /proc/self/exe handed to setpriv would name setpriv
    // itself by the time it is opened.
    std::string self(4096, '\0');
    self.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size()))));
    int output[2] = {-1, -1};
    if (::pipe(output) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        // putenv keeps the pointer and makes no copy. That holds here because the child has its
        // own copy of the strings until exec replaces it.
        for (const std::string& setting : environment) {
            ::putenv(const_cast<char*>(setting.c_str()));
        }
        // execlp returns only on failure. The child then leaves by _exit, which runs no exit
        // handlers and does not flush output buffers inherited from the parent.
        const std::string filterFlag = "--gtest_filter=" + filter;
        ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 self.c_str(), filterFlag.c_str(), "--gtest_brief=1", nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent has closed its own write end by now; while it was open, read would not report the
    // end. The output is drained before waitpid, since a child that fills the pipe would otherwise
    // block and never exit.
    std::string said;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        // An interrupted read is tried again; any other error ends the loop with what has arrived
        // so far.
        if (got > 0) {
            said.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by signal 9 gives 137, which cannot be taken for success.
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (result != 0) {
        // Without the child's own skip lines: ctest takes any of them for a skip of this test,
        // which would hide the failure.
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[  SKIPPED ]") == std::string::npos) {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }
    return result;
}

TEST(SafeFileAsNobody, TheLayerTestsPassAsAnOrdinaryUser) {
    if (!isRoot()) {
        GTEST_SKIP() << "this test starts the others as nobody, which needs root";
    }
    // The leading stars take in the parameterized suites, whose names begin with "Rows/". The
    // tests that start a child themselves match neither pattern, so the child does not start
    // children of its own.
    EXPECT_EQ(runAsNobody("*SafeFileRead*:*SafeFileSave*", {}), 0);
}

// What the child run saves: PARVELIN_CHILD_SAVE names the file, PARVELIN_CHILD_TEXT gives the
// text and PARVELIN_CHILD_STATUS the status it must get; PARVELIN_CHILD_LIMIT a size limit.
TEST(SafeFileChild, SavesAsTold) {
    const char* name = std::getenv("PARVELIN_CHILD_SAVE");
    // In an ordinary run the variable is not set and there is nothing to do.
    if (name == nullptr) {
        GTEST_SKIP() << "run by SafeFileAsNobody";
    }
    const char* limit = std::getenv("PARVELIN_CHILD_LIMIT");
    // Without the variable the save runs unlimited. The limit is lifted when the test ends.
    const FileSizeLimit sizeLimit(limit != nullptr ? std::strtoull(limit, nullptr, 10)
                                                   : RLIM_INFINITY);
    const FileResult result = parvelin::saveFile(name, std::getenv("PARVELIN_CHILD_TEXT"));
    // The status travels as the number of its enumerator, written by SafeFileByNobody with the
    // same cast. A mismatch makes the child exit with a failure, which the parent sees.
    EXPECT_EQ(static_cast<int>(result.status), std::atoi(std::getenv("PARVELIN_CHILD_STATUS")))
        << result.error.message();
}

// What kind of folder TMPDIR names in the child run. Shared gets mode 01777; the other two get
// 0700, and Private is then handed to nobody.
enum class Temporary {
    Private, // a folder of nobody's alone
    Shared,  // sticky, and anyone may write it, as /tmp
    Others,  // root's
};

// Folder and file as root sets them up, followed by what nobody's save must report. An owner or
// group of 0 is root.
struct NobodyCase {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t fileMode;
    bool secondName;
    // Kept as text because it is passed on in an environment variable; nullptr sets no limit.
    const char* limit;
    Temporary tmpdir; // where a copy of the old text may go when the folder takes none
    FileStatus status;
};

void PrintTo(const NobodyCase& row, std::ostream* os) {
    *os << row.what;
}

// Several rows differ in one thing only. A writable file in root's folder can be saved with a
// private TMPDIR, but the same save must fail when TMPDIR is shared or belongs to another user,
// because the old text then has no place to be copied to.
const NobodyCase kNobodyCases[] = {
    {"someone else's writable file in a sticky folder", 01777, 0, 0, 0, 0666, false, nullptr,
     Temporary::Shared, FileStatus::Ok},
    {"own file of a group nobody is not in", 0755, kNobody, kNobody, 0, 0664, false, nullptr,
     Temporary::Shared, FileStatus::Ok},
    {"a writable file in a folder nobody cannot write", 0755, 0, 0, 0, 0666, false, nullptr,
     Temporary::Private, FileStatus::Ok},
    {"the same, with a size limit", 0755, 0, 0, 0, 0666, false, "4096", Temporary::Private,
     FileStatus::WriteFailed},
    {"the same, TMPDIR shared by all", 0755, 0, 0, 0, 0666, false, nullptr, Temporary::Shared,
     FileStatus::WriteFailed},
    {"the same, TMPDIR another user's", 0755, 0, 0, 0, 0666, false, nullptr, Temporary::Others,
     FileStatus::WriteFailed},
    {"own set-user-id file with two names", 0755, kNobody, kNobody, kNobody, 04755, true, nullptr,
     Temporary::Shared, FileStatus::Ok},
    // Taking the room fails, yet takes the set-id bits with it: the owner gives them back.
    {"own set-user-id file with two names, a size limit", 0755, kNobody, kNobody, kNobody, 04755,
     true, "4096", Temporary::Shared, FileStatus::WriteFailed},
    {"own file, one name", 0755, kNobody, kNobody, kNobody, 0640, false, nullptr, Temporary::Shared,
     FileStatus::Ok},
    {"someone else's read-only file in nobody's folder", 0755, kNobody, 0, 0, 0644, false, nullptr,
     Temporary::Shared, FileStatus::OpenFailed},
};

class SafeFileByNobody : public FaultFolderTest,
                         public ::testing::WithParamInterface<NobodyCase> {};

// Situations only root can set up, saved by nobody, checked by root afterwards.
TEST_P(SafeFileByNobody, OwnerGroupModeAndInodeStayWhenNobodySaves) {
    if (!isRoot()) {
        GTEST_SKIP() << "root sets these up for nobody";
    }
    const NobodyCase& row = GetParam();
    // Linux takes at most 128 KiB for a single environment string. These 100 KiB fit in one and
    // are still far above the limit of 4096 bytes in some rows.
    const std::string text(100 * 1024, 't');
    const std::string folder = makeFolder("shared", row.folderMode);
    ASSERT_EQ(::chown(folder.c_str(), row.folderOwner, row.folderOwner), 0);
    const std::string name = folder + "/file.txt";
    writeBytes(name, kOld, row.fileMode);
    ASSERT_EQ(::chown(name.c_str(), row.fileOwner, row.fileGroup), 0);
    // Repeated after the chown, because changing the owner clears the set-user-id bit, and because
    // the umask may have trimmed the mode when the file was made.
    ASSERT_EQ(::chmod(name.c_str(), row.fileMode), 0);
    if (row.secondName) {
        ASSERT_EQ(::link(name.c_str(), (folder + "/second").c_str()), 0);
    }
    // Taken only now, when owner, mode and links are final.
    const std::optional<FileFacts> before = factsOf(name);
    const std::vector<std::string> entries = entriesOf(folder);

    // Nobody's per-user folder is root's (the tests' own) and so is never used: where the
    // folder takes no copy, only TMPDIR may.
    const std::string tmpdir = makeFolder("tmp", row.tmpdir == Temporary::Shared ? 01777 : 0700);
    if (row.tmpdir == Temporary::Private) {
        ASSERT_EQ(::chown(tmpdir.c_str(), kNobody, kNobody), 0);
    }
    std::vector<std::string> environment = {
        "PARVELIN_CHILD_SAVE=" + name, "PARVELIN_CHILD_TEXT=" + text,
        "PARVELIN_CHILD_STATUS=" + std::to_string(static_cast<int>(row.status)),
        "TMPDIR=" + tmpdir};
    if (row.limit != nullptr) {
        environment.push_back(std::string("PARVELIN_CHILD_LIMIT=") + row.limit);
    }
    // An expectation and not an assertion, so the file is still checked when the child has failed.
    EXPECT_EQ(runAsNobody("SafeFileChild.SavesAsTold", environment), 0);

    const std::optional<FileFacts> after = factsOf(name);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(sameBytes(after->bytes, row.status == FileStatus::Ok ? text : kOld));
    expectKeptWhatTheFileIs(*before, *after);
    // This includes the sticky folder: nobody may create files there, but may not rename one over
    // a file of root's.
    if (row.folderOwner != kNobody) {
        EXPECT_EQ(after->inode, before->inode) << "nobody could only write it in place";
    }
    EXPECT_EQ(entriesOf(folder), entries);
    // Must hold for the failed saves as well.
    EXPECT_EQ(entriesOf(tmpdir), std::vector<std::string>{}) << "the copy is gone after the save";
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeFileByNobody, ::testing::ValuesIn(kNobodyCases), NameByWhat());

// A gathering write into a pipe that a signal interrupts part of the way returns what it moved;
// the next one must go on from there, in the middle of a piece.
TEST(GatheringWrite, GoesOnWhereAnInterruptedCallStopped) {
    // The handler does nothing, but it has to exist: by default SIGUSR1 ends the process.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {
    };
    // With SA_RESTART a write that has moved nothing yet is started again by the kernel, while one
    // that has moved some bytes returns a short count, which is the case wanted here.
    quiet.sa_flags = SA_RESTART;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string text;
    // The letters run a, h, o, v, c and so on and repeat only after 26, so bytes skipped or sent
    // twice show up in the comparison.
    for (std::size_t i = 0; text.size() < 8'000'000; ++i) {
        text += static_cast<char>('a' + i * 7 % 26);
    }
    std::vector<std::string_view> pieces;
    // 80 views into text, the last one of 99763 bytes. The others are longer than the usual pipe
    // buffer of 64 KiB, so calls stop inside a piece. The views point into text, which must not
    // change from here on.
    for (std::size_t at = 0; at < text.size(); at += 100'003) {
        pieces.push_back(std::string_view(text).substr(at, 100'003));
    }
    std::atomic<bool> writing{true};
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            // Small reads keep the pipe full, so the writer is often blocked when a signal comes.
            // The loop ends at 0, once the write end is closed.
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // Taken outside the lambda, where it names the thread that writes; inside it would name the
    // interrupter.
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([&] {
        while (writing.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const std::size_t put = parvelin::posix::writeAllOf(fds[1], pieces);
    writing.store(false);
    // The interrupter must be gone before the old handler is put back below, or a late signal
    // could end the process.
    interrupter.join();
    ::close(fds[1]);
    // The write end was closed just before; without that the reader would wait for more and this
    // join would not return. Only after the join may got be read here.
    reader.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(put, text.size());
    // A plain comparison, so that a failure does not print 8 MB of text.
    EXPECT_TRUE(got == text);
}

} // namespace
