// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"
#include "filedialog.h"
#include "panefile.h"
#include "parvelinu1.h"
#include "rownames.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <QFile>
#include <QLocalServer>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace std::string_literals;

class PaneFiles : public WindowWithFilesTest {
protected:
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
    ASSERT_TRUE(writeFile(path("a.txt"), "first\nsecond"));
    load(window->buLoadPlain, path("a.txt"));
    expectPanes("first\r\nsecond", "meEncry");

    ASSERT_TRUE(writeFile(path("a.txt"), "changed"));
    SeenFileDialog offered;
    press(window->buLoadEncry, {}, false, &offered);
    EXPECT_EQ(offered.offeredName, path("a.txt")) << "the dialog offers the name chosen last";
    expectPanes("first\r\nsecond", "changed");
}

struct FileText {
    const char* what;
    std::string file;
    std::string pane;
};

void PrintTo(const FileText& row, std::ostream* os) {
    *os << row.what;
}

const FileText kFileTexts[] = {
    {"empty", "", ""},
    {"CR only", "cr\ronly\r", "cr\r\nonly\r\n"},
    {"LF only", "lf\nonly\n", "lf\r\nonly\r\n"},
    {"mixed breaks", "mixed\r\n\n\r\r\nend", "mixed\r\n\r\n\r\n\r\nend"},
    {"a byte-order mark",
     "\xEF\xBB\xBF"
     "marked\n",
     "\xEF\xBB\xBF"
     "marked\r\n"},
    {"malformed UTF-8", "bad \xE2\x82\x41 \xC4\xC0 \xFF\n\xC3\xA9", "bad ?A ?? ?\r\n\xC3\xA9"},
    {"a NUL byte", "nul\0byte"s, "nul\0byte"s},
};

class PaneFileTexts : public PaneFiles, public ::testing::WithParamInterface<FileText> {};

TEST_P(PaneFileTexts, ReadsLineBreaksMarksAndMalformedTextAsAPaneHoldsThem) {
    const FileText& row = GetParam();
    ASSERT_TRUE(writeFile(path("in.txt"), row.file));
    load(window->buLoadPlain, path("in.txt"));
    EXPECT_EQ(paneText(*window->mePlain), row.pane);
}

INSTANTIATE_TEST_SUITE_P(Rows, PaneFileTexts, ::testing::ValuesIn(kFileTexts), NameByWhat{});

TEST_F(PaneFiles, SavesThePaneAsItHoldsIt) {
    setPaneText(*window->mePlain, "");
    press(window->buSavePlain, path("empty.txt"), false);
    EXPECT_EQ(fileBytes(path("empty.txt")), "") << "an empty pane saves zero bytes";

    setPaneText(*window->mePlain, "typed\r\nno break at the end \xC3\xA9");
    press(window->buSavePlain, path("typed.txt"), false);
    EXPECT_EQ(fileBytes(path("typed.txt")), "typed\r\nno break at the end \xC3\xA9");

    // After a conversion every line ends with CR LF, the last one included.
    setPaneText(*window->mePlain, "abc\r\n\r\nxyz");
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    press(window->buSaveEncry, path("typed.txt"), false);
    EXPECT_EQ(fileBytes(path("typed.txt")), "bcd\r\n\r\nyz{\r\n")
        << "an existing file is replaced without a question";
}

TEST_F(PaneFiles, SaveDialogOffersTheLastNameForEitherPane) {
    setPaneText(*window->mePlain, "plain");
    press(window->buSavePlain, path("out.txt"), false);
    ASSERT_EQ(fileBytes(path("out.txt")), "plain");

    // Confirming the name the dialog offers replaces the file just written.
    SeenFileDialog offered;
    {
        ModalScript script({acceptOfferedName(offered)});
        QTest::mouseClick(window->buSaveEncry, Qt::LeftButton);
    }
    EXPECT_EQ(offered.offeredName, path("out.txt"));
    EXPECT_EQ(fileBytes(path("out.txt")), "meEncry");
}

TEST_F(PaneFiles, DismissedSaveWritesNothing) {
    expectMessage(press(window->buSavePlain, {}, true), "Did not save.");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST_F(PaneFiles, ATabComesBackAsALineBreakAfterAReload) {
    setPaneText(*window->mePlain, "a\tb");
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    press(window->buSaveEncry, path("tab.txt"), false);
    EXPECT_EQ(fileBytes(path("tab.txt")), "b\nc\r\n") << "the line-feed byte is saved as it is";

    load(window->buLoadEncry, path("tab.txt"));
    QTest::mouseClick(window->buDecrypt, Qt::LeftButton);
    EXPECT_EQ(paneText(*window->mePlain), "a\r\nb\r\n") << "the line comes back as two lines";
}

#ifndef _WIN32
// A save that cannot finish leaves the file that was there byte for byte, and no temporary file.
// The failure comes from a file-size limit, which Windows does not have.
TEST_F(PaneFiles, AFailedSaveKeepsTheOldFile) {
    const std::string old = "precious\r\n";
    ASSERT_TRUE(writeFile(path("keep.txt"), old));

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
        EXPECT_EQ(fileBytes(path("keep.txt")), old);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.txt"});
    }
}
#endif

