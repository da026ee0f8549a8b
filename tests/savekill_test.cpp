// SPDX-License-Identifier: GPL-3.0-or-later
// A save killed at any moment: the file is whole, or its whole old text is in a copy that the
// next load or save names and a later save removes; nothing half written stays.
#include "filefaults.h"
#include "rownames.h"
#include "safefile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;
using namespace filefaults;

constexpr std::size_t kMiB = 1024 * 1024;

std::string lines(char letter, std::size_t size) {
    std::string text(size, letter);
    for (std::size_t at = 99; at < size; at += 100) {
        text[at] = '\n';
    }
    return text;
}

// How a save is killed: after a share of the time a whole save takes, once something beside
// the file holds half of the old text, or once the file's own bytes at a share of the new text
// have changed (the in-place write under way).
enum class When { Time, BesideHalfWritten, FileWrittenTo };

struct KillPoint {
    When when;
    double share;
};

struct KillCase {
    const char* what;
    bool needsRoot;
    std::function<Arranged(FaultFolderTest&)> arrange;
    bool inPlace;
    bool saver; // the converter's way: pieces gathered, then put in place
};

class KilledSave : public FaultFolderTest, public ::testing::WithParamInterface<KillCase> {
public:
    void SetUp() override {
        FaultFolderTest::SetUp();
        // The per-user place for copies, of this test's own.
        state = path("state");
        ASSERT_EQ(::setenv("XDG_STATE_HOME", state.c_str(), 1), 0);
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        FaultFolderTest::TearDown();
    }

    // The copies' folder where a folder takes no new file.
    std::string copies() const { return state + "/Parvelin"; }

    std::string state;
};

FileResult save(bool saver, const std::string& name, const std::string& text) {
    if (!saver) {
        return parvelin::saveFile(name, text);
    }
    FileSaver gathering(name);
    for (std::size_t at = 0; at < text.size(); at += kMiB) {
        if (const FileResult added = gathering.append(std::string_view(text).substr(at, kMiB));
            !added.ok()) {
            return added;
        }
    }
    return gathering.commit();
}

// What the save made beside the file or in the per-user folder, and its size.
std::optional<off_t> largestMade(const std::vector<std::string>& folders) {
    std::optional<off_t> largest;
    for (const std::string& folder : folders) {
        for (const std::string& name : entriesOf(folder)) {
            struct stat st {};
            if (name.starts_with(".~pv") && ::stat((folder + '/' + name).c_str(), &st) == 0 &&
                (!largest || st.st_size > *largest)) {
                largest = st.st_size;
            }
        }
    }
    return largest;
}

std::vector<std::string> madeIn(const std::string& folder) {
    std::vector<std::string> made;
    for (const std::string& name : entriesOf(folder)) {
        if (name.starts_with(".~pv")) {
            made.push_back(name);
        }
    }
    return made;
}

