// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <QString>

class QFileDialog;
class QWidget;

namespace parvelin {

// Makes Qt's file dialogs leave no record of the folders they saw: they write them into the
// user's configuration (QtProject.conf) when they go, which the program never tells its user.
// Call once, before the first dialog; what a dialog remembers stays in it while it lives.
void keepFileDialogsFromRecordingFolders();

// A dialog of Qt's own, owned by parent.
QFileDialog* newFileDialog(QWidget& parent, const QString& title);

// Shows a file dialog modally, offering exactly the full name last chosen in it (no name the
// first time), and gives the full name the user chose now, or nothing when the dialog was
// dismissed. A name typed and then dismissed is forgotten.
std::optional<QString> chooseFileName(QFileDialog& dialog);

// Makes name the one the dialog offers next, as if it had been chosen in it.
void rememberFileName(QFileDialog& dialog, const QString& name);

} // namespace parvelin
