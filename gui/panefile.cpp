// SPDX-License-Identifier: GPL-3.0-or-later
#include "panefile.h"

#include "fileerror.h"
#include "messages.h"
#include "pane.h"
#include "panetext.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <QFileInfo>
#include <Qsci/qsciscintilla.h>
#include <string>
#include <string_view>

namespace parvelin {

bool readFileIntoPane(QsciScintilla& pane, const QString& name) {
    std::string earlierText;
    return readFileIntoPane(pane, name, earlierText);
}

bool readFileIntoPane(QsciScintilla& pane, const QString& name, std::string& earlierText,
                      const std::uint64_t atMost) {
    // The length now is a hint for the room taken at once; the read itself stops at the
    // length the file has when it is opened.
    // Counted at 64 bits, so that on a 32-bit system a file over 4 GiB asks for all the room
    // there is rather than for what is left of its length cut to 32 bits.
    const auto expected = static_cast<std::uint64_t>(std::max<qint64>(0, QFileInfo(name).size()));
    const std::uint64_t room = expected + expected / 32;
    // Read in pieces and put into the pane as they come, so that neither the file's bytes nor
    // the pane's text is ever held whole beside the pane's new document, which is put in place
    // only once it is whole.
    PaneFill fill(pane, static_cast<std::size_t>(std::min<std::uint64_t>(
                            room, std::numeric_limits<std::size_t>::max())));
    PaneTextStream text([&fill](std::string_view bytes) { fill.append(bytes); });
    std::uint64_t read = 0;
    // The check before the load saw only the length the file states; the read stops where the
    // text would no longer fit, before the kernel's killer takes both panes.
    const FileResult result =
        readFile(systemPath(name), [&text, &read, atMost](std::string_view piece) {
            read += piece.size();
            if (read > atMost) {
                throw NotEnoughMemory();
            }
            text.append(piece);
        });
    switch (result.status) {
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
    text.finish();
    fill.commit();
    earlierText = result.earlierText;
    return true;
}

FileResult writePaneToFile(const QsciScintilla& pane, const QString& name) {
    return saveFile(systemPath(name), paneBytes(pane));
}

} // namespace parvelin
