// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace parvelin {

// Converts a file's bytes handed over in pieces of any size into what a pane saved after the
// conversion would hold: convertPane(paneTextFromFile(bytes)), however the bytes are cut.
// Memory stays bounded: input is taken in blocks, and output is handed to the sink as it is
// made, a block at a time.
class StreamConverter {
public:
    using Sink = std::function<void(std::string_view converted)>;

    StreamConverter(Cipher cipher, Sink sink);

    void convert(std::string_view bytes);
    // Hands over the rest, the final line break included; the converter then starts anew.
    void finish();

private:
    void convertBlock(std::string_view bytes);
    void appendLoaded(std::string_view bytes);
    // Shifts text_[0, size) into converted_ and hands over what no later byte can change.
    void shiftLoaded(std::size_t size);
    void emit(std::size_t size);

    Cipher cipher_;
    Sink sink_;
    // The file's text as a pane loads it; after each block only a cut-short UTF-8 sequence
    // stays, waiting for its next bytes.
    std::string text_;
    // The converted text; the same holds.
    std::string converted_;
    bool afterCr_ = false; // the last byte was a CR, already given as CR LF
    bool empty_ = true;
    bool closed_ = false; // the text so far ends in a line break
};

} // namespace parvelin
