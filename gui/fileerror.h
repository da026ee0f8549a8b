// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parvelin {

// A failure for the error report, in the words a user reads: what went wrong and the name.
inline std::runtime_error fileError(std::string_view what, const QString& name) {
    return std::runtime_error(std::string(what) + " \"" + name.toStdString() + "\"");
}

} // namespace parvelin
