// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"

#include <string_view>

class QsciScintilla;

namespace parvelin {

// Converts source line by line into target, whose text is replaced whole or, when memory runs
// out on the way (std::bad_alloc), left as it was. The caller checks the room beforehand.
void fillConverted(std::string_view source, QsciScintilla& target, Cipher cipher);

} // namespace parvelin
