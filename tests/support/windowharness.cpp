// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowharness.h"

#include "pane.h"
#include "parvelinu1.h"

#include <csignal>
#include <deque>
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QModelIndex>
#include <QPushButton>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

namespace {
// Answers the modal dialogs that a blocking call opens, from a timer that keeps firing inside the
// dialog's own event loop. The answers are queued before the call; each newly seen modal widget
// takes the next one, which works the dialog's buttons or name box and records what was shown in
// objects the caller must keep alive. Window creation and the test fixtures build on the same
// script.
constexpr int kPollMs = 10;
} // namespace

ModalScript::ModalScript(std::deque<Answer> answers, int timeoutMs)
    : answers_(std::move(answers)), timeoutMs_(timeoutMs) {
    // The timer is also the connection's context object, so the captured `this` is not used once
    // the timer member is gone.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { poll(); });
    timer_.start(kPollMs);
}

ModalScript::~ModalScript() {
    EXPECT_TRUE(answers_.empty()) << answers_.size() << " expected dialog(s) never opened";
}

void ModalScript::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
        return;
    }
    // A QPointer turns null when its widget is destroyed, so a later dialog allocated at the same
    // address still counts as a new one.
    if (modal == lastAnswered_) {
        if (sinceAnswer_.hasExpired(timeoutMs_)) {
            ADD_FAILURE() << "a dialog stayed open: " << modal->windowTitle().toStdString();
            modal->close();
        }
        return;
    }
    // Noted before the answer runs, since the answer may close the dialog and leave `modal`
    // dangling. The clock starts here too: the up to 5000 ms that waitForListing may take count
    // against the default 10000 ms.
    lastAnswered_ = modal;
    sinceAnswer_.start();
    if (answers_.empty()) {
        const auto* box = qobject_cast<QMessageBox*>(modal);
        ADD_FAILURE() << "unexpected dialog \"" << modal->windowTitle().toStdString()
                      << "\": " << (box != nullptr ? box->text().toStdString() : std::string());
        // The dialog is already noted as answered, so one that ignores close() is met again by the
        // timeout branch.
        modal->close();
        return;
    }
    const Answer answer = std::move(answers_.front());
    answers_.pop_front();
    answer(modal);
}

ModalScript::Answer pressInMessageBox(SeenMessage& seen, int button) {
    return [&seen, button](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        // A failed ASSERT leaves just this lambda; the dialog then stays open until the script's
        // timeout closes it.
        ASSERT_NE(box, nullptr) << "expected a message box, got "
                                << dialog->metaObject()->className();
        // Copied before the click, because the click may end the box's life.
        seen.title = box->windowTitle();
        seen.text = box->text();
        // The whole set of standard buttons the box offers, as flags, not the one that is pressed.
        seen.buttons = box->standardButtons();
        QAbstractButton* pressed = box->button(static_cast<QMessageBox::StandardButton>(button));
        ASSERT_NE(pressed, nullptr) << "the box has no such button";
        pressed->click();
    };
}

// The dialog lists its folder on a thread of its own, each time it is shown; under wine the
// listing is slow.
void waitForListing(QFileDialog& dialog) {
    const auto* model = dialog.findChild<QFileSystemModel*>();
    if (model == nullptr) {
        return;
    }
    const QString folder = dialog.directory().absolutePath();
    // The row count is compared with the disk because rows arrive in batches from the other
    // thread: with three files and two rows delivered, 2 != 3 and the wait goes on. In an empty
    // folder the counts agree at 0, so the first two checks decide.
    const auto listed = [&] {
        const QModelIndex index = model->index(folder);
        return index.isValid() && !model->canFetchMore(index) &&
               model->rowCount(index) ==
                   QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
    };
    EXPECT_TRUE(QTest::qWaitFor(listed, 5000))
        << "the dialog never listed " << folder.toStdString();
    // Delivers what the finished listing may have left queued, so that the dialog's own change to
    // the name box comes before the caller types.
    QCoreApplication::processEvents();
}

