// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsfile.h"

#include "fileerror.h"
#include "safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <string>

namespace parvelin {

QString settingsFileName(const QString& fileName) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName;
}

SettingsBytes readSettingsFile(const QString& name) {
    std::string bytes;
    const FileResult read =
        readFile(systemPath(name), [&bytes](std::string_view piece) { bytes.append(piece); });
    switch (read.status) {
    case FileStatus::Ok:
    case FileStatus::ReadFailed:
        return {QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), read.ok()};
    case FileStatus::Missing:
        return {};
    default:
        throw fileError("Unable to open file", name);
    }
}

void writeSettingsFile(const QString& name, std::string_view bytes) {
    const QString directory = QFileInfo(name).absolutePath();
    if (!QDir().mkpath(directory)) {
        throw fileError("Could not create directory", directory);
    }
    // The file keeps its owner, mode and links, a FIFO or a directory at the name is refused,
    // and a failure keeps the user's other sections and comments.
    const FileResult saved = saveFile(systemPath(name), bytes);
    if (saved.ok()) {
        return;
    }
    if (!saved.keptCopy.empty()) {
        throw std::runtime_error("Unable to create file \"" + name.toStdString() +
                                 "\"; its old content is kept in \"" + saved.keptCopy + '"');
    }
    throw fileError("Unable to create file", name);
}

} // namespace parvelin
