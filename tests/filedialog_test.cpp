// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "filebytes.h"
#include "oracles.h"
#include "parvelinu1.h"
#include "windowharness.h"

#include <deque>
#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QModelIndex>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QWindow>
#include <string>
#include <string_view>

namespace {

class FileDialogs : public WindowWithFilesTest {
protected:
    void SetUp() override {
        WindowWithFilesTest::SetUp();
        for (const char* name : {"a.txt", "b.txt"}) {
            ASSERT_TRUE(writeFile(path(name), name));
        }
    }

    // Records what the dialog offers, then answers it: types name and confirms it, or, with
    // dismiss, types name and dismisses the dialog.
    static ModalScript::Answer answer(const QString& name, bool dismiss, SeenFileDialog& seen) {
        return [name, dismiss, &seen](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            waitForListing(*dialog);
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            seen.title = dialog->windowTitle();
            seen.offeredName = edit->text().isEmpty()
                                   ? QString()
                                   : dialog->directory().absoluteFilePath(edit->text());
            edit->setText(name);
            if (dismiss) {
                QTest::keyClick(edit, Qt::Key_Escape);
            } else {
                QTest::keyClick(edit, Qt::Key_Return);
            }
        };
    }

    // Presses button, answers its dialog, answers a message box when one is expected, and
    // says what the dialog offered.
    QString press(QPushButton* button, const QString& name, bool dismiss,
                  const char* message = nullptr) {
        SeenFileDialog seenDialog;
        SeenMessage seenMessage;
        std::deque<ModalScript::Answer> answers{answer(name, dismiss, seenDialog)};
        if (message != nullptr) {
            answers.push_back(pressInMessageBox(seenMessage, QMessageBox::Ok));
        }
        {
            ModalScript script(std::move(answers));
            QTest::mouseClick(button, Qt::LeftButton);
        }
        if (message != nullptr) {
            EXPECT_EQ(seenMessage.text, message);
        }
        return seenDialog.offeredName;
    }
};

TEST_F(FileDialogs, TheOpenDialogOffersOnlyTheNameThatADismissalReloads) {
    // Typed and dismissed before anything was chosen: nothing to reload, nothing offered.
    EXPECT_EQ(press(window->buLoadPlain, path("typed.txt"), true, kNoSuchFile), QString());
    EXPECT_EQ(press(window->buLoadPlain, {}, true, kNoSuchFile), QString());

    EXPECT_EQ(press(window->buLoadPlain, path("a.txt"), false), QString());
    EXPECT_EQ(paneText(*window->mePlain), "a.txt");

    // Another name typed, then dismissed: a.txt is reloaded, and offered again next time.
    EXPECT_EQ(press(window->buLoadEncry, path("b.txt"), true), path("a.txt"));
    EXPECT_EQ(paneText(*window->meEncry), "a.txt");
    EXPECT_EQ(press(window->buLoadEncry, path("b.txt"), false), path("a.txt"));
    EXPECT_EQ(paneText(*window->meEncry), "b.txt") << "the new choice, not the one offered";
    EXPECT_EQ(press(window->buLoadPlain, {}, true), path("b.txt"));
    EXPECT_EQ(paneText(*window->mePlain), "b.txt");

    // A confirmed name of no file still counts as chosen.
    EXPECT_EQ(press(window->buLoadPlain, path("gone.txt"), false, kNoSuchFile), path("b.txt"));
    EXPECT_EQ(press(window->buLoadPlain, {}, true, kNoSuchFile), path("gone.txt"));
}

TEST_F(FileDialogs, TheSaveDialogOffersOnlyTheNameLastSavedTo) {
    EXPECT_EQ(press(window->buSavePlain, path("typed.txt"), true, "Did not save."), QString());
    EXPECT_EQ(press(window->buSaveEncry, {}, true, "Did not save."), QString());
    EXPECT_FALSE(QFile::exists(path("typed.txt")));

    EXPECT_EQ(press(window->buSavePlain, path("out.txt"), false), QString());
    EXPECT_EQ(fileBytes(path("out.txt")), "mePlain");
    EXPECT_EQ(press(window->buSaveEncry, path("other.txt"), true, "Did not save."),
              path("out.txt"));
    EXPECT_FALSE(QFile::exists(path("other.txt")));
    EXPECT_EQ(press(window->buSaveEncry, path("other.txt"), false), path("out.txt"));
    EXPECT_EQ(fileBytes(path("other.txt")), "meEncry") << "the new choice, not the one offered";
    EXPECT_EQ(fileBytes(path("out.txt")), "mePlain");
    EXPECT_EQ(press(window->buSavePlain, path("out.txt"), true, "Did not save."),
              path("other.txt"));
}

// The two dialogs remember apart: a save does not change what the open dialog offers.
TEST_F(FileDialogs, EachDialogRemembersItsOwnChoice) {
    press(window->buLoadPlain, path("a.txt"), false);
    press(window->buSaveEncry, path("saved.txt"), false);
    EXPECT_EQ(press(window->buLoadEncry, {}, true), path("a.txt"));
    EXPECT_EQ(paneText(*window->meEncry), "a.txt");
    EXPECT_EQ(press(window->buSavePlain, {}, true, "Did not save."), path("saved.txt"));
}

// A dialog left watching the folders it showed would read each again, unasked, whenever it
// changed: a hidden dialog watches nothing, and a shown one lists its folder as it is now.
TEST_F(FileDialogs, AHiddenDialogWatchesNoFolderYetShowsTheFolderAsItIsNow) {
    press(window->buLoadPlain, path("a.txt"), false);
    press(window->buSaveEncry, path("saved.txt"), false);
    EXPECT_TRUE(window->findChildren<QFileSystemModel*>().isEmpty())
        << "a hidden dialog keeps a model of the folders it showed";

    ASSERT_TRUE(QFile::remove(path("b.txt")));
    ASSERT_TRUE(writeFile(path("c.txt"), "c"));
    const QStringList now = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    for (QPushButton* button : {window->buLoadEncry, window->buSavePlain}) {
        QStringList listed;
        const ModalScript::Answer look = [&](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            const auto* model = dialog->findChild<QFileSystemModel*>();
            ASSERT_NE(model, nullptr);
            const QModelIndex folder = model->index(dir.path());
            const auto names = [&] {
                QStringList found;
                for (int row = 0; row < model->rowCount(folder); ++row) {
                    found.append(model->index(row, 0, folder).data().toString());
                }
                found.sort();
                return found;
            };
            EXPECT_TRUE(QTest::qWaitFor([&] { return names() == now; }, 5000))
                << "listed " << names().join(u' ').toStdString() << " for "
                << now.join(u' ').toStdString();
            listed = names();
            dialog->reject();
        };
        // A dismissed open dialog loads its last choice again; a dismissed save says so.
        SeenMessage seen;
        std::deque<ModalScript::Answer> answers{look};
        if (button == window->buSavePlain) {
            answers.push_back(pressInMessageBox(seen, QMessageBox::Ok));
        }
        {
            ModalScript script(std::move(answers));
            QTest::mouseClick(button, Qt::LeftButton);
        }
        EXPECT_EQ(listed, now) << button->objectName().toStdString();
    }
}

// The program keeps no record of where the user keeps texts: Qt's dialogs would write the
// folders they saw into the user's configuration when they go, with the window.
TEST_F(FileDialogs, UsingBothDialogsWritesNoFileIntoTheUsersConfiguration) {
    const QString configuration = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(configuration.isEmpty()) << "the tests' main gives them a folder of their own";
    const auto files = [&configuration] {
        QStringList found;
        QDirIterator it(configuration, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            found.append(it.next());
        }
        return found;
    };
    const QStringList before = files();
    press(window->buLoadPlain, path("a.txt"), false);
    press(window->buSaveEncry, path("saved.txt"), false);
    press(window->buLoadEncry, {}, true);
    press(window->buSavePlain, path("other.txt"), true, "Did not save.");
    window.reset();
    // What Qt puts off until the event loop runs, too.
    QCoreApplication::processEvents();
    EXPECT_EQ(files(), before);
}

// Return typed while the name box lists its completions closes the dialog: the list must close
// with it, or it stays the open popup and the first click in the window only closes it. The
// Return and the click go through the window system's way in, where popups are handled.
TEST_F(FileDialogs, TheFirstClickAfterChoosingFromTheCompletionsReachesTheWindow) {
    bool listed = false;
    const ModalScript::Answer typeAndReturn = [this, &listed](QWidget* widget) {
        auto* edit = widget->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        // The keys go to the active window, as a user's do.
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(widget));
        // The folder the dialog shows is the one a dialog last visited in this process.
        qobject_cast<QFileDialog*>(widget)->setDirectory(dir.path());
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("a.txt"));
        // The list shows once the dialog has read the folder.
        const QWidget* list = edit->completer() == nullptr ? nullptr : edit->completer()->popup();
        ASSERT_NE(list, nullptr);
        listed =
            QTest::qWaitFor([list] { return QApplication::activePopupWidget() == list; }, 5000);
        QTest::keyClick(widget->windowHandle(), Qt::Key_Return);
    };
    {
        ModalScript script({typeAndReturn});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    ASSERT_TRUE(listed) << "the name box listed no completions, so nothing was tried";
    ASSERT_EQ(paneText(*window->mePlain), "a.txt");

    QPushButton& encrypt = *window->buEncrypt;
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      encrypt.mapTo(window.get(), encrypt.rect().center()));
    EXPECT_EQ(paneText(*window->meEncry), windowResult("a.txt", parvelin::Cipher::Encrypt));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

} // namespace
