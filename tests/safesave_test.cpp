// SPDX-License-Identifier: GPL-3.0-or-later
#include "addressspacelimit.h"
#include "filefaults.h"
#include "oracles.h"
#include "parvelinu1.h"
#include "rownames.h"
#include "safefile.h"
#include "sanitizers.h"
#include "settingsfile.h"
#include "testbytes.h"
#include "windowharness.h"
#include "writefault.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <QFile>
#include <QMessageBox>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using filefaults::Arrange;
using filefaults::arrangeAndLook;
using filefaults::Arranged;
using filefaults::Before;
using filefaults::entriesOf;
using filefaults::expectKeptWhatTheFileIs;
using filefaults::factsOf;
using filefaults::FaultFolderTest;
using filefaults::FileFacts;
using filefaults::folderOf;
using filefaults::inImmutableFolder;
using filefaults::isRoot;
using filefaults::kOld;
using filefaults::kOtherUser;
using filefaults::oneName;
using filefaults::onSmallDisk;
using filefaults::withTwoNames;
using filefaults::writeBytes;

// Compared whole where a failed save has nothing more to tell, and used as the opening of the
// longer message that also names a kept copy.
const QString kCouldNotSave = QStringLiteral("Could not save.");

// Each test gets its own folder and an open window, and drives saves through the window's buttons
// instead of calling the save code directly.
class SafeSave : public filefaults::FaultFolderTest {
public:
    // The folder comes first, so the window opens with the test's surroundings already in place.
    void SetUp() override {
        FaultFolderTest::SetUp();
        window = openWindow();
    }
    // Reverse order of SetUp: the window is destroyed while the folder still exists.
    void TearDown() override {
        window.reset();
        FaultFolderTest::TearDown();
    }

    std::unique_ptr<TParvelinf1> window;
};

// One row of the fault table. It holds a recipe for the files, not the files themselves, because
// the table is built before the fixture has a folder.
struct FaultCase {
    const char* what;
    bool needsRoot;
    // Run inside the test. Returns two paths: the name to save to, and the file to examine
    // afterwards, which differ when the name is a symbolic link.
    Arrange arrange;
    bool saved;
    // On a row that saves, true means the old file was rewritten in place and false that a new
    // file took its name. Rows that fail expect true, since the old file must still be there.
    bool sameInode;
    // In bytes. Rows that leave it out run without a limit.
    rlim_t sizeLimit = RLIM_INFINITY;
};

// gtest finds this by argument-dependent lookup and uses it to show the parameter of a failing
// row; without it the struct would be dumped as raw bytes.
void PrintTo(const FaultCase& row, std::ostream* os) {
    *os << row.what;
}

constexpr uid_t kNobody = 65534;

// Root's own 0600 file, and a link to it in a sticky folder that anyone may write, owned by
// linkOwner; the folder is the owner's.
Arrange linkInASharedFolder(uid_t linkOwner, uid_t folderOwner) {
    // Captures by value, because the returned function runs long after the two parameters are
    // gone. The three rows that use it, all saved by root, expect a refusal only for link owner
    // 65534 with folder owner 0. A link owned by root, or by the folder's own owner, is followed.
    return [=](FaultFolderTest& test) {
        const std::string elsewhere = test.makeFolder("elsewhere");
        writeBytes(elsewhere + "/victim", kOld, 0600);
        const std::string shared = test.makeFolder("shared", 01777);
        EXPECT_EQ(::chown(shared.c_str(), folderOwner, folderOwner), 0);
        const std::string link = shared + "/file.txt";
        EXPECT_EQ(::symlink((elsewhere + "/victim").c_str(), link.c_str()), 0);
        // lchown changes the link itself. A plain chown would follow it and give the victim away,
        // and the row would no longer be about root's file.
        EXPECT_EQ(::lchown(link.c_str(), linkOwner, linkOwner), 0);
        return Arranged{link, elsewhere + "/victim"};
    };
}

