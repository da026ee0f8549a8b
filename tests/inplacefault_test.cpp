// SPDX-License-Identifier: GPL-3.0-or-later
// A write in place that the disk fails part way, over bytes of the old text: the old text is put
// back whole and nothing is left; where putting it back fails too, the save says where the
// whole old text is kept, and the next load names that copy as it names any.
#include "filefaults.h"
#include "rownames.h"
#include "safefile.h"
#include "testbytes.h"
#include "writefault.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using parvelin::FileError;
using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;
using writefault::Call;
using writefault::Fault;
using writefault::kEvery;
using writefault::WriteFaults;
using namespace filefaults;

constexpr std::size_t kKiB = 1024;
// More than two of the engine's pieces, so that the copy is written and read back in several.
const std::string kOldText = randomBytes(600 * kKiB, 1);
// Where the disk starts failing: past the first piece, over old bytes, short of every new end.
constexpr std::int64_t kFailsAfter = 300 * kKiB;

enum class Place {
    TwoNames,  // a second name makes the save write in place; the copy goes beside the file
    NoNewFile, // a folder that takes no new file: the copy goes to the per-user folder
};

enum class Way {
    Whole,    // saveFile, from the caller's memory
    InPieces, // a FileSaver's pieces, gathered in a file first
};

struct FaultCase {
    const char* what;
    Place place;
    std::size_t newSize;
    Way way;
    std::vector<Fault> faults;
    FileStatus status;
};

void PrintTo(const FaultCase& row, std::ostream* os) {
    *os << row.what;
}

Fault writeFails(const int times) {
    return {Call::Write, kFailsAfter, times};
}

Fault fails(const Call call, const int times) {
    return {call, 0, times};
}

const FaultCase kCases[] = {
    // The restore puts the old text back.
    {"a shorter text, the write fails part way",
     Place::TwoNames,
     400 * kKiB,
     Way::Whole,
     {writeFails(1)},
     FileStatus::WriteFailed},
    {"a longer text, the write fails part way",
     Place::TwoNames,
     900 * kKiB,
     Way::Whole,
     {writeFails(1)},
     FileStatus::WriteFailed},
    {"a longer text in pieces, the write fails part way",
     Place::TwoNames,
     900 * kKiB,
     Way::InPieces,
     {writeFails(1)},
     FileStatus::WriteFailed},
    {"a shorter text, cutting the file to its length fails",
     Place::TwoNames,
     400 * kKiB,
     Way::Whole,
     {fails(Call::SetLength, 1)},
     FileStatus::WriteFailed},
    {"a longer text, the sync fails",
     Place::TwoNames,
     900 * kKiB,
     Way::Whole,
     {fails(Call::Sync, 1)},
     FileStatus::WriteFailed},
    {"a folder that takes no new file, the write fails part way",
     Place::NoNewFile,
     900 * kKiB,
     Way::Whole,
     {writeFails(1)},
     FileStatus::WriteFailed},
    // The restore fails too.
    {"a shorter text, the write and the restore fail",
     Place::TwoNames,
     400 * kKiB,
     Way::Whole,
     {writeFails(kEvery)},
     FileStatus::RestoreFailed},
    {"a longer text in pieces, the write and the restore fail",
     Place::TwoNames,
     900 * kKiB,
     Way::InPieces,
     {writeFails(kEvery)},
     FileStatus::RestoreFailed},
    {"a longer text, the write fails and the file cannot be cut back",
     Place::TwoNames,
     900 * kKiB,
     Way::Whole,
     {writeFails(1), fails(Call::SetLength, kEvery)},
     FileStatus::RestoreFailed},
    {"a shorter text, cutting fails for the write and the restore",
     Place::TwoNames,
     400 * kKiB,
     Way::Whole,
     {fails(Call::SetLength, kEvery)},
     FileStatus::RestoreFailed},
    {"a longer text, the sync fails for the write and the restore",
     Place::TwoNames,
     900 * kKiB,
     Way::Whole,
     {fails(Call::Sync, kEvery)},
     FileStatus::RestoreFailed},
    {"a folder that takes no new file, the write and the restore fail",
     Place::NoNewFile,
     900 * kKiB,
     Way::Whole,
     {writeFails(kEvery)},
     FileStatus::RestoreFailed},
};

