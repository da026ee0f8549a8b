// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsfile.h"

#include "fileerror.h"
#include "safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <stdexcept>
#include <string>

namespace parvelin {

namespace {

// Whether the settings file can be written in the folder: it is put in place through a new file
// beside it, so the folder decides even when the file is already there (a file left where its
// user cannot replace it, by a run as root say, must not make every close fail). Permission bits
// cannot say this (root passes them; an immutable folder or a read-only mount refuses even root):
// only making a file there can.
bool takesNewFile(const QString& directory) {
    QTemporaryFile probe(directory + QStringLiteral("/.Parvelin-probe-XXXXXX"));
    return probe.open();
}

} // namespace

QString settingsFileName(const QString& fileName) {
    // A copy in a folder of its own keeps its settings with it.
    const QString beside = QCoreApplication::applicationDirPath();
    const QString besideName = beside + QLatin1Char('/') + fileName;
    if (takesNewFile(beside)) {
        return besideName;
    }
    // An installed copy, whose folder its user cannot write.
    const QString perUser = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString perUserName = perUser + QLatin1Char('/') + fileName;
    if (!perUser.isEmpty() && QDir().mkpath(perUser) && takesNewFile(perUser)) {
        return perUserName;
    }
    // Neither serves: the report at close names the first place.
    return besideName;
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