// Columns: name, needs root, arrangement, saved, same inode, and an optional size limit. Rows that
// expect the same inode after a good save have something a new file would lose or could not get,
// such as a second name, an attribute, an access list or a folder that accepts it.
std::vector<FaultCase> faultCases() {
    return {
        {"two names", false, withTwoNames, true, true},
        {"two names, a size limit", false, withTwoNames, false, true, 64 * 1024},
        {"one name, a size limit", false, oneName, false, true, 64 * 1024},
        {"a symbolic link", false,
         [](FaultFolderTest& test) {
             // The link's target is relative, so it resolves inside the test's folder and depends
             // on oneName calling its file file.txt. The save goes to the link and the check to
             // its target.
             const Arranged file = oneName(test);
             EXPECT_EQ(::symlink("file.txt", test.path("link").c_str()), 0);
             return Arranged{test.path("link"), file.check};
         },
         true, false},
        {"a name of 250 bytes", false,
         [](FaultFolderTest& test) {
             // Linux file systems commonly allow 255 bytes in a name, which leaves 5 here. A
             // temporary name made by adding a longer suffix to this one would be refused.
             const std::string name = test.path(std::string(250, 'n'));
             writeBytes(name, kOld);
             return Arranged{name, name};
         },
         true, false},
        {"a user attribute", false,
         [](FaultFolderTest& test) {
             const Arranged file = oneName(test);
             // 4 is the length of the value without its terminating zero; the flags of 0 let the
             // call create the attribute.
             EXPECT_EQ(::setxattr(file.check.c_str(), "user.origin", "kept", 4, 0), 0);
             return file;
         },
         true, true},
        {"an access control list", false,
         [](FaultFolderTest& test) {
             const Arranged file = oneName(test);
             EXPECT_TRUE(filefaults::setAccessAcl(file.check, kOtherUser));
             return file;
         },
         true, true},
        {"set-id bits", false,
         [](FaultFolderTest& test) {
             // 06755 is set-user-ID (04000) and set-group-ID (02000) over 0755. Linux clears these
             // bits when an unprivileged process writes to the file, so keeping the mode means
             // setting it after the last write.
             writeBytes(test.path("tool"), kOld, 06755);
             return Arranged{test.path("tool"), test.path("tool")};
         },
         true, false},
        {"another user's file", true,
         [](FaultFolderTest& test) {
             const Arranged file = oneName(test);
             EXPECT_EQ(::chown(file.check.c_str(), kOtherUser, kOtherUser), 0);
             return file;
         },
         true, false},
        {"an append-only file", true,
         [](FaultFolderTest& test) {
             const Arranged file = oneName(test);
             // Marked only after the text is in it. From then on Linux refuses even root both a
             // truncation and a rename over the file, so neither way of saving is open.
             test.makeAppendOnly(file.check);
             return file;
         },
         false, true},
        {"a folder that takes no new file", true, inImmutableFolder, true, true},
        {"a folder that takes no new file, a size limit", true, inImmutableFolder, false, true,
         64 * 1024},
        {"nobody's link in a shared folder to root's file", true, linkInASharedFolder(kNobody, 0),
         false, true},
        {"root's own link in a shared folder", true, linkInASharedFolder(0, 0), true, false},
        {"the shared folder owner's link", true, linkInASharedFolder(kNobody, kNobody), true,
         false},
        {"a full disk", true, onSmallDisk, false, true},
        {"a full disk, a folder that takes no new file", true,
         [](FaultFolderTest& test) {
             const Arranged file = onSmallDisk(test);
             // Made immutable last, since nothing can be created in the folder afterwards. This
             // closes the way through a new file and leaves a rewrite in place on a full disk.
             test.makeImmutable(folderOf(file.check));
             return file;
         },
         false, true},
    };
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one SafeSave already has.
class SafeSaveFaults : public SafeSave, public ::testing::WithParamInterface<FaultCase> {};

// Each fault through the save button: the message, and the old file kept whole, as the same
// file with its owner, mode, links and attributes, and nothing left beside it.
TEST_P(SafeSaveFaults, EachFaultGivesItsMessageAndKeepsTheOldFile) {
    const FaultCase& row = GetParam();
    if (row.needsRoot && !isRoot()) {
        GTEST_SKIP() << "only root can set this fault up";
    }
    // 204800 bytes, more than three times the 65536 of the rows with a size limit, so those saves
    // must hit the limit part way through the text.
    const std::string text(200 * 1024, 'w');
    // Records the file's facts before the button is pressed; expectSaved later compares against
    // them.
    const std::optional<Before> before = arrangeAndLook(*this, row.arrange);
    ASSERT_TRUE(before.has_value());
    setPaneText(*window->mePlain, text);

    QString message;
    {
        // Scoped to the save alone, so the checks that follow run without the limit.
        const FileSizeLimit limit(row.sizeLimit);
        // The last argument is true for the rows whose save should fail, the ones that answer with
        // a message.
        message = pressAndAnswer(window->buSavePlain, before->file.save, !row.saved);
    }
    if (!row.saved) {
        EXPECT_EQ(message, kCouldNotSave);
    }
    filefaults::expectSaved(*before, row.saved ? text : kOld, row.sameInode);
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeSaveFaults, ::testing::ValuesIn(faultCases()), NameByWhat());

// The path that a message quotes after its opening words, as the system names it; empty where
// the message says something else.
std::string quotedAfter(const QString& message, const QString& opening) {
    const QString closing = QStringLiteral("\".");
    // The size test demands at least one character between the two parts and keeps them from
    // overlapping. With an opening of 9 characters, a path of 6 and the closing 2, the message has
    // 17 and the middle part is 17 - 9 - 2 = 6; a message of 11 or fewer gives an empty result.
    if (!message.startsWith(opening) || !message.endsWith(closing) ||
        message.size() <= opening.size() + closing.size()) {
        return {};
    }
    return QFile::encodeName(
               message.mid(opening.size(), message.size() - opening.size() - closing.size()))
        .toStdString();
}

// The disk fails the write in place part way: the window says it could not save, and where the
// old text could not be put back either, where it is kept whole; the next load names that copy.
TEST_F(SafeSave, AWriteThatFailsPartWayKeepsThePanesAndSaysWhereTheOldTextIs) {
    struct Row {
        const char* what;
        int failures; // of the writes to the file once the fault struck
        // Whether the old text is expected back in the file itself, or only in a separate copy.
        bool putBack;
    };
    // With one failure the write of the new text breaks and the write that restores the old text
    // goes through. With kEvery the restoring write fails as well, so the copy is all that
    // remains.
    const Row rows[] = {
        {"the old text put back", 1, true},
        {"putting it back fails too", writefault::kEvery, false},
    };
    // Random bytes, so that a block restored at the wrong place or only in part shows up in the
    // comparison. The fault at 300 KiB lies inside both the old 600 KiB and the new 900 KiB.
    const std::string old = randomBytes(600 * 1024, 5);
    const std::string text(900 * 1024, 'w');
    const std::string file = path("file.txt");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row that puts the text back leaves both names behind, so the second has to be
        // removed before link, which fails on an existing name, can make it again.
        writeBytes(file, old);
        ::unlink(path("second").c_str());
        // A second name makes the save write in place.
        ASSERT_EQ(::link(file.c_str(), path("second").c_str()), 0);
        // Taken with both names present; the put-back row compares against it to show that no copy
        // was left over.
        const std::vector<std::string> entries = entriesOf(dir);
        setPaneText(*window->mePlain, text);
        setPaneText(*window->meEncry, "uif!ofx!ufyu");

        QString message;
        {
            // Armed only after the old file is written, and gone before the checks and the load
            // below, which need working files.
            const writefault::WriteFaults faults(
                file, {{writefault::Call::Write, 300 * 1024, row.failures}});
            ASSERT_TRUE(faults.armed());
            message = pressAndAnswer(window->buSavePlain, file, true);
            // Without this count, a save that failed for some other reason could pass for the
            // injected fault.
            EXPECT_GT(faults.failed(writefault::Call::Write), 0) << "the fault never struck";
        }
        EXPECT_EQ(paneText(*window->mePlain), text);
        EXPECT_EQ(paneText(*window->meEncry), "uif!ofx!ufyu");
        if (row.putBack) {
            EXPECT_EQ(message, kCouldNotSave);
            EXPECT_TRUE(sameBytes(factsOf(file)->bytes, old));
            EXPECT_EQ(entriesOf(dir), entries);
            continue;
        }
        // Any other wording gives an empty path, which the checks below then reject.
        const std::string copy =
            quotedAfter(message, kCouldNotSave + QStringLiteral("\nThe old content is kept in \""));
        EXPECT_EQ(folderOf(copy), dir) << message.toStdString();
        const std::optional<FileFacts> kept = factsOf(copy);
        ASSERT_TRUE(kept.has_value()) << copy;
        EXPECT_TRUE(sameBytes(kept->bytes, old));

        // Named as a copy that a killed save kept.
        const QString loaded = pressAndAnswer(window->buLoadEncry, file, true);
        const std::string named = quotedAfter(
            loaded,
            QStringLiteral("A save of this file did not finish; its earlier text is kept in \""));
        // The name is not compared with the one the save gave; what counts is that it lies in the
        // same folder and holds the old bytes.
        EXPECT_EQ(folderOf(named), dir) << loaded.toStdString();
        const std::optional<FileFacts> namedFacts = factsOf(named);
        EXPECT_TRUE(namedFacts && sameBytes(namedFacts->bytes, old)) << named;
        // entriesOf returns a finished list, so removing files during the loop does not disturb
        // it.
        for (const std::string& entry : entriesOf(dir)) {
            ::unlink(path(entry).c_str());
        }
    }
}

