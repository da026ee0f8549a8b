// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <QString>

class QMimeData;

namespace parvelin {

// The full name of the one local file that a drag carries, or nothing: text, a web address or
// several files are left to the pane, which takes text as text.
std::optional<QString> droppedFileName(const QMimeData& data);

} // namespace parvelin
