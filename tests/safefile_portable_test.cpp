// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer's promises that every platform keeps, with nothing but the standard library
// to set them up (and each system's own file identity to check a file stayed itself): this is
// what runs on Windows (under wine here). The faults that need POSIX calls are in
// safefile_test.cpp.
#include "fileidentity.h"
#include "posixio.h"
#include "safefile.h"
#include "writers.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#ifdef _WIN32
#include "childtest_win32.h"

#include <cstdlib>
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;

class PortableFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = fs::temp_directory_path() / ("parvelin-files-" + std::to_string(seed()));
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    static void write(const std::string& name, std::string_view bytes) {
        std::ofstream file(name, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(file.good()) << name;
    }

    static std::string read(const std::string& name) {
        std::ifstream file(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Sorted, so that what a save left behind shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string readAll(const std::string& name, FileResult& result) {
        std::string bytes;
        result =
            parvelin::readFile(name, [&bytes](std::string_view piece) { bytes.append(piece); });
        return bytes;
    }

private:
    fs::path dir_;
};

TEST_F(PortableFiles, ASaveMakesOrReplacesTheFileAndLeavesNothingBeside) {
    const std::string name = path("text.txt");
    // Longer, shorter, empty and one of several pieces' worth.
    const std::string texts[] = {"first\r\n", "a much longer second text\r\n", "x", "",
                                 std::string(700'000, 'p')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        ASSERT_TRUE(parvelin::saveFile(name, text).ok());
        EXPECT_EQ(read(name), text);
        EXPECT_EQ(entries(), std::vector<std::string>{"text.txt"});
        FileResult result;
        EXPECT_EQ(readAll(name, result), text);
        EXPECT_TRUE(result.ok());
    }
}

// The same file receives the text, so a second name sees it. (The link count is no help here:
// Windows' C library reports 1 for every file.)
TEST_F(PortableFiles, AFileWithTwoNamesKeepsBoth) {
    const std::string name = path("one.txt");
    const std::string other = path("two.txt");
    write(name, "old text");
    std::error_code error;
    fs::create_hard_link(name, other, error);
    if (error) {
        GTEST_SKIP() << "no hard links here: " << error.message();
    }
    for (const std::string_view text : {"new and longer text", "short"}) {
        ASSERT_TRUE(parvelin::saveFile(name, text).ok());
        EXPECT_EQ(read(name), text);
        EXPECT_EQ(read(other), text);
        EXPECT_EQ(entries(), (std::vector<std::string>{"one.txt", "two.txt"}));
    }
}

TEST_F(PortableFiles, ASaverPutsItsTextInPlaceOnlyWhenCommitted) {
    const std::string name = path("out.txt");
    write(name, "old text");
    {
        FileSaver saver(name);
        ASSERT_TRUE(saver.append("never ").ok());
        ASSERT_TRUE(saver.append("committed").ok());
    }
    EXPECT_EQ(read(name), "old text");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});

    FileSaver saver(name);
    for (int piece = 0; piece < 40; ++piece) {
        ASSERT_TRUE(saver.append(std::string(50'000, static_cast<char>('a' + piece % 26))).ok());
    }
    ASSERT_TRUE(saver.commit().ok());
    const std::string saved = read(name);
    EXPECT_EQ(saved.size(), 40U * 50'000);
    EXPECT_EQ(saved.substr(0, 3), "aaa");
    EXPECT_EQ(saved.substr(saved.size() - 3), "nnn");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

// The ways a saver meets its target, committed or dropped: nothing is in place before the
// commit; after it the text is whole, an existing file stays itself where it has a second name
// (written in place, so both names keep it) and where it was never committed, and its links
// and permissions stay; nothing is left beside.
struct SaverWay {
    const char* what;
    bool exists;
    bool twoNames;
    bool commit;
};

class SaverWays : public PortableFiles, public ::testing::WithParamInterface<SaverWay> {};

TEST_P(SaverWays, GatherPiecesAndPutThemInPlaceAtCommitOnly) {
    const SaverWay& row = GetParam();
    const std::string name = path("file.txt");
    std::vector<std::string> before;
    if (row.exists) {
        write(name, "the old text\r\n");
        before.push_back("file.txt");
    }
    if (row.twoNames) {
        std::error_code error;
        fs::create_hard_link(name, path("other-name.txt"), error);
        if (error) {
            GTEST_SKIP() << "no hard links here: " << error.message();
        }
        before.push_back("other-name.txt");
    }
    std::sort(before.begin(), before.end());
    const std::string old = row.exists ? read(name) : std::string();
    const auto id = identity(name);
    const auto permissions = row.exists ? fs::status(name).permissions() : fs::perms::none;

    std::mt19937 random(8);
    std::string whole;
    {
        FileSaver saver(name);
        for (const std::size_t size : {1U, 4000U, 300000U, 0U, 2U * 1024U * 1024U, 17U}) {
            std::string piece(size, '\0');
            std::generate(piece.begin(), piece.end(),
                          [&random] { return static_cast<char>(random()); });
            ASSERT_TRUE(saver.append(piece).ok());
            whole += piece;
        }
        EXPECT_EQ(fs::exists(name), row.exists);
        EXPECT_TRUE(read(name) == old) << "nothing is in place before the commit";
        if (row.commit) {
            EXPECT_TRUE(saver.commit().ok());
        }
    }
    std::vector<std::string> after = before;
    if (!row.exists && row.commit) {
        after.push_back("file.txt");
    }
    EXPECT_EQ(entries(), after);
    if (!row.exists) {
        EXPECT_TRUE(!row.commit || read(name) == whole);
        return;
    }
    EXPECT_TRUE(read(name) == (row.commit ? whole : old));
    if (row.twoNames) {
        EXPECT_TRUE(read(path("other-name.txt")) == read(name));
    }
    if (row.twoNames || !row.commit) {
        EXPECT_EQ(identity(name), id);
    } else {
        ASSERT_TRUE(identity(name).has_value());
        EXPECT_EQ(identity(name)->links, id->links);
    }
    EXPECT_EQ(fs::status(name).permissions(), permissions);
}

INSTANTIATE_TEST_SUITE_P(Rows, SaverWays,
                         ::testing::Values(SaverWay{"ANewFile", false, false, false},
                                           SaverWay{"ANewFileCommitted", false, false, true},
                                           SaverWay{"OneName", true, false, false},
                                           SaverWay{"OneNameCommitted", true, false, true},
                                           SaverWay{"TwoNames", true, true, false},
                                           SaverWay{"TwoNamesCommitted", true, true, true}),
                         [](const ::testing::TestParamInfo<SaverWay>& info) {
                             return std::string(info.param.what);
                         });

// ---- Two writers at once ----

using parvelin::test::saveAs;
using parvelin::test::saveBy;
using parvelin::test::textOf;
using parvelin::test::Writer;

const std::string kFirstText = textOf('a', 3 * 1024 * 1024 + 11);
const std::string kSecondText = textOf('b', 2 * 1024 * 1024 + 7);

// What a writer makes once it waits for the word to start, so that both start at once however
// long a process takes to start (a tenth of a second under wine).
std::string readyName(const std::string& go, const bool first) {
    return go + (first ? ".first" : ".second");
}

// Whether the file is there yet. The throwing form would end a wait, and a writer's test, at any
// error of the look but a missing file: a wait asks again instead.
bool there(const std::string& name) {
    std::error_code unknown;
    return fs::exists(name, unknown);
}

std::string whyName(const std::string& go, const bool first) {
    return readyName(go, first) + ".why";
}

// A writer in a process of its own, waiting for the word to start.
class WriterProcess {
public:
#ifdef _WIN32
    // This program again, running only the child's test.
    WriterProcess(const Writer writer, const bool first, const std::string& name,
                  const std::string& go) {
        const std::string way =
            std::string(writer == Writer::Save ? "save" : "saver") + (first ? ",first" : ",second");
        ::SetEnvironmentVariableA("PARVELIN_WRITER", way.c_str());
        ::SetEnvironmentVariableA("PARVELIN_WRITER_FILE", name.c_str());
        ::SetEnvironmentVariableA("PARVELIN_WRITER_GO", go.c_str());
        const PROCESS_INFORMATION child =
            parvelin::test::startChildTest(L"PortableFilesChild.WritesWhenTold");
        if (child.hProcess != nullptr) {
            ::CloseHandle(child.hThread);
            process_ = child.hProcess;
        }
        ::SetEnvironmentVariableA("PARVELIN_WRITER", nullptr);
    }
    // Whether it saved; its exit status is its test's.
    bool saved() const {
        DWORD code = 1;
        return process_ != nullptr && ::WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 &&
               ::GetExitCodeProcess(process_, &code) && code == 0;
    }
    // How it ended, for a writer that gave no reason of its own.
    std::string ended() const {
        DWORD code = 0;
        if (process_ == nullptr) {
            return "; it did not start";
        }
        if (!::GetExitCodeProcess(process_, &code)) {
            return "; its end is unknown";
        }
        return "; it ended with 0x" + (std::ostringstream() << std::hex << code).str();
    }
    ~WriterProcess() {
        if (process_ != nullptr) {
            ::CloseHandle(process_);
        }
    }

private:
    HANDLE process_ = nullptr;
#else
    WriterProcess(const Writer writer, const bool first, const std::string& name,
                  const std::string& go) {
        child_ = ::fork();
        if (child_ == 0) {
            std::ofstream(readyName(go, first));
            while (!there(go)) {
                ::usleep(100);
            }
            ::_exit(saveAs(writer, name, first ? kFirstText : kSecondText) ? 0 : 1);
        }
    }
    bool saved() const {
        return child_ > 0 && ::waitpid(child_, &status_, 0) == child_ && WIFEXITED(status_) &&
               WEXITSTATUS(status_) == 0;
    }
    std::string ended() const {
        if (child_ <= 0) {
            return "; it did not start";
        }
        return WIFSIGNALED(status_) ? "; it ended by signal " + std::to_string(WTERMSIG(status_))
                                    : "; it ended with " + std::to_string(WEXITSTATUS(status_));
    }

private:
    pid_t child_ = -1;
    mutable int status_ = 0;
#endif

public:
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;
};

#ifdef _WIN32
// The two-writer table's child: saves once the word to start is there.
TEST(PortableFilesChild, WritesWhenTold) {
    const char* way = std::getenv("PARVELIN_WRITER");
    const char* name = std::getenv("PARVELIN_WRITER_FILE");
    const char* go = std::getenv("PARVELIN_WRITER_GO");
    if (way == nullptr || name == nullptr || go == nullptr) {
        GTEST_SKIP() << "the two-writer table's child; it does nothing on its own";
    }
    const std::string_view told(way);
    std::ofstream(readyName(go, told.ends_with("first")));
    while (!there(go)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const FileResult saved = saveBy(told.starts_with("saver") ? Writer::Saver : Writer::Save, name,
                                    told.ends_with("first") ? kFirstText : kSecondText);
    // Its output goes nowhere: the reason goes to a file for the table to show.
    if (!saved.ok()) {
        std::ofstream(whyName(go, told.ends_with("first")))
            << "status " << static_cast<int>(saved.status) << ": " << saved.error.message();
    }
    EXPECT_TRUE(saved.ok());
}
#endif

// Why the writer did not save, where it said; removed once read.
std::string whyNot(const std::string& go, const bool first) {
    const std::string name = whyName(go, first);
    std::ifstream file(name);
    std::string why((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    std::error_code missing;
    fs::remove(name, missing);
    return why;
}

struct TwoWritersRow {
    const char* what;
    Writer first;
    Writer second;
    bool twoNames; // in place, where writers would mix
};

class TwoWriters : public PortableFiles, public ::testing::WithParamInterface<TwoWritersRow> {};

// Many rounds of two processes saving different texts to one file at the same moment: both
// succeed, and the file is always one whole version, never a mix.
TEST_P(TwoWriters, AlwaysLeaveOneWholeVersion) {
    const TwoWritersRow& row = GetParam();
    const std::string name = path("file.txt");
    write(name, "the old text\r\n");
    if (row.twoNames) {
        fs::create_hard_link(name, path("second"));
    }
    const std::vector<std::string> before = entries();
    const std::string go = path("go");
#ifdef _WIN32
    // Wine takes about a tenth of a second to start a process.
    constexpr int kRounds = 10;
#else
    constexpr int kRounds = 30;
#endif
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string word = go + std::to_string(round);
        const WriterProcess a(row.first, true, name, word);
        const WriterProcess b(row.second, false, name, word);
        for (int wait = 0;
             wait < 300000 && !(there(readyName(word, true)) && there(readyName(word, false)));
             ++wait) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        write(word, "");
        EXPECT_TRUE(a.saved()) << whyNot(word, true) << a.ended();
        EXPECT_TRUE(b.saved()) << whyNot(word, false) << b.ended();
        fs::remove(word);
        fs::remove(readyName(word, true));
        fs::remove(readyName(word, false));
        const std::string after = read(name);
        ASSERT_TRUE(after == kFirstText || after == kSecondText)
            << "a mix of " << after.size() << " bytes";
        EXPECT_EQ(entries(), before);
        if (row.twoNames) {
            const std::optional<Identity> now = identity(name);
            ASSERT_TRUE(now.has_value());
            EXPECT_EQ(now->links, 2U);
            EXPECT_EQ(identity(path("second")), now) << "both names keep one file";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneFile, TwoWriters,
    ::testing::Values(
        TwoWritersRow{"TwoWindowsOneName", Writer::Save, Writer::Save, false},
        TwoWritersRow{"TwoWindowsTwoNames", Writer::Save, Writer::Save, true},
        TwoWritersRow{"TwoConvertersOneName", Writer::Saver, Writer::Saver, false},
        TwoWritersRow{"TwoConvertersTwoNames", Writer::Saver, Writer::Saver, true},
        TwoWritersRow{"AWindowAndAConverterOneName", Writer::Save, Writer::Saver, false},
        TwoWritersRow{"AWindowAndAConverterTwoNames", Writer::Save, Writer::Saver, true}),
    [](const ::testing::TestParamInfo<TwoWritersRow>& info) {
        return std::string(info.param.what);
    });

// A text gathered for a write in place waits on disk beside the file, not in memory, and goes
// with the saver whether it was committed or not.
TEST_F(PortableFiles, ATextGatheredForAWriteInPlaceWaitsOnDiskBeside) {
    const std::string name = path("one.txt");
    write(name, "old text");
    fs::create_hard_link(name, path("two.txt"));
    const std::vector<std::string> names{"one.txt", "two.txt"};
    const std::string piece(1024 * 1024, 'g');
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        {
            FileSaver saver(name);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(saver.append(piece).ok());
            }
            const std::vector<std::string> gathering = entries();
            ASSERT_EQ(gathering.size(), 3U) << "one file beside the two names";
            const std::string beside = gathering.front();
            EXPECT_TRUE(beside.starts_with(".~pv")) << beside;
            EXPECT_GE(fs::file_size(path(beside)), 3U * piece.size());
            if (commit) {
                ASSERT_TRUE(saver.commit().ok());
            }
        }
        EXPECT_EQ(entries(), names);
        EXPECT_EQ(read(path("two.txt")), commit ? piece + piece + piece : "old text");
    }
}

// commitFrom's text is the last piece, after whatever was appended, for every way of saving.
TEST_F(PortableFiles, ASaverCommittedFromATextSavesWhatWasAppendedAndThatText) {
    struct Row {
        const char* what;
        bool exists;
        bool twoNames;
        std::vector<std::string> appended;
    };
    const std::string last(300'000, 'z');
    const Row rows[] = {
        {"a new file, the text alone", false, false, {}},
        {"a new file, after pieces", false, false, {"first ", std::string(70'000, 'p')}},
        {"one name, the text alone", true, false, {}},
        {"two names, the text alone", true, true, {}},
        {"two names, after pieces", true, true, {"first ", std::string(70'000, 'p')}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = path("out.txt");
        const std::string other = path("other.txt");
        fs::remove(name);
        fs::remove(other);
        if (row.exists) {
            write(name, "old text");
        }
        if (row.twoNames) {
            fs::create_hard_link(name, other);
        }
        std::string expected;
        {
            FileSaver saver(name);
            for (const std::string& piece : row.appended) {
                ASSERT_TRUE(saver.append(piece).ok());
                expected += piece;
            }
            expected += last;
            ASSERT_TRUE(saver.commitFrom(last).ok());
            const FileResult again = saver.commitFrom(last);
            EXPECT_EQ(again.status, FileStatus::WriteFailed);
            EXPECT_TRUE(again.error.is(parvelin::LayerError::UsedAfterCommit));
        }
        EXPECT_EQ(read(name), expected);
        if (row.twoNames) {
            EXPECT_EQ(read(other), expected);
        }
    }
}

// A failure carries the system's own error, told apart from the layer's by its domain.
TEST_F(PortableFiles, AFailureGivesTheSystemsReasonInItsOwnDomain) {
    const FileResult missing = parvelin::saveFile(path("no/such/folder/new.txt"), "text");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error.domain, parvelin::ErrorDomain::System);
    const std::string reason = missing.error.message();
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(reason.ends_with('.')) << reason;
    EXPECT_EQ(reason.find("Unknown"), std::string::npos) << reason;

    const parvelin::FileError layers = parvelin::FileError::layer(parvelin::LayerError::LockHeld);
    const parvelin::FileError sameNumber = parvelin::FileError::system(layers.code);
    EXPECT_NE(sameNumber, layers);
    EXPECT_FALSE(sameNumber.is(parvelin::LayerError::LockHeld));
    EXPECT_NE(sameNumber.message(), layers.message());
    EXPECT_FALSE(parvelin::FileError{});
    EXPECT_TRUE(parvelin::FileError{}.message().empty());
}

// Folders are made a part at a time and tried by making a file in them; a try leaves nothing.
TEST_F(PortableFiles, FoldersAreMadeAndTriedForANewFile) {
    const std::string nested = path("one/two/three");
    EXPECT_FALSE(parvelin::folderTakesNewFile(nested)) << "not there yet";
    ASSERT_TRUE(parvelin::makeFolders(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(parvelin::makeFolders(nested).ok()) << "there already";
    EXPECT_TRUE(parvelin::folderTakesNewFile(nested));
    EXPECT_TRUE(fs::is_empty(nested)) << "the try leaves nothing";

    write(path("file"), "text");
    EXPECT_FALSE(parvelin::makeFolders(path("file")).ok()) << "a file stands there";
    EXPECT_FALSE(parvelin::makeFolders(path("file/below")).ok()) << "a file stands on the way";
    EXPECT_FALSE(parvelin::folderTakesNewFile(path("file")));
    EXPECT_EQ(entries(), (std::vector<std::string>{"file", "one"}));
}

TEST_F(PortableFiles, WhatIsNoFileIsRefusedAndNothingIsMade) {
    ASSERT_TRUE(fs::create_directory(path("folder")));
    EXPECT_EQ(parvelin::saveFile(path("folder"), "text").status, FileStatus::NotRegular);
    FileResult result;
    readAll(path("folder"), result);
    EXPECT_EQ(result.status, FileStatus::NotRegular);
    readAll(path("missing.txt"), result);
    EXPECT_EQ(result.status, FileStatus::Missing);
    EXPECT_FALSE(parvelin::saveFile(path("no/such/folder/new.txt"), "text").ok());
    EXPECT_TRUE(fs::is_empty(path("folder")));
    EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
}

// A gathering write goes on past the pieces one call takes and past empty pieces, and keeps
// their order.
TEST_F(PortableFiles, WritesManyPiecesInTheirOrder) {
    std::mt19937 random(5);
    std::string text;
    while (text.size() < 3'000'000) {
        text += static_cast<char>('a' + random() % 26);
    }
    const struct {
        const char* name;
        std::size_t most; // bytes a piece
        std::size_t emptyEvery;
    } layouts[] = {
        {"one piece", text.size(), 0},
        {"thousands of small pieces, some empty", 300, 3},
        {"pieces of a byte", 1, 0},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<std::string_view> pieces;
        for (std::string_view rest =
                 std::string_view(text).substr(0, layout.most == 1 ? 5000 : text.size());
             !rest.empty();) {
            if (layout.emptyEvery != 0 && pieces.size() % layout.emptyEvery == 0) {
                pieces.emplace_back();
            }
            const std::size_t size = std::min(rest.size(), 1 + random() % layout.most);
            pieces.push_back(rest.substr(0, size));
            rest.remove_prefix(size);
        }
        std::string expected;
        for (const std::string_view piece : pieces) {
            expected += piece;
        }
        const std::string name = path("gathered");
        {
            const parvelin::posix::Fd fd =
                parvelin::posix::openFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_TRUE(fd);
            EXPECT_EQ(parvelin::posix::writeAllOf(fd.get(), pieces), expected.size());
        }
        EXPECT_TRUE(read(name) == expected);
    }
}

// ---- A save killed at any moment ----

const std::string kLongerKillText = textOf('k', 16 * 1024 * 1024 + 3);
const std::string kShorterKillText = textOf('s', 12 * 1024 * 1024 + 5);

// Saves the two texts in turn, the shorter first, until the process is ended; the mark says
// the first save is done.
[[noreturn]] void saveOverAndOver(const Writer writer, const std::string& name,
                                  const std::string& started) {
    for (int round = 0;; ++round) {
        saveAs(writer, name, round % 2 == 0 ? kShorterKillText : kLongerKillText);
        if (round == 0) {
            std::ofstream{started};
        }
    }
}

#ifdef _WIN32
// The kill table's child: saves until the table ends it.
TEST(PortableFilesChild, SavesUntilEnded) {
    const char* way = std::getenv("PARVELIN_KILL_WAY");
    const char* name = std::getenv("PARVELIN_KILL_FILE");
    const char* started = std::getenv("PARVELIN_KILL_STARTED");
    if (way == nullptr || name == nullptr || started == nullptr) {
        GTEST_SKIP() << "the kill table's child; it does nothing on its own";
    }
    saveOverAndOver(std::string_view(way) == "saver" ? Writer::Saver : Writer::Save, name, started);
}
#endif

// A child saving the file over and over until ended: by SIGKILL, or by TerminateProcess.
class SavingChild {
public:
#ifdef _WIN32
    SavingChild(const Writer writer, const std::string& name, const std::string& started) {
        ::SetEnvironmentVariableA("PARVELIN_KILL_WAY", writer == Writer::Saver ? "saver" : "save");
        ::SetEnvironmentVariableA("PARVELIN_KILL_FILE", name.c_str());
        ::SetEnvironmentVariableA("PARVELIN_KILL_STARTED", started.c_str());
        const PROCESS_INFORMATION child =
            parvelin::test::startChildTest(L"PortableFilesChild.SavesUntilEnded");
        ::SetEnvironmentVariableA("PARVELIN_KILL_WAY", nullptr);
        if (child.hProcess != nullptr) {
            ::CloseHandle(child.hThread);
            process_ = child.hProcess;
        }
    }
    bool started() const {
        return process_ != nullptr;
    }
    bool running() const {
        return process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    }
    // True where the child was still saving when it was ended.
    bool end() {
        if (process_ == nullptr) {
            return false;
        }
        const bool ended = ::TerminateProcess(process_, kEnded) != 0;
        DWORD code = 0;
        ::WaitForSingleObject(process_, INFINITE);
        ::GetExitCodeProcess(process_, &code);
        ::CloseHandle(process_);
        process_ = nullptr;
        return ended && code == kEnded;
    }
    ~SavingChild() {
        end();
    }

private:
    static constexpr UINT kEnded = 77;
    HANDLE process_ = nullptr;
#else
    SavingChild(const Writer writer, const std::string& name, const std::string& started) {
        child_ = ::fork();
        if (child_ == 0) {
            saveOverAndOver(writer, name, started);
        }
    }
    bool started() const {
        return child_ > 0;
    }
    bool running() const {
        int status = 0;
        return child_ > 0 && ::waitpid(child_, &status, WNOHANG) == 0;
    }
    bool end() {
        if (child_ <= 0) {
            return false;
        }
        ::kill(child_, SIGKILL);
        int status = 0;
        const bool waited = ::waitpid(child_, &status, 0) == child_;
        child_ = -1;
        return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    ~SavingChild() {
        end();
    }

private:
    pid_t child_ = -1;
    mutable int status_ = 0;
#endif

public:
    SavingChild(const SavingChild&) = delete;
    SavingChild& operator=(const SavingChild&) = delete;
};

// When the save is ended: a share of a whole save's time into the second save; once a file the
// save makes holds half the old text; once the file has just grown to the longer text (the
// room for it taken, its write about to begin); once the file's own byte at a share of the
// shorter text has changed (the write in place under way).
enum class When { Time, BesideHalfWritten, RoomTaken, FileWrittenTo };

struct KillPoint {
    When when;
    double share;
    bool inPlaceOnly;
    const char* notOnWindows; // why Windows cannot show it; null where it can
};

constexpr const char* kLockedWhileWritten =
    "the save locks the file whole while it writes in place, and Windows lets no other handle "
    "read its bytes then (wine does)";

const KillPoint kKillPoints[] = {
    {When::Time, 0.15, false, nullptr},
    {When::Time, 0.4, false, nullptr},
    {When::Time, 0.65, false, nullptr},
    {When::BesideHalfWritten, 0, false, nullptr},
    {When::RoomTaken, 0, true, nullptr},
    {When::FileWrittenTo, 0.25, true, kLockedWhileWritten},
    {When::FileWrittenTo, 0.75, true, kLockedWhileWritten},
};

struct KillRow {
    const char* what;
    Writer writer;
    bool twoNames; // written in place
    bool longName; // of 255 bytes, so that nothing made beside may take a longer one
};

class KilledSave : public PortableFiles, public ::testing::WithParamInterface<KillRow> {
protected:
    void SetUp() override {
        PortableFiles::SetUp();
        // The per-user place for copies, of this test's own and apart from the file's folder.
        state_ = fs::temp_directory_path() /
                 ("parvelin-state-" + std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directory(state_));
#ifdef _WIN32
        ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", state_.c_str()));
#else
        ASSERT_EQ(::setenv("XDG_STATE_HOME", state_.c_str(), 1), 0);
#endif
    }
    void TearDown() override {
#ifdef _WIN32
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
#else
        ::unsetenv("XDG_STATE_HOME");
#endif
        std::error_code ignored;
        fs::remove_all(state_, ignored);
        PortableFiles::TearDown();
    }

    std::string started() const {
        return (state_ / "started").string();
    }

    // What the save made beside the file and in the per-user folder.
    std::vector<fs::path> made() const {
        std::vector<fs::path> found;
        for (const fs::path& folder : {fs::path(path("")), state_ / "Parvelin"}) {
            std::error_code missing;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, missing)) {
                if (entry.path().filename().string().starts_with(".~pv")) {
                    found.push_back(entry.path());
                }
            }
        }
        return found;
    }
    std::vector<std::string> copies() const {
        std::vector<std::string> found;
        std::error_code missing;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(state_ / "Parvelin", missing)) {
            found.push_back(entry.path().filename().string());
        }
        return found;
    }

    // Until the point comes or the child ends; false where it ended first.
    bool waitFor(const KillPoint point, const SavingChild& child, const std::string& name,
                 const std::chrono::steady_clock::duration took) const {
        if (point.when == When::Time) {
            while (child.running() && !fs::exists(started())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(took * point.share);
            return child.running();
        }
        const auto shorter = static_cast<std::uintmax_t>(kShorterKillText.size());
        const auto longer = static_cast<std::uintmax_t>(kLongerKillText.size());
        const auto at = static_cast<std::streamoff>(static_cast<double>(shorter) * point.share);
        std::ifstream watched(name, std::ios::binary);
        std::uintmax_t sizeBefore = 0;
        while (child.running()) {
            switch (point.when) {
            case When::Time:
                break;
            case When::BesideHalfWritten:
                for (const fs::path& file : made()) {
                    std::error_code gone;
                    if (fs::file_size(file, gone) >= longer / 2 && !gone) {
                        return true;
                    }
                }
                break;
            case When::RoomTaken: {
                std::error_code gone;
                const std::uintmax_t size = fs::file_size(name, gone);
                if (!gone && size == longer && sizeBefore != longer && sizeBefore != 0) {
                    return true;
                }
                sizeBefore = gone ? 0 : size;
                break;
            }
            case When::FileWrittenTo: {
                char byte = 0;
                watched.clear();
                watched.seekg(at);
                if (watched.read(&byte, 1) && byte == kShorterKillText[at]) {
                    return true;
                }
                break;
            }
            }
        }
        return false;
    }

private:
    fs::path state_;
};

// A save ended at any moment loses nothing without telling: the file holds one whole text, or
// the next load or save names a copy that holds a whole earlier one; the save after leaves
// nothing but the file's names, and removes the copy.
TEST_P(KilledSave, LosesNothingWithoutTelling) {
    const KillRow& row = GetParam();
    const std::string name = path(row.longName ? std::string(255, 'm') : "file.txt");
    write(name, kLongerKillText);
    if (row.twoNames) {
        fs::create_hard_link(name, path("second"));
    }
    const std::vector<std::string> before = entries();
    const std::optional<Identity> id = identity(name);
    ASSERT_TRUE(id.has_value());
    const std::string after = "the text saved after the kill\n";

    // A whole save, unended, for its time.
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(saveAs(row.writer, name, kShorterKillText));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(read(name) == kShorterKillText);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(copies(), std::vector<std::string>{});

    int mixed = 0;
    int leftovers = 0;
    int kills = 0;
    for (std::size_t index = 0; index < std::size(kKillPoints); ++index) {
        const KillPoint point = kKillPoints[index];
        if (point.inPlaceOnly && !row.twoNames) {
            continue;
        }
#ifdef _WIN32
        if (point.notOnWindows != nullptr) {
            std::cout << "kill point " << index << " not on Windows: " << point.notOnWindows
                      << '\n';
            continue;
        }
#endif
        SCOPED_TRACE(::testing::Message() << "kill point " << index);
        write(name, kLongerKillText);
        fs::remove(started());
        {
            SavingChild child(row.writer, name, started());
            ASSERT_TRUE(child.started());
            EXPECT_TRUE(waitFor(point, child, name, took)) << "the child ended on its own";
            EXPECT_TRUE(child.end()) << "the child was saving when it was ended";
        }
        ++kills;

        const std::string left = read(name);
        const bool whole = left == kLongerKillText || left == kShorterKillText;
        mixed += whole ? 0 : 1;
        leftovers += made().empty() ? 0 : 1;
        if (!row.twoNames) {
            EXPECT_TRUE(whole) << "a save that replaces the file leaves one whole text";
        }
        // Every other kill, the next thing is a load; else a save.
        FileResult next;
        if (kills % 2 == 1) {
            EXPECT_TRUE(readAll(name, next) == left);
        } else {
            next = saveBy(row.writer, name, after);
        }
        EXPECT_TRUE(next.ok()) << next.error.message();
        if (!whole) {
            EXPECT_NE(next.earlierText, "") << "a cut text, and nothing said where the old is";
        }
        if (!next.earlierText.empty()) {
            const fs::path copy = fs::u8path(next.earlierText);
            ASSERT_TRUE(fs::exists(copy)) << next.earlierText;
            const std::string kept = read(copy.string());
            EXPECT_TRUE(kept == kLongerKillText || kept == kShorterKillText)
                << "the copy holds a whole text";
            EXPECT_LE(copy.filename().string().size(), 255U);
        }
        // The save after removes the named copy and whatever else was left.
        const FileResult later = saveBy(row.writer, name, after);
        EXPECT_TRUE(later.ok()) << later.error.message();
        EXPECT_EQ(later.earlierText, "") << "a copy named once is not named again";
        EXPECT_EQ(read(name), after);
        EXPECT_EQ(entries(), before) << "nothing beside the file's names";
        EXPECT_EQ(copies(), std::vector<std::string>{});
        if (!next.earlierText.empty()) {
            EXPECT_FALSE(fs::exists(fs::u8path(next.earlierText))) << "the named copy is gone";
        }
        if (row.twoNames) {
            EXPECT_EQ(identity(name), id) << "written in place, the file stays itself";
            EXPECT_EQ(read(path("second")), after);
        }
    }
#ifndef _WIN32
    if (row.twoNames) {
        EXPECT_GT(mixed, 0) << "no kill came while the file was being written";
    }
#endif
    EXPECT_GT(leftovers, 0) << "no kill left anything for the next load or save to find";
}

INSTANTIATE_TEST_SUITE_P(
    SixteenMegabytes, KilledSave,
    ::testing::Values(KillRow{"InPlaceTwoNames", Writer::Save, true, false},
                      KillRow{"InPlaceANameOf255Bytes", Writer::Save, true, true},
                      KillRow{"InPlaceGatheredInPieces", Writer::Saver, true, false},
                      KillRow{"ReplacedOneName", Writer::Save, false, false},
                      KillRow{"ReplacedGatheredInPieces", Writer::Saver, false, false}),
    [](const ::testing::TestParamInfo<KillRow>& info) { return std::string(info.param.what); });

} // namespace
