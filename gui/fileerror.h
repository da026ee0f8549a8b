// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFile>
#include <QString>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parvelin {

// A failure for the error report, in the words a user reads: what went wrong and the name.
inline std::runtime_error fileError(std::string_view what, const QString& name) {
    return std::runtime_error(std::string(what) + " \"" + name.toStdString() + "\"");
}

// A name as the file layer takes it: the system's bytes, UTF-8 on Windows.
inline std::string systemPath(const QString& name) {
#ifdef _WIN32
    return name.toStdString();
#else
    return QFile::encodeName(name).toStdString();
#endif
}

} // namespace parvelin
