// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

// Converts a file's bytes handed over in pieces of any size into what a pane saved after the
// conversion would hold: convertPane(paneTextFromFile(bytes)), however the bytes are cut.
// Memory stays bounded: input is taken in blocks, and the output of each block is handed to
// the sink as soon as it is made.
class StreamConverter {
public:
    using Sink = std::function<void(std::string_view converted)>;

    StreamConverter(Cipher cipher, Sink sink);

    void convert(std::string_view bytes);
    // Hands over the rest, the final line break included; the converter then starts anew.
    void finish();

    // From now on makes its output in region, from its start, instead of memory of its own: what
    // the sink is given stays there, untouched, until the next holdIn or rewind, so that it
    // can be written where it was made. Before each convert or finish, the caller makes sure
    // that held() + roomFor(bytes) is within the region.
    void holdIn(char* region);
    // Bytes of the region in use, given to the sink or not yet.
    std::size_t held() const { return static_cast<std::size_t>(out_ - region_) + size_; }
    // Moves what is not yet given to the region's start; what was given before may then be
    // overwritten.
    void rewind();
    // At most how much of the region one convert of this many bytes takes, with a finish after.
    static std::size_t roomFor(std::size_t bytes);

private:
    void convertBlock(std::string_view bytes);
    void convertRange(std::string_view bytes);
    // Plain ASCII, while nothing is pending; returns the bytes it took.
    std::size_t convertSimple(std::string_view bytes);
    // Anything, through each step of loading and converting in turn.
    void convertAny(std::string_view bytes);
    // Shifts the loaded text_[0, size) onto the output and cleans what no later byte changes.
    void shiftLoaded(std::size_t size, bool last);
    bool pending() const { return afterCr_ || !text_.empty() || cleaned_ != size_; }
    void emit();

    Cipher cipher_;
    Sink sink_;
    // The file's text as a pane loads it, not yet converted: between blocks only a UTF-8
    // sequence that the end of a block cut short, waiting for its next bytes.
    std::string text_;
    // The converted text: cleaned_ bytes at out_ ready, then at most a cut-short sequence. out_
    // is in own_, or moves on through the region it is held in.
    std::vector<char> own_;
    char* out_ = nullptr;
    char* region_ = nullptr;   // where the output is held, or null
    std::vector<char> second_; // the fast runs of a block's later lanes, unless held
    std::size_t size_ = 0;
    std::size_t cleaned_ = 0;
    bool afterCr_ = false; // the last byte was a CR, already given as CR LF
    bool empty_ = true;
    bool closed_ = false; // the text so far ends in a line break
};

} // namespace parvelin
