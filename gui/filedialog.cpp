// SPDX-License-Identifier: GPL-3.0-or-later
#include "filedialog.h"

#include "userregistry.h"

#include <memory>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>
#include <QStringList>
#include <QWidget>
#include <utility>

namespace parvelin {

namespace {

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

// Qt's dialog reads its state (the folders it saw, its view) from the user's settings as it is
// made, and writes it back as it goes; on Windows those are in the registry, which
// QSettings::setPath does not move. So it is made and goes with the user's registry hidden: the
// hiding base is made before the dialog and goes after it.
class RecordlessFileDialog : private UserRegistryHidden, public QFileDialog {
public:
    RecordlessFileDialog(QWidget& parent, const QString& title) : QFileDialog(&parent, title) {
        UserRegistryHidden::reveal();
    }
    ~RecordlessFileDialog() override { UserRegistryHidden::conceal(); }
    RecordlessFileDialog(const RecordlessFileDialog&) = delete;
    RecordlessFileDialog& operator=(const RecordlessFileDialog&) = delete;
};

} // namespace

void keepFileDialogsFromRecordingFolders() {
    // Qt reads and writes the dialogs' state through QSettings in its native format, for
    // "QtProject" in the user's scope, whatever default format is set. A file under /dev/null can
    // never be made, not even by root, so that write finds no place and is dropped. The path is
    // process-wide, so it is set once at start-up, not by each dialog. On Windows that format is
    // the registry, which this does not move: RecordlessFileDialog keeps the dialogs from it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
}

FileDialog::FileDialog(QWidget& parent, QString title, const QFileDialog::AcceptMode mode)
    : QObject(&parent), window_(parent), title_(std::move(title)), mode_(mode) {}

std::optional<QString> FileDialog::choose() {
    // Qt's own dialog behaves alike everywhere: no filter, no added extension, no question
    // before replacing a file and no check that a typed name exists.
    const auto dialog = std::make_unique<RecordlessFileDialog>(window_, title_);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(mode_);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, mode_ == QFileDialog::AcceptSave);
    dialog->setModal(true);
    if (!state_.isEmpty()) {
        dialog->restoreState(state_);
        dialog->restoreGeometry(geometry_);
    }
    if (!folder_.isEmpty()) {
        dialog->setDirectory(folder_);
    }
    offer(*dialog, lastChosen_);
    const bool confirmed = dialog->exec() == QDialog::Accepted;
    closeLeftPopups();
    const QStringList chosen = dialog->selectedFiles();
    const bool given = confirmed && !chosen.isEmpty();
    if (given) {
        lastChosen_ = chosen.front();
    } else {
        offer(*dialog, lastChosen_);
    }
    folder_ = dialog->directory().absolutePath();
    state_ = dialog->saveState();
    geometry_ = dialog->saveGeometry();
    return given ? std::optional<QString>(chosen.front()) : std::nullopt;
}

std::optional<QString> chooseFileName(FileDialog& dialog) {
    return dialog.choose();
}

void rememberFileName(FileDialog& dialog, const QString& name) {
    dialog.remember(name);
}

} // namespace parvelin
