// SPDX-License-Identifier: GPL-3.0-or-later
#include "panefile.h"

#include "fileerror.h"
#include "pane.h"
#include "panetext.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <Qsci/qsciscintilla.h>
#include <string>

namespace parvelin {

namespace {

// Puts bytes in place through a save file that is not open yet. The explicit flush matters:
// commit() does not notice a write that fails (a full disk) while it flushes the buffer itself,
// and would put a short or empty file in place.
bool writeWhole(QSaveFile& file, std::string_view bytes) {
    const auto size = static_cast<qint64>(bytes.size());
    return file.open(QIODevice::WriteOnly) && file.write(bytes.data(), size) == size &&
           file.flush() && file.commit();
}

} // namespace

void readFileIntoPane(QsciScintilla& pane, const QString& name) {
    QFile file(name);
    // Only a regular file is opened: a FIFO, a device or a socket would block the window or
    // never end, and none of them holds a text.
    if (!QFileInfo(name).isFile() || !file.open(QIODevice::ReadOnly)) {
        throw fileError("Unable to open file", name);
    }
    // Read in pieces and put into the pane as they come, so that neither the file's bytes nor
    // the pane's text is ever held whole beside the pane's new document.
    const auto expected = static_cast<std::size_t>(file.size());
    PaneFill fill(pane, expected + expected / 32);
    PaneTextStream text([&fill](std::string_view bytes) { fill.append(bytes); });
    std::string piece(kTextPiece, '\0');
    for (;;) {
        const qint64 got = file.read(piece.data(), static_cast<qint64>(piece.size()));
        if (got < 0) {
            throw fileError("Unable to read file", name);
        }
        if (got == 0) {
            break;
        }
        text.append({piece.data(), static_cast<std::size_t>(got)});
    }
    text.finish();
    fill.commit();
}

bool writePaneToFile(const QsciScintilla& pane, const QString& name) {
    // Written beside the old file and renamed over it, so that a failed save keeps the old one.
    QSaveFile file(name);
    file.setDirectWriteFallback(true);
    return writeWhole(file, paneBytes(pane));
}

} // namespace parvelin
