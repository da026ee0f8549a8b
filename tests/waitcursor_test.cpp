// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"
#include "parvelinu1.h"
#include "windowharness.h"

#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QMessageBox>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// The cursor the program shows over all its windows just now; nothing is the usual one.
std::optional<Qt::CursorShape> shownCursor() {
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor == nullptr ? std::nullopt : std::optional(cursor->shape());
}

bool normalCursor() {
    const auto shown = shownCursor();
    return !shown || *shown == Qt::ArrowCursor;
}

class WaitCursor : public WindowWithFilesTest {
protected:
    // Records the cursor each time the pane's text changes, which happens while it is filled.
    void watch(QsciScintilla& pane) {
        QObject::connect(&pane, &QsciScintilla::textChanged, &pane,
                         [this] { duringFill.push_back(shownCursor()); });
    }

    void expectWaitedWhileFilling() {
        ASSERT_FALSE(duringFill.empty()) << "the pane was not filled";
        for (const auto& shown : duringFill) {
            EXPECT_EQ(shown, Qt::WaitCursor);
        }
        duringFill.clear();
    }

    // An answer that notes the cursor over the dialog before answering it.
    static ModalScript::Answer notingCursor(std::vector<bool>& normal, ModalScript::Answer then) {
        return [&normal, then](QWidget* dialog) {
            normal.push_back(normalCursor());
            then(dialog);
        };
    }

    std::vector<std::optional<Qt::CursorShape>> duringFill;
};

TEST_F(WaitCursor, ShownWhileConvertingAndGoneAfter) {
    watch(*window->meEncry);
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    expectWaitedWhileFilling();
    EXPECT_EQ(shownCursor(), std::nullopt);

    watch(*window->mePlain);
    QTest::mouseClick(window->buDecrypt, Qt::LeftButton);
    expectWaitedWhileFilling();
    EXPECT_EQ(shownCursor(), std::nullopt);
}

TEST_F(WaitCursor, ShownWhileLoadingButNotOverTheDialogsOrMessages) {
    ASSERT_TRUE(writeFile(path("in.txt"), "loaded"));
    watch(*window->mePlain);
    std::vector<bool> normal;
    {
        ModalScript script({notingCursor(normal, answerFileDialog(path("in.txt")))});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    ASSERT_EQ(paneText(*window->mePlain), "loaded");
    expectWaitedWhileFilling();
    EXPECT_EQ(shownCursor(), std::nullopt);

    // No such file: a message, and no wait.
    SeenMessage seen;
    {
        ModalScript script({notingCursor(normal, answerFileDialog(path("missing.txt"))),
                            notingCursor(normal, pressInMessageBox(seen, QMessageBox::Ok))});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    EXPECT_EQ(shownCursor(), std::nullopt);

    std::size_t answers = 3;
#ifndef _WIN32
    // A load that fails goes to the error report, which shows the usual cursor. What fails to
    // open here is a FIFO, which Windows does not have.
    const QString fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    {
        ModalScript script({notingCursor(normal, answerFileDialog(fifo)),
                            notingCursor(normal, pressInMessageBox(seen, QMessageBox::Ok))});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    EXPECT_TRUE(seen.text.startsWith("Unable to open file")) << seen.text.toStdString();
    EXPECT_EQ(shownCursor(), std::nullopt);
    answers += 2;
#endif
    EXPECT_EQ(normal, std::vector<bool>(answers, true));
}

TEST_F(WaitCursor, GoneAfterASaveAndNotOverItsMessages) {
    std::vector<bool> normal;
    {
        ModalScript script({notingCursor(normal, answerFileDialog(path("out.txt")))});
        QTest::mouseClick(window->buSavePlain, Qt::LeftButton);
    }
    EXPECT_TRUE(QFile::exists(path("out.txt")));
    EXPECT_EQ(shownCursor(), std::nullopt);

    SeenMessage seen;
    {
        ModalScript script({notingCursor(normal, answerFileDialog(path("no/such/dir/out.txt"))),
                            notingCursor(normal, pressInMessageBox(seen, QMessageBox::Ok))});
        QTest::mouseClick(window->buSavePlain, Qt::LeftButton);
    }
    EXPECT_EQ(seen.text, "Could not save.");
    EXPECT_EQ(shownCursor(), std::nullopt);
    EXPECT_EQ(normal, std::vector<bool>(3, true));
}

} // namespace