TEST_P(KilledSave, LosesNothingWithoutTelling) {
    const KillCase& row = GetParam();
    if (row.needsRoot && !isRoot()) {
        GTEST_SKIP() << "only root can make a folder that takes no new file";
    }
    const Arranged file = row.arrange(*this);
    const std::string folder = folderOf(file.check);
    const std::string old = lines('o', 100 * kMiB);
    const std::string text = lines('n', 96 * kMiB + 5);
    const std::string after = "the text saved after the kill\n";
    writeBytes(file.check, old);
    const std::vector<std::string> entries = entriesOf(folder);
    const ino_t inode = factsOf(file.check)->inode;

    // A whole save, unkilled, for its time.
    const auto started = std::chrono::steady_clock::now();
    const pid_t whole = ::fork();
    if (whole == 0) {
        ::_exit(save(row.saver, file.save, text).ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(whole, &status, 0);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(sameBytes(factsOf(file.check)->bytes, text));
    EXPECT_EQ(entriesOf(folder), entries);
    EXPECT_EQ(madeIn(copies()), std::vector<std::string>{});

    std::vector<KillPoint> points = {
        {When::Time, 0.15}, {When::Time, 0.4}, {When::Time, 0.65}, {When::BesideHalfWritten, 0}};
    if (row.inPlace) {
        points.push_back({When::FileWrittenTo, 0.25});
        points.push_back({When::FileWrittenTo, 0.75});
    }
    int mixed = 0;
    int leftovers = 0;
    for (std::size_t index = 0; index < points.size(); ++index) {
        const KillPoint point = points[index];
        SCOPED_TRACE(::testing::Message() << "kill " << index);
        // A save that ended before its time came (the machine was slower when the whole save
        // was timed, or a flush to disk took much of that time) is timed again by this run, and
        // killed sooner each round: any moment of the save proves the rule.
        bool wasKilled = false;
        double share = point.share;
        for (int run = 0; run < 8 && !wasKilled; ++run, share /= 2) {
            writeBytes(file.check, old);

            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(save(row.saver, file.save, text).ok() ? 0 : 1);
            }
            const int watched = ::open(file.check.c_str(), O_RDONLY);
            ASSERT_GE(watched, 0);
            const auto start = std::chrono::steady_clock::now();
            for (bool due = false; !due;) {
                if (::waitpid(child, &status, WNOHANG) == child) {
                    break;
                }
                switch (point.when) {
                case When::Time:
                    due = std::chrono::steady_clock::now() - start >= took * share;
                    break;
                case When::BesideHalfWritten: {
                    const std::optional<off_t> made = largestMade({folder, copies()});
                    due = made && *made >= static_cast<off_t>(old.size() / 2);
                    break;
                }
                case When::FileWrittenTo: {
                    const auto at =
                        static_cast<off_t>(static_cast<double>(text.size()) * point.share);
                    char byte = 0;
                    due = ::pread(watched, &byte, 1, at) == 1 &&
                          byte != old[static_cast<std::size_t>(at)];
                    break;
                }
                }
                if (due) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                }
            }
            ::close(watched);
            wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            if (!wasKilled) {
                took = std::min(took, std::chrono::steady_clock::now() - start);
            }
        }
        EXPECT_TRUE(wasKilled) << "the save ended before its kill";

        const std::string left = factsOf(file.check)->bytes;
        const bool whole = left == old || left == text;
        mixed += !whole;
        leftovers += madeIn(folder).size() + madeIn(copies()).size() > 0;
        if (!row.inPlace) {
            EXPECT_TRUE(whole) << "a save that renames leaves the old or the new text whole";
        }
        // Every other kill, the next thing is a load; else a save.
        const bool loadFirst = index % 2 == 0;
        FileResult next;
        if (loadFirst) {
            std::string loaded;
            next = parvelin::readFile(file.save,
                                      [&](std::string_view piece) { loaded.append(piece); });
            EXPECT_TRUE(sameBytes(loaded, left));
        } else {
            next = save(row.saver, file.save, after);
        }
        EXPECT_TRUE(next.ok()) << next.error.message();
        if (!whole) {
            EXPECT_NE(next.earlierText, "")
                << "a mixed file, and nothing said where the old text is";
        }
        if (!next.earlierText.empty()) {
            const std::optional<FileFacts> copy = factsOf(next.earlierText);
            ASSERT_TRUE(copy.has_value()) << next.earlierText;
            EXPECT_TRUE(sameBytes(copy->bytes, old)) << "the copy holds the whole old text";
            EXPECT_LE(next.earlierText.substr(next.earlierText.rfind('/') + 1).size(), 255U);
        }
        // A save after the copy was named removes it, and whatever else was left.
        const FileResult later = save(row.saver, file.save, after);
        EXPECT_TRUE(later.ok()) << later.error.message();
        EXPECT_EQ(later.earlierText, "") << "a copy named once is not named again";
        EXPECT_EQ(factsOf(file.check)->bytes, after);
        EXPECT_EQ(entriesOf(folder), entries);
        EXPECT_EQ(madeIn(copies()), std::vector<std::string>{});
        if (row.inPlace) {
            EXPECT_EQ(factsOf(file.check)->inode, inode);
        }
    }
    if (row.inPlace) {
        EXPECT_GT(mixed, 0) << "no kill came while the file was being written";
    }
    EXPECT_GT(leftovers, 0) << "no kill left anything for the next save to find";
}

// The rows every platform can show are in safefile_portable_test.cpp; this one needs root.
INSTANTIATE_TEST_SUITE_P(HundredMegabytes, KilledSave,
                         ::testing::Values(KillCase{"in place, a folder that takes no new file",
                                                    true, inImmutableFolder, true, false}),
                         NameByWhat());

