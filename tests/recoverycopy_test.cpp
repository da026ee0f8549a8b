// SPDX-License-Identifier: GPL-3.0-or-later
// What the window says after a save of a file was killed while it wrote the file in place.
#include "messages.h"
#include "parvelinu1.h"
#include "safefile.h"
#include "testbytes.h"
#include "windowharness.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <QFile>
#include <QPushButton>
#include <QtGlobal>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include "childtest_win32.h"

#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Lines of one letter, as a pane holds them.
std::string lines(char letter, std::size_t size) {
    std::string text(size, letter);
    for (std::size_t at = 98; at + 1 < size; at += 100) {
        text[at] = '\r';
        text[at + 1] = '\n';
    }
    return text;
}

std::string bytesOf(const std::string& path) {
    std::ifstream file(fs::u8path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, std::string_view bytes) {
    std::ofstream file(fs::u8path(path), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

// Sorted, so that what a save left shows.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kNewText = lines('n', 32 * kMiB);

#ifdef _WIN32
constexpr const char* kChildsFile = "PARVELIN_RECOVERY_FILE";
constexpr UINT kEnded = 77;

// The save the table ends, in a process of its own: this program again, running only it.
TEST(RecoveryCopyChild, SavesWhenTold) {
    const QByteArray file = qgetenv(kChildsFile);
    if (file.isEmpty()) {
        GTEST_SKIP() << "the recovery-copy table's child; it does nothing on its own";
    }
    EXPECT_TRUE(parvelin::saveFile(file.toStdString(), kNewText).ok());
}

// What the middle of the file holds now: the old letter, another, or nothing while the saver
// holds its exclusive lock for the write in place, which keeps reads off on Windows (not
// under wine).
std::optional<char> middleOf(HANDLE file) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kNewText.size() / 2);
    char byte = 0;
    DWORD got = 0;
    if (!::ReadFile(file, &byte, 1, &got, &at) || got != 1) {
        return std::nullopt;
    }
    return byte;
}

// Killed once the middle of the file holds new text; where the saver's lock keeps it from
// being watched, a little later after the lock at each round, and the rounds that ended the
// save before it wrote or after it had finished are tried again.
bool killedWhileSaving(const std::string& file, const int round) {
    const HANDLE watched = ::CreateFileW(fs::u8path(file).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(watched, INVALID_HANDLE_VALUE);
    qputenv(kChildsFile, QByteArray::fromStdString(file));
    const PROCESS_INFORMATION child =
        parvelin::test::startChildTest(L"RecoveryCopyChild.SavesWhenTold");
    qunsetenv(kChildsFile);
    const bool started = child.hProcess != nullptr;
    EXPECT_TRUE(started);
    if (!started) {
        ::CloseHandle(watched);
        return false;
    }
    std::optional<char> middle = 'o';
    while (middle == 'o' && ::WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT) {
        middle = middleOf(watched);
    }
    ::CloseHandle(watched);
    if (!middle) {
        ::Sleep(static_cast<DWORD>(round * 4));
    }
    ::TerminateProcess(child.hProcess, kEnded);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    return code == kEnded;
}
#else
// Killed once the middle of the file holds new text.
bool killedWhileSaving(const std::string& file, int /*round*/) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(parvelin::saveFile(file, kNewText).ok() ? 0 : 1);
    }
    const int watched = ::open(file.c_str(), O_RDONLY);
    EXPECT_GE(watched, 0);
    int status = 0;
    const auto middle = static_cast<off_t>(kNewText.size() / 2);
    for (char byte = 'o'; byte == 'o' && ::waitpid(child, &status, WNOHANG) == 0;) {
        EXPECT_EQ(::pread(watched, &byte, 1, middle), 1);
        if (byte != 'o') {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }
    ::close(watched);
    return WIFSIGNALED(status);
}
#endif

class RecoveryCopy : public WindowWithFilesTest, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override {
        WindowWithFilesTest::SetUp();
        ASSERT_TRUE(qputenv("XDG_STATE_HOME", QFile::encodeName(path("state"))));
    }
    void TearDown() override { qunsetenv("XDG_STATE_HOME"); }

    std::string name(const char* file) const { return QFile::encodeName(path(file)).toStdString(); }
};

// The load or the save after the kill names the copy of the old text, in so many words; the
// save after that removes it and says nothing more.
TEST_P(RecoveryCopy, TheNextLoadOrSaveNamesItAndALaterSaveRemovesIt) {
    const bool loadFirst = GetParam();
    const std::string file = name("file.txt");
    const std::string old = lines('o', 32 * kMiB);
    const std::string& text = kNewText;
    writeBytes(file, old);
    // A second name: the save writes the file in place.
    fs::create_hard_link(fs::u8path(file), fs::u8path(name("second")));
    const std::vector<std::string> entries = entriesOf(dir.path().toStdString());

    // On a busy machine the save may finish before its kill: such a round proves nothing, and
    // it is tried again on the old text, with nothing beside it.
    std::string left;
    for (int round = 0; round < 40; ++round) {
        const bool killed = killedWhileSaving(file, round);
        left = bytesOf(file);
        if (killed && left != text && left != old) {
            break;
        }
        for (const std::string& entry : entriesOf(dir.path().toStdString())) {
            if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
                fs::remove_all(fs::u8path(dir.path().toStdString() + '/' + entry));
            }
        }
        writeBytes(file, old);
    }
    ASSERT_NE(left, old);
    ASSERT_NE(left, text) << "every save ended before its kill";

    const QString said = loadFirst ? pressAndAnswer(window->buLoadPlain, file, true)
                                   : pressAndAnswer(window->buSavePlain, file, true);
    // The copy is the one file beside that was not there before.
    std::vector<std::string> now = entriesOf(dir.path().toStdString());
    std::vector<std::string> made;
    for (const std::string& entry : now) {
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
            made.push_back(entry);
        }
    }
    ASSERT_EQ(made.size(), 1U);
    const std::string copy = dir.path().toStdString() + '/' + made[0];
    // The copy's name as the window says it: Windows' layer joins it with a backslash.
    const QString sentence =
        QStringLiteral("A save of this file did not finish; its earlier text is kept in \"");
    ASSERT_TRUE(said.startsWith(sentence) && said.endsWith(QStringLiteral("\".")))
        << said.toStdString();
    const QString shown = said.mid(sentence.size(), said.size() - sentence.size() - 2);
    EXPECT_TRUE(fs::equivalent(fs::u8path(shown.toStdString()), fs::u8path(copy)))
        << shown.toStdString();
#ifndef _WIN32
    EXPECT_EQ(shown, QFile::decodeName(copy.c_str()));
#endif
    EXPECT_TRUE(sameBytes(bytesOf(copy), old));
    if (loadFirst) {
        EXPECT_TRUE(sameBytes(paneText(*window->mePlain), left));
    }

    setPaneText(*window->mePlain, "the text after\r\n");
    EXPECT_EQ(pressAndAnswer(window->buSavePlain, file, false), QString());
    EXPECT_EQ(bytesOf(file), "the text after\r\n");
    EXPECT_EQ(entriesOf(dir.path().toStdString()), entries);
}

INSTANTIATE_TEST_SUITE_P(AfterAKill, RecoveryCopy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LoadFirst" : "SaveFirst";
                         });

} // namespace
