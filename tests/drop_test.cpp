// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"
#include "parvelinu1.h"
#include "windowharness.h"

#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <QUrl>
#include <string>
#include <string_view>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

struct DropResult {
    bool enterAccepted = false;
    bool dropAccepted = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

// The expectations rely on each pane starting with its own name as text, so mePlain or meEncry
// left in a pane shows that nothing was loaded into it.
class Drop : public WindowWithFilesTest {
protected:
    // The caller owns the result. The drag events keep just a pointer to it, so it must live until
    // dropOn returns.
    static QMimeData* files(const QList<QUrl>& urls) {
        auto* data = new QMimeData;
        data->setUrls(urls);
        return data;
    }

    // Drags data over the middle of a pane and drops it there, as the window system delivers a
    // drag and drop, then lets the program answer; answers are for the dialogs that follow.
    static DropResult dropOn(QsciScintilla& pane, const QMimeData& data,
                             std::deque<ModalScript::Answer> answers = {},
                             Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction) {
        QWidget* target = pane.viewport();
        const QPoint at(5, 5);
        DropResult result;
        // The script must be in place before the events are sent and until the wait below is over,
        // since a dialog may open during either.
        ModalScript script(std::move(answers));
        // Enter, move and drop follow the order of a real drag. sendEvent delivers at once, so
        // each event's acceptance can be read as soon as it returns.
        QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        result.enterAccepted = enter.isAccepted();
        QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        result.dropAccepted = drop.isAccepted();
        result.action = drop.dropAction();
        QTest::qWait(50);
        return result;
    }
};

TEST_F(Drop, AFileDroppedOnAPaneLoadsAsTheOpenDialogWould) {
    // A lone \n and a lone \r each become \r\n and the byte FF becomes ?, so the pane must show
    // converted text rather than the file's bytes.
    ASSERT_TRUE(writeFile(path("dropped.txt"), "one\ntwo\r\xFF"));
    const std::unique_ptr<QMimeData> data(files({QUrl::fromLocalFile(path("dropped.txt"))}));
    const DropResult result = dropOn(*window->meEncry, *data);
    EXPECT_TRUE(result.enterAccepted);
    EXPECT_TRUE(result.dropAccepted);
    EXPECT_EQ(result.action, Qt::CopyAction) << "never a move: the source must keep its file";
    expectPanes("mePlain", "one\r\ntwo\r\n?");
    EXPECT_TRUE(QFile::exists(path("dropped.txt")));

    // It is now the remembered name: the open dialog offers it, and dismissing it loads it.
    ASSERT_TRUE(writeFile(path("dropped.txt"), "again"));
    SeenFileDialog offered;
    {
        ModalScript script({answerFileDialog({}, &offered)});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    EXPECT_EQ(offered.offeredName, path("dropped.txt"));
    // The file was rewritten after the drop, so "again" in mePlain proves a fresh read, while
    // meEncry keeps the text loaded earlier.
    expectPanes("again", "one\r\ntwo\r\n?");
}

TEST_F(Drop, ADroppedNameOfNoFileGivesTheSameReports) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    struct Row {
        QString name;
        std::string message;
    };
    std::vector<Row> table = {
        {path("folder"), kNoSuchFile},
        {path("vanished.txt"), kNoSuchFile},
    };
#ifndef _WIN32
    // FIFOs are POSIX's.
    const QString fifo = path("fifo");
    // Opening a FIFO for reading normally waits for a writer, so this row also checks that the
    // program reports it instead of hanging.
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    table.push_back({fifo, "Unable to open file \"" + fifo.toStdString() +
                               "\".\n\nPress OK to ignore and risk data corruption.\nPress "
                               "Cancel to kill the program."});
#endif
    for (const Row& row : table) {
        SCOPED_TRACE(row.name.toStdString());
        // Fresh for each row: if no box appears it stays empty and the comparisons below fail.
        SeenMessage seen;
        const std::unique_ptr<QMimeData> data(files({QUrl::fromLocalFile(row.name)}));
        dropOn(*window->mePlain, *data, {pressInMessageBox(seen, QMessageBox::Ok)});
        EXPECT_EQ(seen.title, "Parvelin");
        EXPECT_EQ(seen.text.toStdString(), row.message);
        // Ok dismisses the report, and a failed load must leave both panes as they were.
        expectPanes("mePlain", "meEncry");
    }
}

TEST_F(Drop, TextAndOtherDragsAreNotLoaded) {
    ASSERT_TRUE(writeFile(path("a.txt"), "a"));
    ASSERT_TRUE(writeFile(path("b.txt"), "b"));
    struct Row {
        const char* what;
        QList<QUrl> urls;
    };
    // A pane loads one local file: two are refused though both exist, and a single address is
    // refused because it is not local.
    const Row table[] = {
        {"two files", {QUrl::fromLocalFile(path("a.txt")), QUrl::fromLocalFile(path("b.txt"))}},
        {"a web address", {QUrl(QStringLiteral("https://example.org/a.txt"))}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const std::unique_ptr<QMimeData> data(files(row.urls));
        EXPECT_FALSE(dropOn(*window->mePlain, *data).dropAccepted);
        expectPanes("mePlain", "meEncry");
    }

    // A file that may only be moved is refused rather than taken from its place.
    const std::unique_ptr<QMimeData> moveOnly(files({QUrl::fromLocalFile(path("a.txt"))}));
    // A single local file was accepted when copying was offered too, so the refusal here comes
    // from the offered actions.
    EXPECT_FALSE(dropOn(*window->mePlain, *moveOnly, {}, Qt::MoveAction).dropAccepted);
    expectPanes("mePlain", "meEncry");

    // Dropped text goes into the pane as text, where it was dropped.
    QMimeData text;
    text.setText(QStringLiteral("dropped "));
    // The data holds text and no URLs, so it is not taken for a file. The drop point lies before
    // the first character, which puts the text in front of meEncry.
    const DropResult result = dropOn(*window->meEncry, text);
    EXPECT_TRUE(result.dropAccepted);
    EXPECT_EQ(paneText(*window->meEncry), "dropped meEncry");
    EXPECT_EQ(paneText(*window->mePlain), "mePlain");
}

} // namespace
