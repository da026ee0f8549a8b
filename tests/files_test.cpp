// SPDX-License-Identifier: GPL-3.0-or-later
#include "panefile.h"
#include "parvelinu1.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <memory>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLocalServer>
#include <QMessageBox>
#include <Qsci/qsciscintilla.h>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <sys/stat.h>

namespace {

using namespace std::string_literals;

constexpr auto kNoSuchFile = "There is no file with that name in that directory";

class PaneFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        window = openWindow();
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    static void writeFile(const QString& name, std::string_view bytes) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
                  static_cast<qint64>(bytes.size()));
    }

    static std::string readFile(const QString& name) {
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return file.readAll().toStdString();
    }

    // Presses a load or save button and answers its dialog with name (empty dismisses it),
    // then answers the message box that follows, if one is expected.
    SeenMessage press(QPushButton* button, const QString& name, bool expectMessage,
                      SeenFileDialog* dialog = nullptr) {
        SeenMessage seen;
        std::deque<ModalScript::Answer> answers{answerFileDialog(name, dialog)};
        if (expectMessage) {
            answers.push_back(pressInMessageBox(seen, QMessageBox::Ok));
        }
        ModalScript script(std::move(answers));
        QTest::mouseClick(button, Qt::LeftButton);
        return seen;
    }

    void load(QPushButton* button, const QString& name) { press(button, name, false); }

    void expectMessage(const SeenMessage& seen, const char* text) {
        EXPECT_EQ(seen.title, "Parvelin");
        EXPECT_EQ(seen.text, text);
        EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    }

    void expectPanes(std::string_view plain, std::string_view encry) {
        EXPECT_EQ(paneText(*window->mePlain), plain);
        EXPECT_EQ(paneText(*window->meEncry), encry);
    }

    QTemporaryDir dir;
    std::unique_ptr<TParvelinf1> window;
};

TEST_F(PaneFiles, DialogsHaveTheirTitles) {
    SeenFileDialog open;
    SeenFileDialog save;
    press(window->buLoadPlain, {}, true, &open);
    press(window->buSaveEncry, {}, true, &save);
    EXPECT_EQ(open.title, "Open existing file");
    EXPECT_EQ(save.title, "Save file as");
    EXPECT_EQ(window->OpenDialog1->parent(), window.get());
    EXPECT_EQ(window->SaveDialog1->parent(), window.get());
}

TEST_F(PaneFiles, LoadingWithoutAFileSaysSoAndChangesNothing) {
    // Dismissed before any file was chosen.
    expectMessage(press(window->buLoadPlain, {}, true), kNoSuchFile);
    expectPanes("mePlain", "meEncry");

    // A typed name of no file is taken without a question, then refused.
    expectMessage(press(window->buLoadEncry, path("missing.txt"), true), kNoSuchFile);
    expectPanes("mePlain", "meEncry");

    // The remembered name still names no file.
    expectMessage(press(window->buLoadPlain, {}, true), kNoSuchFile);
}

TEST_F(PaneFiles, DismissingTheOpenDialogReadsTheLastFileIntoThePaneChosenNow) {
    writeFile(path("a.txt"), "first\nsecond");
    load(window->buLoadPlain, path("a.txt"));
    expectPanes("first\r\nsecond", "meEncry");

    writeFile(path("a.txt"), "changed");
    SeenFileDialog offered;
    press(window->buLoadEncry, {}, false, &offered);
    EXPECT_EQ(offered.offeredName, path("a.txt")) << "the dialog offers the name chosen last";
    expectPanes("first\r\nsecond", "changed");
}

TEST_F(PaneFiles, ReadsLineBreaksMarksAndMalformedTextAsAPaneHoldsThem) {
    struct Row {
        std::string file;
        std::string pane;
    };
    const Row table[] = {
        {"", ""},
        {"cr\ronly\r", "cr\r\nonly\r\n"},
        {"lf\nonly\n", "lf\r\nonly\r\n"},
        {"mixed\r\n\n\r\r\nend", "mixed\r\n\r\n\r\n\r\nend"},
        {"\xEF\xBB\xBF"
         "marked\n",
         "\xEF\xBB\xBF"
         "marked\r\n"},
        {"bad \xE2\x82\x41 \xC4\xC0 \xFF\n\xC3\xA9", "bad ?A ?? ?\r\n\xC3\xA9"},
        {"nul\0byte"s, "nul\0byte"s},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.file));
        writeFile(path("in.txt"), row.file);
        load(window->buLoadPlain, path("in.txt"));
        EXPECT_EQ(paneText(*window->mePlain), row.pane);
    }
}

