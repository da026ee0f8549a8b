// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"

#include <QFile>
#include <QFileInfo>

// Writes and reads whole files through QFile and reports failure in the return value, so an empty
// file still differs from an unreadable one.
bool writeFile(const QString& name, std::string_view bytes) {
    QFile file(name);
    const auto size = static_cast<qint64>(bytes.size());
    return file.open(QIODevice::WriteOnly) && file.write(bytes.data(), size) == size &&
           file.flush();
}

std::optional<std::string> fileBytes(const QString& name) {
    QFile file(name);
    if (!QFileInfo(name).isFile() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // readAll returns what it got even after a failed read; only error() shows that.
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return bytes.toStdString();
}
