// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <QString>

class QFileDialog;

namespace parvelin {

// Shows a file dialog modally, offering exactly the full name last chosen in it (no name the
// first time), and gives the full name the user chose now, or nothing when the dialog was
// dismissed. A name typed and then dismissed is forgotten.
std::optional<QString> chooseFileName(QFileDialog& dialog);

} // namespace parvelin
