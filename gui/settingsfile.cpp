// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsfile.h"

#include "fileerror.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <utility>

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
    if (!QFileInfo::exists(name)) {
        return {};
    }
    QFile file(name);
    if (!QFileInfo(name).isFile() || !file.open(QIODevice::ReadOnly)) {
        throw fileError("Unable to open file", name);
    }
    QByteArray bytes = file.readAll();
    return {std::move(bytes), file.error() == QFileDevice::NoError};
}

void writeSettingsFile(const QString& name, std::string_view bytes) {
    const QString directory = QFileInfo(name).absolutePath();
    if (!QDir().mkpath(directory)) {
        throw fileError("Could not create directory", directory);
    }
    // Renaming over a FIFO or a socket would replace it, and a directory cannot be replaced.
    const QFileInfo info(name);
    if (info.exists() && !info.isFile()) {
        throw fileError("Unable to create file", name);
    }
    // Written beside the old file and renamed over it, so that a failure keeps the user's
    // other sections and comments.
    QSaveFile file(name);
    const auto size = static_cast<qint64>(bytes.size());
    if (!(file.open(QIODevice::WriteOnly) && file.write(bytes.data(), size) == size &&
          file.flush() && file.commit())) {
        throw fileError("Unable to create file", name);
    }
}

} // namespace parvelin
