// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QsciScintilla;

namespace parvelin {

// The file work of loading and saving a pane, apart from the dialogs and messages.
// readFileIntoPane throws when the file cannot be opened or read, leaving the pane as it was;
// writePaneToFile returns false when the file cannot be written, leaving any old file as it was.
void readFileIntoPane(QsciScintilla& pane, const QString& name);
bool writePaneToFile(const QsciScintilla& pane, const QString& name);

} // namespace parvelin
