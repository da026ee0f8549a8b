// SPDX-License-Identifier: GPL-3.0-or-later
#include "filedialog.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QWidget>

namespace parvelin {

namespace {

// The dialog keeps its own last choice, as it lives as long as the window.
constexpr const char* kLastChosen = "parvelinLastChosen";

void offer(QFileDialog& dialog, const QString& name) {
    if (name.isEmpty()) {
        // Nothing chosen yet: clear what an earlier, dismissed visit left typed. Qt has no call
        // for that (selectFile ignores an empty name); its own dialog's name box is this one.
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            edit->clear();
        }
        return;
    }
    const QFileInfo info(name);
    dialog.setDirectory(info.absolutePath());
    dialog.selectFile(info.fileName());
}

// Return on a name typed in the dialog closes the dialog but not the list of completions the name
// box shows: it stays the application's open popup, holding the pointer, and the first click in
// the window would only close it. Nothing else can be open while the modal dialog was.
void closeLeftPopups() {
    QWidget* last = nullptr;
    while (QWidget* popup = QApplication::activePopupWidget()) {
        if (popup == last) {
            popup->hide();
            break;
        }
        popup->close();
        last = popup;
    }
}

} // namespace

void keepFileDialogsFromRecordingFolders() {
    // Qt reads and writes the dialogs' state through QSettings in its native format, for
    // "QtProject" in the user's scope, whatever default format is set. A file under /dev/null can
    // never be made, not even by root, so that write finds no place and is dropped. The path is
    // process-wide, so it is set once at start-up, not by each dialog. On Windows that format is
    // the registry, which this does not move.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
}

QFileDialog* newFileDialog(QWidget& parent, const QString& title) {
    return new QFileDialog(&parent, title);
}

std::optional<QString> chooseFileName(QFileDialog& dialog) {
    const QString last = dialog.property(kLastChosen).toString();
    offer(dialog, last);
    const bool confirmed = dialog.exec() == QDialog::Accepted;
    closeLeftPopups();
    const QStringList chosen = dialog.selectedFiles();
    if (!confirmed || chosen.isEmpty()) {
        offer(dialog, last);
        return std::nullopt;
    }
    rememberFileName(dialog, chosen.front());
    return chosen.front();
}

void rememberFileName(QFileDialog& dialog, const QString& name) {
    dialog.setProperty(kLastChosen, name);
}

} // namespace parvelin