// ---- No place for a copy ----

// Where the per-user folder would be: nowhere, or a folder that is not the user's alone.
enum class StateFolder { None, OthersFolder, OthersLink };

struct NoPlaceCase {
    const char* what;
    StateFolder state;
    bool saver;
};

class NoPlaceForACopy : public FaultFolderTest, public ::testing::WithParamInterface<NoPlaceCase> {
public:
    void TearDown() override {
        for (const char* name : {"XDG_STATE_HOME", "HOME", "TMPDIR"}) {
            if (const auto kept = saved.find(name); kept != saved.end()) {
                ::setenv(name, kept->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        FaultFolderTest::TearDown();
    }
    void keepEnvironment() {
        for (const char* name : {"XDG_STATE_HOME", "HOME", "TMPDIR"}) {
            if (const char* value = std::getenv(name)) {
                saved[name] = value;
            }
        }
    }

    std::map<std::string, std::string> saved;
};

// The file's folder takes no copy of the old text and no other place may: the save is refused
// before it writes a byte, so that a kill at any moment leaves the old text whole; nothing is
// made in a folder another user chose.
TEST_P(NoPlaceForACopy, TheSaveIsRefusedBeforeTheFileChanges) {
    const NoPlaceCase& row = GetParam();
    if (!isRoot()) {
        GTEST_SKIP() << "only root can make a folder that takes no new file";
    }
    keepEnvironment();
    const Arranged file = inImmutableFolder(*this);
    const std::string old = lines('o', 8 * kMiB);
    writeBytes(file.check, old);
    const ino_t inode = factsOf(file.check)->inode;
    // Another user's folder, and one of root's where a link of theirs points.
    const std::string others = makeFolder("others", 0755);
    ASSERT_EQ(::chown(others.c_str(), kNobody, kNobody), 0);
    const std::string elsewhere = makeFolder("elsewhere", 0700);
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("TMPDIR");
    switch (row.state) {
    case StateFolder::None:
        break;
    case StateFolder::OthersFolder:
        ASSERT_EQ(::setenv("XDG_STATE_HOME", others.c_str(), 1), 0);
        ASSERT_EQ(::setenv("TMPDIR", others.c_str(), 1), 0);
        break;
    case StateFolder::OthersLink: {
        const std::string link = others + "/Parvelin";
        ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::setenv("XDG_STATE_HOME", others.c_str(), 1), 0);
        break;
    }
    }
    const std::vector<std::string> othersBefore = entriesOf(others);

    const pid_t child = ::fork();
    if (child == 0) {
        const FileResult result = save(row.saver, file.save, lines('n', 8 * kMiB + 5));
        ::_exit(result.status == FileStatus::WriteFailed ? 0 : 1);
    }
    // Killed the moment the file changes: with no copy anywhere, that would lose the old text.
    const int watched = ::open(file.check.c_str(), O_RDONLY);
    ASSERT_GE(watched, 0);
    int status = 0;
    bool changed = false;
    while (::waitpid(child, &status, WNOHANG) != child) {
        char byte = 0;
        if (::pread(watched, &byte, 1, 0) == 1 && byte != old[0]) {
            changed = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
    }
    ::close(watched);
    EXPECT_FALSE(changed) << "the file was written with no copy of its old text anywhere";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save was not refused";
    const std::optional<FileFacts> after = factsOf(file.check);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(sameBytes(after->bytes, old));
    EXPECT_EQ(after->inode, inode);
    EXPECT_EQ(entriesOf(folderOf(file.check)), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(entriesOf(others), othersBefore);
    EXPECT_EQ(entriesOf(elsewhere), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    InAFolderThatTakesNoNewFile, NoPlaceForACopy,
    ::testing::Values(
        NoPlaceCase{"no HOME, no XDG_STATE_HOME, no TMPDIR", StateFolder::None, false},
        NoPlaceCase{"no HOME, gathered in pieces", StateFolder::None, true},
        NoPlaceCase{"XDG_STATE_HOME and TMPDIR another user's folder", StateFolder::OthersFolder,
                    false},
        NoPlaceCase{"another user's folders, gathered in pieces", StateFolder::OthersFolder, true},
        NoPlaceCase{"the per-user folder another user's link to root's folder",
                    StateFolder::OthersLink, false}),
    NameByWhat());

} // namespace