// Never replaced, never waited on: a typed name of a FIFO, a socket or a device.
TEST_F(SafeSave, ANameThatIsNoRegularFileCouldNotBeSaved) {
    const std::vector<std::string> names = makeNoRegularFiles();
    // One list serves for all the names, since no attempt may add or remove an entry.
    const std::vector<std::string> folder = entriesOf(dir);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::optional<FileFacts> before = factsOf(path(name));
        {
            // Opening a FIFO can block until the other end is opened, so a save that waited would
            // hang the whole run without this.
            const filefaults::Watchdog watchdog;
            EXPECT_EQ(pressAndAnswer(window->buSaveEncry, path(name), true), kCouldNotSave);
        }
        const std::optional<FileFacts> after = factsOf(path(name));
        ASSERT_TRUE(after.has_value());
        // The mode carries the file type too, so a regular file put in place of the FIFO, socket
        // or device would differ here as well as in its inode.
        EXPECT_EQ(after->mode, before->mode);
        EXPECT_EQ(after->inode, before->inode);
        EXPECT_EQ(entriesOf(dir), folder);
    }
}

// An open file description's lock, which keeps off every other one, this process's too.
int lockedDescription(const std::string& name, short type) {
    // Open for both reading and writing, because a read lock needs a readable descriptor and a
    // write lock a writable one.
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    // The zeros matter: start 0 with length 0 covers the whole file however far it grows, and a
    // lock of this kind requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait: a conflicting lock makes it fail at once, and the caller gets -1,
    // as it does when the open fails. Ordinary fcntl locks belong to the process and would not
    // conflict with the window's own, which runs in this same process.
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor, and the lock lasts until it is closed.
    return fd;
}

