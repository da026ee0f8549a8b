// SPDX-License-Identifier: GPL-3.0-or-later
#include "panedrop.h"

#include <QList>
#include <QMimeData>
#include <QUrl>

namespace parvelin {

// Gives a name only for a drag with exactly one URL that is local; the size test comes first, so
// front() never meets an empty list.
std::optional<QString> droppedFileName(const QMimeData& data) {
    if (!data.hasUrls()) {
        return std::nullopt;
    }
    const QList<QUrl> urls = data.urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return std::nullopt;
    }
    return urls.front().toLocalFile();
}

} // namespace parvelin
