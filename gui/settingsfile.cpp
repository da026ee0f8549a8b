// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsfile.h"

#include "fileerror.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <utility>

namespace parvelin {

QString settingsFileName(const QString& fileName) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName;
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
