// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin {

inline constexpr std::string_view kLineBreak = "\r\n";

// The text a pane holds after it was cleared and received the conversion of each line of
// source, each followed by CR LF, with malformed UTF-8 replaced as a pane does.
std::string convertPane(std::string_view source, Cipher cipher);

// A file's bytes as a pane holds them: every lone CR and lone LF becomes CR LF, a byte-order
// mark stays in front of the first line and malformed UTF-8 is replaced as a pane does.
std::string paneTextFromFile(std::string_view bytes);

// Builds what paneTextFromFile gives from a file's bytes handed over piece by piece, so that a
// large file need not be held in memory as well as its pane text.
class PaneTextBuilder {
public:
    // Room for a file of about this many bytes is taken at once.
    explicit PaneTextBuilder(std::size_t expectedSize = 0);

    void append(std::string_view bytes);
    // The text so far, cleaned; the builder is empty afterwards.
    std::string take();

private:
    std::string text_;
    // The last piece ended in a CR, already given as CR LF: an LF that starts the next piece
    // belongs to it.
    bool afterCr_ = false;
};

} // namespace parvelin
