// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <QByteArray>
#include <QFileDialog>
#include <QObject>
#include <QString>

class QWidget;

namespace parvelin {

// Makes Qt's file dialogs leave no record of the folders they saw: they write them into the
// user's configuration (QtProject.conf) when they go, which the program never tells its user.
// Call once, before the first dialog; what a dialog remembers stays in it while it lives.
void keepFileDialogsFromRecordingFolders();

// A file dialog of Qt's own that lives as long as its parent window but exists as a widget only
// while it is shown: a hidden one would go on watching the folders it showed and read each of
// them again whenever it changed. What the user left it with (folder, size, view, sidebar, the
// name last chosen) is kept between showings.
class FileDialog : public QObject {
    Q_OBJECT

public:
    FileDialog(QWidget& parent, QString title, QFileDialog::AcceptMode mode);

    const QString& title() const { return title_; }
    QFileDialog::AcceptMode acceptMode() const { return mode_; }

    // Shows the dialog modally, offering exactly the full name last chosen in it (no name the
    // first time), and gives the full name the user chose now, or nothing when the dialog was
    // dismissed. A name typed and then dismissed is forgotten.
    std::optional<QString> choose();

    // Makes name the one the dialog offers next, as if it had been chosen in it.
    void remember(const QString& name) { lastChosen_ = name; }

private:
    QWidget& window_;
    QString title_;
    QFileDialog::AcceptMode mode_;
    QString lastChosen_;
    QString folder_;
    QByteArray state_;
    QByteArray geometry_;
};

// The same as FileDialog::choose and FileDialog::remember.
std::optional<QString> chooseFileName(FileDialog& dialog);
void rememberFileName(FileDialog& dialog, const QString& name);

} // namespace parvelin
