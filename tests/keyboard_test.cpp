// SPDX-License-Identifier: GPL-3.0-or-later
#include "parvelinu1.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <string>
#include <vector>

namespace {

class Keyboard : public ActiveWindowTest {
protected:
    void SetUp() override {
        ActiveWindowTest::SetUp();
        order = tabOrder(*window);
    }

    // The control that has the keyboard focus: a pane's viewport counts as the pane.
    QWidget* focusedControl() const {
        QWidget* focus = QApplication::focusWidget();
        for (QWidget* control : order) {
            if (focus == control || (focus != nullptr && control->isAncestorOf(focus))) {
                return control;
            }
        }
        return focus;
    }

    // Presses a key where the keyboard focus is, as a user would, and says where it went.
    QWidget* press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        EXPECT_NE(focus, nullptr);
        if (focus != nullptr) {
            QTest::keyClick(focus, key, modifiers);
        }
        return focusedControl();
    }

    static std::string name(const QWidget* widget) {
        return widget == nullptr ? "nothing" : widget->objectName().toStdString();
    }

    void expectTextsUntouched() {
        EXPECT_EQ(paneText(*window->mePlain), "mePlain");
        EXPECT_EQ(paneText(*window->meEncry), "meEncry");
    }

    std::vector<QWidget*> order;
};

// A key that moves the focus, and which way.
struct TabKey {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int step; // along the tab order
};

TEST_F(Keyboard, TabAndShiftTabGoRoundAllNineControlsInTheFormsOrder) {
    const TabKey rows[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, 1},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, -1},
    };
    const auto count = static_cast<int>(order.size());
    for (const TabKey& row : rows) {
        window->buLoadEncry->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(focusedControl(), window->buLoadEncry);
        for (int round = 0; round < 2; ++round) {
            for (int i = 1; i <= count; ++i) {
                const QWidget* expected =
                    order[static_cast<std::size_t>(((row.step * i) % count + count) % count)];
                EXPECT_EQ(name(press(row.key, row.modifiers)), name(expected))
                    << row.what << " number " << i;
            }
        }
    }
    expectTextsUntouched();
}

TEST_F(Keyboard, TabLeavesAPaneWithoutTypingWhereverItsCursorIs) {
    const TabKey table[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, 1},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, -1},
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, 1},
        {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, -1},
    };
    for (const TabKey& row : table) {
        for (const std::size_t pane : {std::size_t{1}, std::size_t{2}}) {
            SCOPED_TRACE(::testing::Message() << row.what << " in " << name(order[pane]));
            auto* editor = static_cast<QsciScintilla*>(order[pane]);
            // Into the pane as a user gets there, by a click into its text.
            QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
            ASSERT_EQ(focusedControl(), editor);
            // In the middle of the text, with some of it selected: an indent would show.
            editor->setSelection(0, 2, 0, 4);
            const QWidget* expected = order[(pane + order.size() + row.step) % order.size()];
            EXPECT_EQ(name(press(row.key, row.modifiers)), name(expected));
            expectTextsUntouched();
        }
    }
}

TEST_F(Keyboard, ATabStillArrivesByPaste) {
    setPaneText(*window->mePlain, "");
    window->mePlain->setFocus(Qt::OtherFocusReason);
    QApplication::clipboard()->setText(QStringLiteral("a\tb"));
    press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(paneText(*window->mePlain), "a\tb");
    EXPECT_EQ(focusedControl(), window->mePlain);
    // Typing goes on where the paste ended; Tab alone still moves on.
    press(Qt::Key_C);
    EXPECT_EQ(paneText(*window->mePlain), "a\tbc");
    EXPECT_EQ(press(Qt::Key_Tab), window->meEncry);
    EXPECT_EQ(paneText(*window->mePlain), "a\tbc");
}

} // namespace
