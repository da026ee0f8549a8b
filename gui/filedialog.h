// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <QString>

class QFileDialog;
class QWidget;

namespace parvelin {

// A dialog of Qt's own, owned by parent, that leaves no record of the folders it saw: Qt's
// dialogs write them into the user's configuration (QtProject.conf) when they go, which the
// program never tells its user. What they remember stays in them, for as long as they live.
QFileDialog* newFileDialog(QWidget& parent, const QString& title);

// Shows a file dialog modally, offering exactly the full name last chosen in it (no name the
// first time), and gives the full name the user chose now, or nothing when the dialog was
// dismissed. A name typed and then dismissed is forgotten.
std::optional<QString> chooseFileName(QFileDialog& dialog);

// Makes name the one the dialog offers next, as if it had been chosen in it.
void rememberFileName(QFileDialog& dialog, const QString& name);

} // namespace parvelin
