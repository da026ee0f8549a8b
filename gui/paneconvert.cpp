// SPDX-License-Identifier: GPL-3.0-or-later
#include "paneconvert.h"

#include "pane.h"
#include "panetext.h"

namespace parvelin {

void fillConverted(const std::string_view source, QsciScintilla& target, const Cipher cipher) {
    // The converted text goes into the target as it is made, never held whole beside it.
    PaneFill fill(target, source.size() + kLineBreak.size());
    convertPane(source, cipher, [&fill](const std::string_view piece) { fill.append(piece); });
    fill.commit();
}

} // namespace parvelin
