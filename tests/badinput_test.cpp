// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"
#include "oracles.h"
#include "panetext.h"
#include "parvelinu1.h"
#include "rownames.h"
#include "testbytes.h"
#include "utf8.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Gives its tests a way to press a window button that asks for a file and to answer that dialog by
// name, so bytes travel as a user's would: from a file into a pane, through the buttons, and back
// to disk. HostileFiles and the one-line test feed roundTrip with difficult content, while
// FullDisk keeps the content plain and makes the disk fail instead.
class BadInput : public WindowWithFilesTest {
protected:
    // The script has to exist before the click: the click opens the dialog, and the test gets
    // control back only after something has answered it.
    void through(QPushButton* button, const QString& name) {
        ModalScript script({answerFileDialog(name)}, 120000);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    void roundTrip(std::string_view bytes);
};

// Loads the bytes into mePlain, saves them, loads the saved file into meEncry, converts
// both ways, and checks that nothing was lost beyond malformed text.
void BadInput::roundTrip(std::string_view bytes) {
    const QString in = dir.filePath("in");
    const QString out = dir.filePath("out");
    ASSERT_TRUE(writeFile(in, bytes));

    through(window->buLoadPlain, in);
    // From here on the pane's text, not the input bytes, is the reference, because loading may
    // already have changed breaks and malformed sequences.
    const std::string pane = paneText(*window->mePlain);
    EXPECT_TRUE(parvelin::isValidUtf8(pane));
    EXPECT_TRUE(onlyCrLfBreaks(pane));
    // Exact equality is asked only of input that needs no repair. "one\rtwo\r\rfour\r" is valid
    // UTF-8, but its lone CRs fail the second condition, so for it only the two checks above
    // count.
    if (parvelin::isValidUtf8(bytes) && onlyCrLfBreaks(bytes)) {
        EXPECT_TRUE(sameBytes(pane, bytes)) << "well-formed text is held exactly";
    }

    through(window->buSavePlain, out);
    const std::optional<std::string> saved = fileBytes(out);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(sameBytes(*saved, pane)) << "the file holds what the pane holds";
    // Loading into the other pane leaves mePlain as the source for the encryption below, which
    // must then replace what meEncry holds.
    through(window->buLoadEncry, out);
    EXPECT_TRUE(sameBytes(paneText(*window->meEncry), pane)) << "a saved pane reads back as is";

    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    EXPECT_TRUE(sameBytes(paneText(*window->meEncry),
                          parvelin::convertPane(pane, parvelin::Cipher::Encrypt)));
    QTest::mouseClick(window->buDecrypt, Qt::LeftButton);
    // Equality with the first text can't be asked: byte 31 encrypts to 32, which decrypts to 126.
    EXPECT_TRUE(parvelin::isValidUtf8(paneText(*window->mePlain)));

    QTest::mouseClick(window->buQuit, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible()) << "the window still answers";
}

struct HostileFile {
    const char* what;
    std::string bytes;
};

// Some rows are a megabyte long.
void PrintTo(const HostileFile& row, std::ostream* os) {
    *os << row.what;
}

// In the last row a "|" closes each malformed sequence but the final one, so its bytes cannot join
// the next; the closing \xC3 ends the file inside a two-byte character.
std::vector<HostileFile> hostileFiles() {
    return {
        {"empty", ""},
        {"NUL bytes", std::string(100000, '\0')},
        {"random binary", randomBytes(1024 * 1024, 20261221)},
        {"only a byte-order mark", "\xEF\xBB\xBF"},
        {"CR-only text", "one\rtwo\r\rfour\r"},
        {"invalid UTF-8 of every kind",
         "\x80|\xBF\xBF|\xC0\xAF|\xC1\xBF|\xC4\xC0|\xE0\x80\x80|\xED\xA0\x80|\xE2\x82\x41|"
         "\xF0\x8F\xBF\xBF|\xF4\x90\x80\x80|\xF5\x80|\xFE\xFF|\xF1\x80\x41|\xC3"},
    };
}

class HostileFiles : public BadInput, public ::testing::WithParamInterface<HostileFile> {};

TEST_P(HostileFiles, LoadConvertAndSaveWithNothingLostButMalformedBytes) {
    roundTrip(GetParam().bytes);
}

// Each row needs a different generated name, since googletest rejects duplicates within a suite.
INSTANTIATE_TEST_SUITE_P(Rows, HostileFiles, ::testing::ValuesIn(hostileFiles()), NameByWhat{});

// The toolkit lays out a whole line to show any of it, which for 20 MB takes seconds.
TEST_F(BadInput, OneLineOf20Megabytes) {
    roundTrip(std::string(20 * 1024 * 1024, 'w'));
}

// A filesystem that fills up part way through the write.
class FullDisk : public BadInput {
protected:
    void SetUp() override {
        BadInput::SetUp();
        mountPoint = dir.filePath("small");
        ASSERT_TRUE(QDir().mkpath(mountPoint));
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", mountPoint}) !=
            0) {
            // A skip in SetUp keeps the test body from running, but TearDown still runs, with
            // mounted false, so nothing is unmounted.
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        }
        mounted = true;
    }

    void TearDown() override {
        if (mounted) {
            QProcess::execute("umount", {mountPoint});
        }
    }

    QString mountPoint;
    bool mounted = false;
};

TEST_F(FullDisk, EverySaveThatFailsKeepsThePreviousFile) {
    const QString name = mountPoint + "/keep.txt";
    const std::string old = "the user's file\r\n";
    ASSERT_TRUE(writeFile(name, old));
    // 200 KiB cannot fit on the 64 KiB filesystem, while the old file takes only a few bytes of
    // it.
    setPaneText(*window->mePlain, std::string(200 * 1024, 'x'));
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        SeenMessage seen;
        {
            // The answers follow the order of the dialogs: first the file name, then OK in the box
            // that reports the failure.
            ModalScript script({answerFileDialog(name), pressInMessageBox(seen, QMessageBox::Ok)});
            QTest::mouseClick(window->buSavePlain, Qt::LeftButton);
        }
        EXPECT_EQ(seen.text, "Could not save.");
        EXPECT_EQ(fileBytes(name), old);
        // Hidden files are listed too, so a temporary file left by a failed save would show up
        // even if its name began with a dot.
        EXPECT_EQ(QDir(mountPoint).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.txt"});
    }
    // A pane that fits is saved there as usual.
    setPaneText(*window->mePlain, "small enough");
    // This also shows that three failed saves did not use up the little space there is.
    through(window->buSavePlain, name);
    EXPECT_EQ(fileBytes(name), "small enough");
}

} // namespace