TEST_F(PaneFiles, SavingWhereNoFileCanBeSaysCouldNotSave) {
    expectMessage(press(window->buSavePlain, path("no/such/dir/out.txt"), true), "Could not save.");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    // The dialog opens a directory instead of taking its name; the file work refuses it too.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    EXPECT_FALSE(parvelin::writePaneToFile(*window->mePlain, path("folder")).ok());
    EXPECT_TRUE(QDir(path("folder")).isEmpty());
}

#ifndef _WIN32
// Names that exist but are no regular file must not hang the window or fill the memory. FIFOs,
// sockets and /dev are POSIX's.
struct Unreadable {
    // RemovedFile and Memfd: /proc/self/fd/N of an open file with no name, whose link's text
    // names nothing there.
    enum class Made { Nothing, Fifo, Socket, RemovedFile, Memfd };
    const char* what;
    Made made;
    QString name; // of what is not made
    const char* failure;
};

void PrintTo(const Unreadable& row, std::ostream* os) {
    *os << row.what;
}

const Unreadable kUnreadable[] = {
    {"a FIFO", Unreadable::Made::Fifo, {}, "Unable to open file"},
    {"a socket", Unreadable::Made::Socket, {}, "Unable to open file"},
    {"/dev/zero", Unreadable::Made::Nothing, QStringLiteral("/dev/zero"), "Unable to open file"},
    {"a removed file's link in proc", Unreadable::Made::RemovedFile, {}, "Unable to open file"},
    {"a memfd's link in proc", Unreadable::Made::Memfd, {}, "Unable to open file"},
};

class PaneFileUnreadable : public PaneFiles, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(PaneFileUnreadable, ANameThatIsNoRegularFileGoesToTheErrorReport) {
    const Unreadable& row = GetParam();
    QString name = row.name;
    QLocalServer server;
    if (row.made == Unreadable::Made::Fifo) {
        name = path("fifo");
        ASSERT_EQ(mkfifo(name.toLocal8Bit().constData(), 0600), 0);
    } else if (row.made == Unreadable::Made::Socket) {
        ASSERT_TRUE(server.listen(path("socket")));
        name = server.fullServerName();
    }
    int open = -1;
    if (row.made == Unreadable::Made::RemovedFile) {
        const QByteArray removed = QFile::encodeName(path("del.txt"));
        ASSERT_TRUE(writeFile(path("del.txt"), "the text of a removed file\n"));
        open = ::open(removed.constData(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::unlink(removed.constData()), 0);
    } else if (row.made == Unreadable::Made::Memfd) {
        open = ::memfd_create("parvelin-test", MFD_CLOEXEC);
    }
    if (row.made == Unreadable::Made::RemovedFile || row.made == Unreadable::Made::Memfd) {
        ASSERT_GE(open, 0);
        name = QStringLiteral("/proc/self/fd/%1").arg(open);
    }
    const QStringList folder = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden);
    // Only what the link's text names: other programs may change / meanwhile.
    const QStringList deleted{QStringLiteral("*(deleted)")};
    const QStringList root =
        QDir(QStringLiteral("/")).entryList(deleted, QDir::AllEntries | QDir::Hidden);
    SeenMessage seen;
    {
        ModalScript script({answerFileDialog(name), pressInMessageBox(seen, QMessageBox::Ok)});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    EXPECT_EQ(seen.title, "Parvelin");
    EXPECT_EQ(seen.text.toStdString(),
              expectedReport(std::string(row.failure) + " \"" + name.toStdString() + "\"."));
    expectPanes("mePlain", "meEncry");
    // Nor is a file made where the name's text would lead.
    expectMessage(press(window->buSavePlain, name, true), "Could not save.");
    if (open >= 0) {
        ::close(open);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden), folder);
    EXPECT_EQ(QDir(QStringLiteral("/")).entryList(deleted, QDir::AllEntries | QDir::Hidden), root);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PaneFileUnreadable, ::testing::ValuesIn(kUnreadable), NameByWhat{});
#endif

} // namespace
