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
#include <utility>

namespace parvelin {

namespace {

// Whether a new settings file can be made in the folder. Permission bits cannot say this (root
// passes them; an immutable folder or a read-only mount refuses even root): only making a file
// there can.
bool takesNewFile(const QString& directory) {
    QTemporaryFile probe(directory + QStringLiteral("/.Parvelin-probe-XXXXXX"));
    return probe.open();
}

// A file that is there and that we may write is rewritten in place, whatever its folder takes;
// one its user may not write (left by a run as root, say) would make every close fail. Something
// that is no file at all stays the place, so that the close reports it.
bool usable(const QString& directory, const QString& name) {
    const QFileInfo file(name);
    if (file.isFile()) {
        return file.isWritable();
    }
    return file.exists() || file.isSymLink() || takesNewFile(directory);
}

} // namespace

QString settingsFileName(const QString& fileName) {
    // A copy in a folder of its own keeps its settings with it.
    const QString beside = QCoreApplication::applicationDirPath();
    const QString besideName = beside + QLatin1Char('/') + fileName;
    if (usable(beside, besideName)) {
        return besideName;
    }
    // An installed copy, whose folder its user cannot write.
    const QString perUser = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString perUserName = perUser + QLatin1Char('/') + fileName;
    if (!perUser.isEmpty() && QDir().mkpath(perUser) && usable(perUser, perUserName)) {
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
        return {std::move(bytes), read.ok()};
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
