// SPDX-License-Identifier: GPL-3.0-or-later
// What the window says after a save of a file was killed while it wrote the file in place.
#include "filefaults.h"
#include "messages.h"
#include "parvelinu1.h"
#include "safefile.h"
#include "testbytes.h"
#include "windowharness.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <QFile>
#include <QPushButton>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using filefaults::entriesOf;
using filefaults::factsOf;
using filefaults::writeBytes;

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

class RecoveryCopy : public WindowWithFilesTest, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override {
        WindowWithFilesTest::SetUp();
        ASSERT_EQ(::setenv("XDG_STATE_HOME", name("state").c_str(), 1), 0);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    std::string name(const char* file) const { return QFile::encodeName(path(file)).toStdString(); }
};

// The load or the save after the kill names the copy of the old text, in so many words; the
// save after that removes it and says nothing more.
TEST_P(RecoveryCopy, TheNextLoadOrSaveNamesItAndALaterSaveRemovesIt) {
    const bool loadFirst = GetParam();
    const std::string file = name("file.txt");
    const std::string old = lines('o', 32 * kMiB);
    const std::string text = lines('n', 32 * kMiB);
    writeBytes(file, old);
    // A second name: the save writes the file in place.
    ASSERT_EQ(::link(file.c_str(), name("second").c_str()), 0);
    const std::vector<std::string> entries = entriesOf(dir.path().toStdString());

    // Killed once the middle of the file holds new text. On a busy machine the save may finish
    // between that look and the kill: such a round proves nothing, and it is tried again on the
    // old text, with nothing beside it.
    std::string left;
    for (int round = 0; round < 10; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(parvelin::saveFile(file, text).ok() ? 0 : 1);
        }
        const int watched = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(watched, 0);
        int status = 0;
        const auto middle = static_cast<off_t>(text.size() / 2);
        for (char byte = 'o'; byte == 'o' && ::waitpid(child, &status, WNOHANG) == 0;) {
            ASSERT_EQ(::pread(watched, &byte, 1, middle), 1);
            if (byte != 'o') {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
        }
        ::close(watched);
        left = factsOf(file)->bytes;
        if (WIFSIGNALED(status) && left != text) {
            break;
        }
        for (const std::string& entry : entriesOf(dir.path().toStdString())) {
            if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
                std::filesystem::remove_all(dir.path().toStdString() + '/' + entry);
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
    const std::string copy = file.substr(0, file.rfind('/') + 1) + made[0];
    EXPECT_EQ(said, QStringLiteral("A save of this file did not finish; its earlier text is kept "
                                   "in \"%1\".")
                        .arg(QFile::decodeName(copy.c_str())));
    EXPECT_TRUE(sameBytes(factsOf(copy)->bytes, old));
    if (loadFirst) {
        EXPECT_TRUE(sameBytes(paneText(*window->mePlain), left));
    }

    setPaneText(*window->mePlain, "the text after\r\n");
    EXPECT_EQ(pressAndAnswer(window->buSavePlain, file, false), QString());
    EXPECT_EQ(factsOf(file)->bytes, "the text after\r\n");
    EXPECT_EQ(entriesOf(dir.path().toStdString()), entries);
}

INSTANTIATE_TEST_SUITE_P(AfterAKill, RecoveryCopy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LoadFirst" : "SaveFirst";
                         });

} // namespace
