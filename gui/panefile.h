// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "safefile.h"

#include <cstdint>
#include <limits>
#include <QString>
#include <string>

class QsciScintilla;

namespace parvelin {

// The file work of loading and saving a pane, apart from the dialogs and messages.
// readFileIntoPane builds the whole text before the pane is touched. It returns false when
// there is no file at the name, and throws with the message for the report when the file
// cannot be opened or read; either way the pane is as it was.
bool readFileIntoPane(QsciScintilla& pane, const QString& name);
// The same; earlierText receives where an interrupted save of the file kept its earlier text,
// or nothing. A file that holds more than atMost bytes (one that says it is shorter, as those
// of /proc do) throws NotEnoughMemory once the read passes them.
bool readFileIntoPane(QsciScintilla& pane, const QString& name, std::string& earlierText,
                      std::uint64_t atMost = std::numeric_limits<std::uint64_t>::max());
// A failure leaves any old file as it was (or, with RestoreFailed, says where its copy is).
FileResult writePaneToFile(const QsciScintilla& pane, const QString& name);

} // namespace parvelin