TEST_F(PaneFiles, SavesThePaneAsItHoldsIt) {
    setPaneText(*window->mePlain, "");
    press(window->buSavePlain, path("empty.txt"), false);
    EXPECT_EQ(readFile(path("empty.txt")), "") << "an empty pane saves zero bytes";

    setPaneText(*window->mePlain, "typed\r\nno break at the end \xC3\xA9");
    press(window->buSavePlain, path("typed.txt"), false);
    EXPECT_EQ(readFile(path("typed.txt")), "typed\r\nno break at the end \xC3\xA9");

    // After a conversion every line ends with CR LF, the last one included.
    setPaneText(*window->mePlain, "abc\r\n\r\nxyz");
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    press(window->buSaveEncry, path("typed.txt"), false);
    EXPECT_EQ(readFile(path("typed.txt")), "bcd\r\n\r\nyz{\r\n")
        << "an existing file is replaced without a question";
}

TEST_F(PaneFiles, SaveDialogOffersTheLastNameForEitherPane) {
    setPaneText(*window->mePlain, "plain");
    press(window->buSavePlain, path("out.txt"), false);
    ASSERT_EQ(readFile(path("out.txt")), "plain");

    // Confirming the name the dialog offers replaces the file just written.
    SeenFileDialog offered;
    {
        ModalScript script({acceptOfferedName(offered)});
        QTest::mouseClick(window->buSaveEncry, Qt::LeftButton);
    }
    EXPECT_EQ(offered.offeredName, path("out.txt"));
    EXPECT_EQ(readFile(path("out.txt")), "meEncry");
}

TEST_F(PaneFiles, DismissedSaveWritesNothing) {
    expectMessage(press(window->buSavePlain, {}, true), "Did not save.");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST_F(PaneFiles, ATabComesBackAsALineBreakAfterAReload) {
    setPaneText(*window->mePlain, "a\tb");
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    press(window->buSaveEncry, path("tab.txt"), false);
    EXPECT_EQ(readFile(path("tab.txt")), "b\nc\r\n") << "the line-feed byte is saved as it is";

    load(window->buLoadEncry, path("tab.txt"));
    QTest::mouseClick(window->buDecrypt, Qt::LeftButton);
    EXPECT_EQ(paneText(*window->mePlain), "a\r\nb\r\n") << "the line comes back as two lines";
}

// A save that cannot finish leaves the file that was there byte for byte, and no temporary file.
TEST_F(PaneFiles, AFailedSaveKeepsTheOldFile) {
    const std::string old = "precious\r\n";
    writeFile(path("keep.txt"), old);

    // One text that fits Qt's write buffer, so that only the final flush fails, and one that
    // does not.
    for (const std::size_t size : {10U * 1024U, 256U * 1024U}) {
        SCOPED_TRACE(size);
        setPaneText(*window->mePlain, std::string(size, 'x'));
        SeenMessage seen;
        {
            const FileSizeLimit limit(4 * 1024);
            seen = press(window->buSavePlain, path("keep.txt"), true);
        }

        expectMessage(seen, "Could not save.");
        EXPECT_EQ(readFile(path("keep.txt")), old);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.txt"});
    }
}

TEST_F(PaneFiles, SavingWhereNoFileCanBeSaysCouldNotSave) {
    expectMessage(press(window->buSavePlain, path("no/such/dir/out.txt"), true), "Could not save.");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    // The dialog opens a directory instead of taking its name; the file work refuses it too.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    EXPECT_FALSE(parvelin::writePaneToFile(*window->mePlain, path("folder")).ok());
    EXPECT_TRUE(QDir(path("folder")).isEmpty());
}

// Names that exist but are no regular file must not hang the window or fill the memory.
TEST_F(PaneFiles, ANameThatIsNoRegularFileGoesToTheErrorReport) {
    const QString fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    QLocalServer server;
    ASSERT_TRUE(server.listen(path("socket")));
    struct Row {
        QString name;
        std::string message;
    };
    const Row table[] = {
        {fifo, "Unable to open file \"" + fifo.toStdString() + "\"."},
        {server.fullServerName(),
         "Unable to open file \"" + server.fullServerName().toStdString() + "\"."},
        {"/dev/zero", "Unable to open file \"/dev/zero\"."},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name.toStdString());
        SeenMessage seen;
        {
            ModalScript script(
                {answerFileDialog(row.name), pressInMessageBox(seen, QMessageBox::Ok)});
            QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
        }
        EXPECT_EQ(seen.title, "Parvelin");
        EXPECT_EQ(seen.text.toStdString(),
                  row.message +
                      "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the "
                      "program.");
        expectPanes("mePlain", "meEncry");
    }
}

} // namespace
