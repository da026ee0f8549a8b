// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <QString>
#include <string>
#include <string_view>

// Files that a test makes and reads back, apart from the program's own file code.

// Writes bytes as the whole file; false when that fails.
bool writeFile(const QString& name, std::string_view bytes);

// The file's bytes, read with Qt rather than the file layer under test; nothing when no
// regular file can be read at the name.
std::optional<std::string> fileBytes(const QString& name);
