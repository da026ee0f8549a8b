// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "parvelinu1.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <string>
#include <string_view>
#include <vector>
#ifndef _WIN32
#include "filesizelimit.h"

#include <sys/resource.h>
#endif

// What a load says of a name that holds no file.
inline constexpr const char* kNoSuchFile = "There is no file with that name in that directory";

// The whole text of the error report whose first line is shown.
inline std::string expectedReport(std::string_view shown) {
    return std::string(shown) +
           "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
}

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

class QMessageBox;
class QPushButton;
class QWidget;
class QsciScintilla;

// Answers the modal dialogs that a call opens, in order, the way a user would. A dialog that
// nobody expected is closed and fails the test, so that a question the program must not ask
// cannot hang it; so is a dialog still open some time after its answer, and an expected dialog
// that never came.
class ModalScript {
public:
    using Answer = std::function<void(QWidget* dialog)>;

    explicit ModalScript(std::deque<Answer> answers, int timeoutMs = 10000);
    ~ModalScript();
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

private:
    void poll();

    std::deque<Answer> answers_;
    QPointer<QWidget> lastAnswered_;
    QTimer timer_;
    QElapsedTimer sinceAnswer_;
    int timeoutMs_;
};

// What a message box showed, and the button that answered it.
struct SeenMessage {
    QString title;
    QString text;
    int buttons = 0;
};

// An answer that records the message box and presses the given button.
ModalScript::Answer pressInMessageBox(SeenMessage& seen, int button);

// An answer that types name into a file dialog and accepts it, or dismisses it when name is
// empty. It records the name the dialog offered and its title.
struct SeenFileDialog {
    QString title;
    QString offeredName;
};
ModalScript::Answer answerFileDialog(const QString& name, SeenFileDialog* seen = nullptr);
// Waits until the dialog has listed its folder: then it puts the offered name into the name box
// again, over what was typed before.
void waitForListing(QFileDialog& dialog);
// An answer that confirms whatever name the file dialog offers.
ModalScript::Answer acceptOfferedName(SeenFileDialog& seen);

// Clicks button, answers its file dialog with name, then the message box that follows if one
// is expected; the box's text.
QString pressAndAnswer(QPushButton* button, const std::string& name, bool expectMessage);

// Opens a new window where no dialog is expected: a report at start fails the test instead of
// hanging it.
std::unique_ptr<TParvelinf1> openWindow();

// Where the window stands and the size of its client area, as the settings file stores them.
inline QRect liveGeometry(const QWidget& window) {
    return {window.x(), window.y(), window.width(), window.height()};
}

// The nine controls in the stored form's tab order.
std::vector<QWidget*> tabOrder(const TParvelinf1& window);

std::string paneText(const QsciScintilla& pane);
void setPaneText(QsciScintilla& pane, std::string_view text);

// A fresh window for each test.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;

    static void click(QPushButton* button);
    // Both panes hold exactly these texts.
    void expectPanes(std::string_view plain, std::string_view encry) const;

    std::unique_ptr<TParvelinf1> window;
};

// A fresh window that has the keyboard focus, as the one a user works in; keys and scroll bars
// behave otherwise in a window in the background.
class ActiveWindowTest : public WindowTest {
protected:
    void SetUp() override;
};

// A fresh window and an empty directory for the files a test makes.
class WindowWithFilesTest : public WindowTest {
protected:
    void SetUp() override;

    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};