class InPlaceWriteFault : public FaultFolderTest, public ::testing::WithParamInterface<FaultCase> {
public:
    void SetUp() override {
        FaultFolderTest::SetUp();
        // The per-user place for copies, of this test's own, so that what it holds shows.
        if (const char* state = std::getenv("XDG_STATE_HOME")) {
            stateBefore_ = state;
        }
        ASSERT_EQ(::setenv("XDG_STATE_HOME", path("state").c_str(), 1), 0);
    }
    void TearDown() override {
        if (stateBefore_) {
            ::setenv("XDG_STATE_HOME", stateBefore_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        FaultFolderTest::TearDown();
    }

    std::string copies() const { return path("state") + "/Parvelin"; }

    // The file to save, holding the old text, and the folder its copy goes to.
    Arranged arrange(const Place place, std::string& copyFolder) {
        if (place == Place::TwoNames) {
            writeBytes(path("file.txt"), kOldText);
            EXPECT_EQ(::link(path("file.txt").c_str(), path("other-name.txt").c_str()), 0);
            copyFolder = dir;
            return {path("file.txt"), path("file.txt")};
        }
        const std::string folder = makeFolder("fixed");
        writeBytes(folder + "/file.txt", kOldText, 0666);
        makeImmutable(folder);
        copyFolder = copies();
        return {folder + "/file.txt", folder + "/file.txt"};
    }

private:
    std::optional<std::string> stateBefore_;
};

FileResult save(const std::string& name, const std::string& text, const Way way) {
    if (way == Way::Whole) {
        return parvelin::saveFile(name, text);
    }
    FileSaver saver(name);
    for (std::size_t at = 0; at < text.size(); at += 100 * kKiB) {
        if (const FileResult appended = saver.append(std::string_view(text).substr(at, 100 * kKiB));
            !appended.ok()) {
            return appended;
        }
    }
    return saver.commit();
}

std::string nameIn(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

TEST_P(InPlaceWriteFault, TheOldTextIsPutBackOrKeptWholeInACopyThatIsNamed) {
    const FaultCase& row = GetParam();
    if (row.place == Place::NoNewFile && !isRoot()) {
        GTEST_SKIP() << "only root can make a folder that takes no new file";
    }
    std::string copyFolder;
    const Arranged file = arrange(row.place, copyFolder);
    const std::optional<FileFacts> before = factsOf(file.check);
    ASSERT_TRUE(before.has_value());
    const std::vector<std::string> folder = entriesOf(folderOf(file.check));
    const std::vector<std::string> copiesBefore = entriesOf(copyFolder);
    const std::string text = randomBytes(row.newSize, 2);

    FileResult result;
    {
        const WriteFaults faults(file.check, row.faults);
        ASSERT_TRUE(faults.armed());
        result = save(file.save, text, row.way);
        for (const Fault& fault : row.faults) {
            EXPECT_GT(faults.failed(fault.call), 0) << "the fault never struck";
        }
        if (row.faults.front().call == Call::Write) {
            EXPECT_GE(faults.written(), kFailsAfter) << "new bytes went over old ones";
        }
    }
    EXPECT_EQ(result.status, row.status) << result.error.message();
    EXPECT_EQ(result.error, FileError::system(EIO)) << "the failure's own reason";

    if (row.status == FileStatus::WriteFailed) {
        EXPECT_EQ(result.keptCopy, "");
        const std::optional<FileFacts> after = factsOf(file.check);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(sameBytes(after->bytes, kOldText));
        EXPECT_EQ(after->inode, before->inode);
        expectKeptWhatTheFileIs(*before, *after);
        EXPECT_EQ(entriesOf(folderOf(file.check)), folder) << "nothing is left beside it";
        EXPECT_EQ(entriesOf(copies()), std::vector<std::string>{})
            << "nothing is left in the per-user folder";
        return;
    }

    // The copy holds the whole old text, where copies of the file go, and is all that is new.
    ASSERT_NE(result.keptCopy, "");
    EXPECT_EQ(folderOf(result.keptCopy), copyFolder);
    const std::optional<FileFacts> copy = factsOf(result.keptCopy);
    ASSERT_TRUE(copy.has_value()) << result.keptCopy;
    EXPECT_TRUE(sameBytes(copy->bytes, kOldText));
    std::vector<std::string> withCopy = copiesBefore;
    withCopy.push_back(nameIn(result.keptCopy));
    std::sort(withCopy.begin(), withCopy.end());
    EXPECT_EQ(entriesOf(copyFolder), withCopy);

    // The next load names it; a save that succeeds then removes it, without naming it again.
    const FileResult read = parvelin::readFile(file.save, [](std::string_view) {});
    EXPECT_TRUE(read.ok());
    ASSERT_NE(read.earlierText, "") << "the load names the kept copy";
    EXPECT_EQ(folderOf(read.earlierText), copyFolder);
    const std::optional<FileFacts> named = factsOf(read.earlierText);
    ASSERT_TRUE(named.has_value()) << read.earlierText;
    EXPECT_TRUE(sameBytes(named->bytes, kOldText));
    const FileResult saved = parvelin::saveFile(file.save, text);
    EXPECT_TRUE(saved.ok()) << saved.error.message();
    EXPECT_EQ(saved.earlierText, "");
    EXPECT_TRUE(sameBytes(factsOf(file.check)->bytes, text));
    EXPECT_EQ(entriesOf(copyFolder), copiesBefore) << "the named copy is gone";
}

INSTANTIATE_TEST_SUITE_P(Rows, InPlaceWriteFault, ::testing::ValuesIn(kCases), NameByWhat());

using InPlaceWriteFaultByOwner = FaultFolderTest;

// A write takes the set-id bits away from anyone but root, even one that fails: the owner's
// failed save gives them back. Saved by nobody, in a process of its own.
TEST_F(InPlaceWriteFaultByOwner, AFailedSaveGivesTheSetIdBitsBack) {
    if (!isRoot()) {
        GTEST_SKIP() << "root sets the file up for nobody";
    }
    struct Row {
        const char* what;
        std::vector<Fault> faults;
    };
    const Row rows[] = {
        {"the write fails part way", {writeFails(1)}},
        {"the sync fails", {fails(Call::Sync, 1)}},
    };
    const std::string folder = makeFolder("nobodys");
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const std::string name = folder + "/tool";
    const std::string second = folder + "/second";
    const std::string text = randomBytes(900 * kKiB, 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        writeBytes(name, kOldText);
        ASSERT_EQ(::chown(name.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(name.c_str(), 04755), 0);
        ::unlink(second.c_str());
        // A second name makes even the owner's save write in place.
        ASSERT_EQ(::link(name.c_str(), second.c_str()), 0);
        const std::optional<FileFacts> before = factsOf(name);
        ASSERT_TRUE(before.has_value());
        const std::vector<std::string> entries = entriesOf(folder);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 100;
            if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                ::setresuid(kNobody, kNobody, kNobody) == 0) {
                const WriteFaults faults(name, row.faults);
                const FileResult result = parvelin::saveFile(name, text);
                status = faults.failed(row.faults.front().call) > 0
                             ? static_cast<int>(result.status)
                             : 101;
            }
            ::_exit(status);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(FileStatus::WriteFailed))
            << "100: nobody could not be become; 101: the fault never struck";
        const std::optional<FileFacts> after = factsOf(name);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(sameBytes(after->bytes, kOldText));
        EXPECT_EQ(after->inode, before->inode);
        expectKeptWhatTheFileIs(*before, *after);
        EXPECT_EQ(entriesOf(folder), entries);
    }
}

} // namespace
