// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"
#include "parvelinu1.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QMessageBox>
#include <Qsci/qsciscintilla.h>
#include <QScrollBar>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <utility>

namespace {

constexpr int kStepMs = 30;
constexpr int kStableSteps = 8;
constexpr int kMaxSteps = 200;

class ScrollBars : public ActiveWindowTest {
protected:
    static bool shows(const QScrollBar& bar) { return bar.isVisible() && bar.maximum() > 0; }

    // Lets the pane paint and its scroll bars catch up, as they would in front of a user: the
    // bars grow while the pane paints and rearrange each other, so wait until they stay put.
    static void settle(QsciScintilla& pane) {
        const auto state = [&pane] {
            return std::pair(shows(*pane.horizontalScrollBar()), shows(*pane.verticalScrollBar()));
        };
        auto last = state();
        for (int step = 0, stable = 0; step < kMaxSteps && stable < kStableSteps; ++step) {
            pane.viewport()->repaint();
            QTest::qWait(kStepMs);
            const auto now = state();
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
    }

    static bool sideways(QsciScintilla& pane) {
        settle(pane);
        return shows(*pane.horizontalScrollBar());
    }

    static bool upAndDown(QsciScintilla& pane) {
        settle(pane);
        return shows(*pane.verticalScrollBar());
    }

    static long xOffset(const QsciScintilla& pane) {
        return pane.SendScintilla(QsciScintillaBase::SCI_GETXOFFSET);
    }
};

const std::string kLongLine(400, 'w');
const std::string kManyLines = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "line\r\n";
    }
    return text;
}();

TEST_F(ScrollBars, FollowEveryFill) {
    QsciScintilla& plain = *window->mePlain;
    QsciScintilla& encry = *window->meEncry;
    ASSERT_FALSE(sideways(plain));
    ASSERT_FALSE(upAndDown(plain));

    // By the converter, into the other pane.
    setPaneText(plain, kLongLine + "\r\n" + kManyLines);
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    EXPECT_TRUE(sideways(encry));
    EXPECT_TRUE(upAndDown(encry));
    setPaneText(plain, "short");
    QTest::mouseClick(window->buEncrypt, Qt::LeftButton);
    EXPECT_FALSE(sideways(encry)) << "the long line is gone";
    EXPECT_FALSE(upAndDown(encry));

    // By a file, while the view stands scrolled to the right of a long line.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("short.txt"));
    ASSERT_TRUE(writeFile(name, "tiny\r\n"));
    setPaneText(plain, kLongLine);
    ASSERT_TRUE(sideways(plain));
    plain.SendScintilla(QsciScintillaBase::SCI_LINEEND);
    settle(plain);
    ASSERT_GT(xOffset(plain), 0);
    {
        ModalScript script({answerFileDialog(name)});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    ASSERT_EQ(paneText(plain), "tiny\r\n");
    EXPECT_FALSE(sideways(plain));
    EXPECT_EQ(xOffset(plain), 0);
}

TEST_F(ScrollBars, FollowTypingAndDeleting) {
    QsciScintilla& pane = *window->mePlain;
    pane.setFocus(Qt::OtherFocusReason);
    pane.SendScintilla(QsciScintillaBase::SCI_DOCUMENTEND);
    QTest::keyClicks(&pane, QString::fromStdString(std::string(120, 'x')));
    EXPECT_TRUE(sideways(pane));

    // Typing on at the end of the long line keeps the view where it is.
    const long scrolled = xOffset(pane);
    ASSERT_GT(scrolled, 0);
    QTest::keyClick(&pane, Qt::Key_Y);
    settle(pane);
    EXPECT_GE(xOffset(pane), scrolled);
    EXPECT_TRUE(sideways(pane));

    QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&pane, Qt::Key_Backspace);
    ASSERT_EQ(paneText(pane), "");
    EXPECT_FALSE(sideways(pane)) << "the long line was deleted";

    QTest::keyClick(&pane, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(sideways(pane)) << "undo brought it back";

    // Typed over while the view stands at its end: the view comes back to the short text.
    pane.SendScintilla(QsciScintillaBase::SCI_DOCUMENTEND);
    settle(pane);
    ASSERT_GT(xOffset(pane), 0);
    QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&pane, Qt::Key_Q);
    ASSERT_EQ(paneText(pane), "q");
    EXPECT_FALSE(sideways(pane));
    EXPECT_EQ(xOffset(pane), 0);
    QTest::keyClick(&pane, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_GT(paneText(pane).size(), 100U);
    ASSERT_TRUE(sideways(pane));

    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(&pane, Qt::Key_Return);
    }
    EXPECT_TRUE(upAndDown(pane));
    QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&pane, Qt::Key_Delete);
    EXPECT_FALSE(upAndDown(pane));
    EXPECT_FALSE(sideways(pane));
}

// A key that makes its line the widest in view widens the bar in the paint that shows the key:
// no timer has to run after it (Scintilla's own widening waits 50 ms and paints the whole view
// again). Typed where the view need not move: at the start and in the middle of the widest
// line, and in the middle of a line that grows past it. (Typing at the end of a line moves the
// view, which widens the bar at once by itself.)
TEST_F(ScrollBars, WidenInThePaintThatShowsTheKey) {
    QsciScintilla& pane = *window->mePlain;
    const struct {
        const char* name;
        std::string text;
        unsigned long caret;
    } cases[] = {
        {"the start of the widest line", kLongLine + "\r\nshort", 0},
        {"the middle of the widest line", kLongLine + "\r\nshort", 200},
        {"a line that grows past it", kLongLine + "\r\n" + std::string(398, 'w'), 402 + 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setPaneText(pane, c.text);
        pane.setFocus(Qt::OtherFocusReason);
        pane.SendScintilla(QsciScintillaBase::SCI_GOTOPOS, c.caret);
        ASSERT_TRUE(sideways(pane));
        const QScrollBar& bar = *pane.horizontalScrollBar();
        const int before = bar.maximum();
        QTest::keyClicks(&pane, QStringLiteral("WWWW"));
        // The keys' own events and their paint, and no timer.
        QCoreApplication::sendPostedEvents();
        EXPECT_GT(bar.maximum(), before);
        const long lineEnd =
            pane.SendScintilla(QsciScintillaBase::SCI_GETLINEENDPOSITION,
                               static_cast<unsigned long>(pane.SendScintilla(
                                   QsciScintillaBase::SCI_LINEFROMPOSITION, c.caret)));
        const long reach =
            pane.SendScintilla(QsciScintillaBase::SCI_POINTXFROMPOSITION, 0UL, lineEnd) -
            pane.SendScintilla(QsciScintillaBase::SCI_POINTXFROMPOSITION, 0UL, 0L);
        EXPECT_GE(bar.maximum() + bar.pageStep(), reach) << "the caret's line is in reach";
    }
}

} // namespace