// A lock that another program holds as long as it likes: the save gives up after a short
// while, says so, and the old file and both panes stay.
TEST_F(SafeSave, ALockHeldByAnotherIsWaitedForOnlyAShortTime) {
    struct Case {
        const char* what;
        Arrange arrange;
        short type;
    };
    // Two names make the save write in place, where even a shared read lock stands in a writer's
    // way.
    const Case cases[] = {{"a read lock, two names", withTwoNames, F_RDLCK},
                          {"a write lock, one name", oneName, F_WRLCK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Before> before = arrangeAndLook(*this, c.arrange);
        ASSERT_TRUE(before.has_value());
        const int held = lockedDescription(before->file.check, c.type);
        ASSERT_GE(held, 0);
        setPaneText(*window->mePlain, "the new text");
        setPaneText(*window->meEncry, "uif!ofx!ufyu");
        // The steady clock is unaffected by changes to the system time.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pressAndAnswer(window->buSavePlain, before->file.save, true), kCouldNotSave);
        // The 3 seconds on top of the lock wait leave room for the dialog, the message box and a
        // slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  parvelin::kSaveLockWait + std::chrono::seconds(3));
        ::close(held);
        filefaults::expectSaved(*before, kOld, true);
        EXPECT_EQ(paneText(*window->mePlain), "the new text");
        EXPECT_EQ(paneText(*window->meEncry), "uif!ofx!ufyu");
        // Empties the folder, so the next case arranges its files from nothing.
        for (const std::string& entry : entriesOf(dir)) {
            ::unlink(path(entry).c_str());
        }
    }
}

// With no folder to take a copy of the old text, the file is not written in place with its only
// old copy in memory, where a kill would lose it.
TEST_F(SafeSave, WithNoPlaceForACopyOfTheOldTextCouldNotBeSaved) {
    if (!isRoot()) {
        GTEST_SKIP() << "only root can make a folder that takes no new file";
    }
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : {"HOME", "XDG_STATE_HOME", "TMPDIR"}) {
        // The value is copied before unsetenv, after which the pointer from getenv can no longer
        // be relied on. A variable that was not set is not recorded, and so stays unset at the
        // end.
        if (const char* value = std::getenv(name)) {
            kept.emplace_back(name, value);
        }
        ::unsetenv(name);
    }
    const std::optional<Before> before = arrangeAndLook(*this, inImmutableFolder);
    ASSERT_TRUE(before.has_value());
    setPaneText(*window->mePlain, "the new text");
    // The fault table has the same arrangement with these variables left alone, and there the save
    // succeeds in place. Here it must fail, since no place for the copy can be found through them.
    EXPECT_EQ(pressAndAnswer(window->buSavePlain, before->file.save, true), kCouldNotSave);
    // Put back before the checks, as later tests in this process share the environment.
    for (const auto& [name, value] : kept) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    filefaults::expectSaved(*before, kOld, true);
    EXPECT_EQ(paneText(*window->mePlain), "the new text");
}

