// SPDX-License-Identifier: GPL-3.0-or-later
#include "panefile.h"

#include "fileerror.h"
#include "pane.h"
#include "panetext.h"

#include <algorithm>
#include <QFileInfo>
#include <Qsci/qsciscintilla.h>
#include <string_view>

namespace parvelin {

bool readFileIntoPane(QsciScintilla& pane, const QString& name) {
    // The length now is a hint for the room taken at once; the read itself stops at the
    // length the file has when it is opened.
    PaneTextBuilder text(static_cast<std::size_t>(std::max<qint64>(0, QFileInfo(name).size())));
    // Read in pieces, so that the file's bytes are never held whole beside the pane text.
    const FileResult read =
        readFile(systemPath(name), [&text](std::string_view piece) { text.append(piece); });
    switch (read.status) {
    case FileStatus::Ok:
        break;
    case FileStatus::Missing:
        return false;
    case FileStatus::ReadFailed:
        throw fileError("Unable to read file", name);
    default:
        // A FIFO, a device or a socket would block the window or never end, and none of them
        // holds a text.
        throw fileError("Unable to open file", name);
    }
    setPaneBytes(pane, text.take());
    return true;
}

FileResult writePaneToFile(const QsciScintilla& pane, const QString& name) {
    return saveFile(systemPath(name), paneBytes(pane));
}

} // namespace parvelin