namespace {

// Returns null when the widget is no file dialog or has no such name box; callers must check.
// EXPECT is used because ASSERT needs a function that returns void.
QLineEdit* fileNameEdit(QWidget* widget, SeenFileDialog* seen) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    EXPECT_NE(dialog, nullptr) << "expected a file dialog, got "
                               << widget->metaObject()->className();
    if (dialog == nullptr) {
        return nullptr;
    }
    waitForListing(*dialog);
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(edit, nullptr);
    if (seen != nullptr && edit != nullptr) {
        seen->title = dialog->windowTitle();
        // An empty name box is kept as an empty offeredName, since resolving an empty name would
        // give the folder itself.
        seen->offeredName =
            edit->text().isEmpty() ? QString() : dialog->directory().absoluteFilePath(edit->text());
    }
    return edit;
}

} // namespace

// The name is copied into the answer, but `seen` is kept as a pointer and written when the dialog
// opens, so it must outlive the script.
ModalScript::Answer answerFileDialog(const QString& name, SeenFileDialog* seen) {
    return [name, seen](QWidget* widget) {
        QLineEdit* edit = fileNameEdit(widget, seen);
        if (edit == nullptr) {
            widget->close();
        } else if (name.isEmpty()) {
            // The cast cannot give null here: fileNameEdit returned a name box, which it does just
            // for a QFileDialog.
            qobject_cast<QFileDialog*>(widget)->reject();
        } else {
            edit->setText(name);
            QTest::keyClick(edit, Qt::Key_Return);
        }
    };
}

ModalScript::Answer acceptOfferedName(SeenFileDialog& seen) {
    return [&seen](QWidget* widget) {
        QLineEdit* edit = fileNameEdit(widget, &seen);
        if (edit == nullptr) {
            widget->close();
        } else {
            QTest::keyClick(edit, Qt::Key_Return);
        }
    };
}

// Without an expected message the result is empty, and a box that opens all the same finds the
// queue empty and fails the test.
QString pressAndAnswer(QPushButton* button, const std::string& name, bool expectMessage) {
    SeenMessage seen;
    std::deque<ModalScript::Answer> answers{answerFileDialog(QFile::decodeName(name.c_str()))};
    if (expectMessage) {
        answers.push_back(pressInMessageBox(seen, QMessageBox::Ok));
    }
    const ModalScript script(std::move(answers));
    QTest::mouseClick(button, Qt::LeftButton);
    return seen.text;
}

std::unique_ptr<TParvelinf1> openWindow() {
    // Lives until the function returns, so it covers the constructor, show() and the wait for
    // exposure.
    const ModalScript noDialog({});
    auto window = std::make_unique<TParvelinf1>();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
}

std::string paneText(const QsciScintilla& pane) {
    return std::string(parvelin::paneBytes(pane));
}

void setPaneText(QsciScintilla& pane, std::string_view text) {
    parvelin::setPaneBytes(pane, text);
}

std::vector<QWidget*> tabOrder(const TParvelinf1& window) {
    return {window.buLoadEncry, window.mePlain,     window.meEncry,
            window.buSavePlain, window.buLoadPlain, window.buSaveEncry,
            window.buEncrypt,   window.buQuit,      window.buDecrypt};
}

void WindowTest::SetUp() {
    window = openWindow();
}

void WindowTest::click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

void WindowTest::expectPanes(std::string_view plain, std::string_view encry) const {
    EXPECT_EQ(paneText(*window->mePlain), plain);
    EXPECT_EQ(paneText(*window->meEncry), encry);
}

void ActiveWindowTest::SetUp() {
    WindowTest::SetUp();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
}

void WindowWithFilesTest::SetUp() {
    // A fatal failure here returns before the window is made, and googletest then skips the test
    // body, so no test meets a null window.
    ASSERT_TRUE(dir.isValid());
    WindowTest::SetUp();
}