TEST_F(SafeSave, RunningOutOfMemoryWhileLoadingIsReportedInWordsAndChangesNoPane) {
    if (kUnderAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer aborts where memory runs out";
    }
    // Sparse: it takes no disk, and its text would take 8 GiB.
    const std::string huge = path("huge.txt");
    writeBytes(huge, "");
    // 8 << 30 is 8589934592 bytes, which needs the 64-bit type; the address space limit below is 1
    // << 30, an eighth of it, so the text cannot fit.
    ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{8} << 30), 0);
    setPaneText(*window->mePlain, "plain text");
    setPaneText(*window->meEncry, "encrypted text");
    SeenMessage seen;
    {
        // Ends with the block, so that the checks and the later click on the encrypt button have
        // memory again.
        const AddressSpaceLimit limit(std::size_t{1} << 30);
        EXPECT_TRUE(limit.ok());
        // Set up before the click, because the click does not return until its dialogs are closed.
        // The steps run in order: pick the file, then record and dismiss the message.
        const ModalScript script({answerFileDialog(QString::fromStdString(huge)),
                                  pressInMessageBox(seen, QMessageBox::Ok)});
        QTest::mouseClick(window->buLoadEncry, Qt::LeftButton);
    }
    // Refused before the read, in a box of its own: nothing failed.
    EXPECT_EQ(seen.text.toStdString(), "Not enough memory for this text.");
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    EXPECT_EQ(paneText(*window->mePlain), "plain text");
    EXPECT_EQ(paneText(*window->meEncry), "encrypted text");
    // The window goes on working.
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    // The plain pane still held its text, and encrypting it replaces what the other pane had.
    EXPECT_EQ(paneText(*window->meEncry), "qmbjo!ufyu\r\n");
}

// The settings file through a real close, wherever it is.
class SafeSettings : public SafeSave {
public:
    // The old file goes before the window opens, so no settings left by an earlier run or test
    // reach it.
    void SetUp() override {
        name = parvelin::settingsFileName(sIniFileName).toStdString();
        ::unlink(name.c_str());
        SafeSave::SetUp();
    }
    // The window goes first, so that the file is removed after its last user.
    void TearDown() override {
        SafeSave::TearDown();
        ::unlink(name.c_str());
    }

    std::string name;
};

