// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer's promises that every platform keeps, with nothing but the standard library
// to set them up (and each system's own file identity to check a file stayed itself): this is
// what runs on Windows (under wine here). The faults that need POSIX calls are in
// safefile_test.cpp.
#include "safefile.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <cstdlib>
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;

// Which file stands at the name (the device and inode, or the volume and file index) and how
// many names it has: the C runtime's count on Windows is always 1.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t links = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::string& name) {
#ifdef _WIN32
    const HANDLE file = ::CreateFileW(fs::path(name).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!got) {
        return std::nullopt;
    }
    return Identity{info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) | info.nFileIndexLow,
                    info.nNumberOfLinks};
#else
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Identity{st.st_dev, st.st_ino, st.st_nlink};
#endif
}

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

enum class Writer { Save, Saver };

// A text no other writer's could be mistaken for: its own letter, its own length.
std::string textOf(char letter, std::size_t size) {
    std::string text(size, letter);
    for (std::size_t at = 99; at < size; at += 100) {
        text[at] = '\n';
    }
    return text;
}

const std::string kFirstText = textOf('a', 3 * 1024 * 1024 + 11);
const std::string kSecondText = textOf('b', 2 * 1024 * 1024 + 7);

bool saveAs(const Writer writer, const std::string& name, const std::string& text) {
    FileResult result;
    if (writer == Writer::Save) {
        result = parvelin::saveFile(name, text);
    } else {
        // As the converter gives its output: in pieces.
        FileSaver saver(name);
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t at = 0; at < text.size() && result.ok(); at += kPiece) {
            result = saver.append(std::string_view(text).substr(at, kPiece));
        }
        if (result.ok()) {
            result = saver.commit();
        }
    }
    return result.ok();
}

// What a writer makes once it waits for the word to start, so that both start at once however
// long a process takes to start (a tenth of a second under wine).
std::string readyName(const std::string& go, const bool first) {
    return go + (first ? ".first" : ".second");
}

// A writer in a process of its own, waiting for the word to start.
class WriterProcess {
public:
#ifdef _WIN32
    // This program again, running only the child's test; its output goes nowhere, so that its
    // lines are not taken for the parent's.
    WriterProcess(const Writer writer, const bool first, const std::string& name,
                  const std::string& go) {
        wchar_t self[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self, length) +
                            L"\" --gtest_filter=PortableFilesChild.WritesWhenTold";
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        const HANDLE nowhere =
            ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherited, OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nowhere;
        startup.hStdOutput = nowhere;
        startup.hStdError = nowhere;
        const std::string way =
            std::string(writer == Writer::Save ? "save" : "saver") + (first ? ",first" : ",second");
        ::SetEnvironmentVariableA("PARVELIN_WRITER", way.c_str());
        ::SetEnvironmentVariableA("PARVELIN_WRITER_FILE", name.c_str());
        ::SetEnvironmentVariableA("PARVELIN_WRITER_GO", go.c_str());
        PROCESS_INFORMATION child{};
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &child)) {
            ::CloseHandle(child.hThread);
            process_ = child.hProcess;
        }
        ::SetEnvironmentVariableA("PARVELIN_WRITER", nullptr);
        ::CloseHandle(nowhere);
    }
    // Whether it saved; its exit status is its test's.
    bool saved() const {
        DWORD code = 1;
        return process_ != nullptr && ::WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 &&
               ::GetExitCodeProcess(process_, &code) && code == 0;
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
            while (!fs::exists(go)) {
                ::usleep(100);
            }
            ::_exit(saveAs(writer, name, first ? kFirstText : kSecondText) ? 0 : 1);
        }
    }
    bool saved() const {
        int status = 0;
        return child_ > 0 && ::waitpid(child_, &status, 0) == child_ && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

private:
    pid_t child_ = -1;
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
    while (!fs::exists(go)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(saveAs(told.starts_with("saver") ? Writer::Saver : Writer::Save, name,
                       told.ends_with("first") ? kFirstText : kSecondText));
}
#endif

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
        for (int wait = 0; wait < 300000 && !(fs::exists(readyName(word, true)) &&
                                              fs::exists(readyName(word, false)));
             ++wait) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        write(word, "");
        EXPECT_TRUE(a.saved());
        EXPECT_TRUE(b.saved());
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

} // namespace