TEST_F(SafeSettings, AWritableFileInAFolderThatTakesNoNewFileIsRewrittenInPlace) {
    if (!isRoot()) {
        GTEST_SKIP() << "only root can make a folder immutable";
    }
    const std::string folder = makeFolder("settings");
    const std::string target = folder + "/Parvelinini.txt";
    // Holds a comment line and only one of the four window values, so the rewrite has both
    // something to preserve and something to add.
    writeBytes(target, "; mine\r\n[WindowProperties]\r\nHeight=300\r\n", 0666);
    // The file has to exist by now, as nothing can be created in the folder after this.
    makeImmutable(folder);
    // The settings name stands for the file in that folder.
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    const std::optional<FileFacts> before = factsOf(target);

    window->resize(620, 410);
    window->move(30, 40);
    window->close(); // a report would fail the test: none is expected

    const std::optional<FileFacts> after = factsOf(target);
    ASSERT_TRUE(after.has_value());
    // Height changes from 300 to 410 on its own line, the missing Width, Top and Left follow it in
    // the section, and the comment line survives. The numbers come from resize(620, 410), width
    // first, and move(30, 40), left first.
    EXPECT_EQ(after->bytes,
              "; mine\r\n[WindowProperties]\r\nHeight=410\r\nWidth=620\r\nTop=40\r\nLeft=30\r\n");
    EXPECT_EQ(after->inode, before->inode);
    EXPECT_EQ(after->mode, before->mode);
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"Parvelinini.txt"});
    EXPECT_TRUE(S_ISLNK(factsOf(name)->mode)) << "the link stays a link";
}

TEST_F(SafeSettings, AUsersFileKeepsItsOwnerAndModeWhenRootCloses) {
    if (!isRoot()) {
        GTEST_SKIP() << "only root can give the file to another user";
    }
    writeBytes(name, "[WindowProperties]\r\nHeight=300\r\n", 0640);
    ASSERT_EQ(::chown(name.c_str(), kOtherUser, kOtherUser), 0);
    window->resize(600, 400);
    window->close();
    const std::optional<FileFacts> after = factsOf(name);
    ASSERT_TRUE(after.has_value());
    // Only the beginning is compared: Top and Left depend on where the window was placed, which
    // this test does not set.
    EXPECT_TRUE(after->bytes.starts_with("[WindowProperties]\r\nHeight=400\r\nWidth=600\r\n"));
    EXPECT_EQ(after->uid, kOtherUser);
    EXPECT_EQ(after->gid, kOtherUser);
    EXPECT_EQ(after->mode, S_IFREG | 0640);
}

TEST_F(SafeSettings, AFifoAtTheNameIsReportedAtCloseWithoutWaiting) {
    // The window is already open, so the FIFO is first met when the settings are written at close.
    ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
    SeenMessage seen;
    {
        const filefaults::Watchdog watchdog;
        const ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
        window->close();
    }
    EXPECT_EQ(seen.text.toStdString(), expectedReport("Unable to create file \"" + name + "\"."));
    // The report does not keep the window from closing.
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(S_ISFIFO(factsOf(name)->mode)) << "the FIFO is not replaced";
}

TEST_F(SafeSettings, ALockHeldByAnotherOnAFileWithTwoNamesIsReportedAtClose) {
    const std::string old = "[WindowProperties]\r\nHeight=300\r\n";
    writeBytes(name, old);
    // Lies outside what TearDown removes, so the test unlinks it itself.
    const std::string second = name + ".second";
    ASSERT_EQ(::link(name.c_str(), second.c_str()), 0);
    const int held = lockedDescription(name, F_RDLCK);
    ASSERT_GE(held, 0);
    SeenMessage seen;
    const auto start = std::chrono::steady_clock::now();
    {
        const ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
        // The new height of 400 differs from the stored 300, so a write that slipped past the lock
        // would show in the bytes compared at the end.
        window->resize(600, 400);
        window->close();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              parvelin::kSaveLockWait + std::chrono::seconds(3));
    ::close(held);
    ::unlink(second.c_str());
    EXPECT_EQ(seen.text.toStdString(), expectedReport("Unable to create file \"" + name + "\"."));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(factsOf(name)->bytes, old);
}

} // namespace
