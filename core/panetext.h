// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace parvelin {

inline constexpr std::string_view kLineBreak = "\r\n";

// Receives a text piece by piece; a piece is valid only during the call.
using TextSink = std::function<void(std::string_view)>;

// Pieces small enough to stay in the cache while they pass from one step to the next.
inline constexpr std::size_t kTextPiece = std::size_t{256} * 1024;

// The text a pane holds after it was cleared and received the conversion of each line of
// source, each followed by CR LF, with malformed UTF-8 replaced as a pane does.
std::string convertPane(std::string_view source, Cipher cipher);
// The same text handed to sink in pieces of about pieceSize bytes, so that it need never be
// held whole.
void convertPane(std::string_view source, Cipher cipher, const TextSink& sink,
                 std::size_t pieceSize = kTextPiece);

// A file's bytes as a pane holds them: every lone CR and lone LF becomes CR LF, a byte-order
// mark stays in front of the first line and malformed UTF-8 is replaced as a pane does.
std::string paneTextFromFile(std::string_view bytes);

// Appends bytes to out with every lone CR and lone LF turned into CR LF, the first of the
// load rules. afterCr says that the bytes before ended in a CR, already given as CR LF, so that
// an LF that starts these bytes belongs to it; it is updated for the next call.
void appendWithCrLf(std::string_view bytes, bool& afterCr, std::string& out);

// Cleans malformed UTF-8 as cleanUtf8 does, in a text handed over piece by piece; a sequence
// cut by a piece boundary is judged once the next piece shows how it goes on.
class Utf8CleanStream {
public:
    explicit Utf8CleanStream(TextSink sink) : sink_(std::move(sink)) {}

    void append(std::string_view bytes) {
        work_.append(bytes);
        flush();
    }
    // Where the next piece may be made in place, after what the piece before left open; then
    // flush() hands it on.
    std::string& buffer() { return work_; }
    void flush();
    // The text has ended: a sequence still open is malformed.
    void finish();

private:
    TextSink sink_;
    // Between pieces, at most the three bytes of a sequence left open.
    std::string work_;
};

// Hands what paneTextFromFile gives to sink, piece by piece, as the file's bytes arrive.
class PaneTextStream {
public:
    explicit PaneTextStream(TextSink sink) : clean_(std::move(sink)) {}

    void append(std::string_view bytes);
    void finish();

private:
    Utf8CleanStream clean_;
    bool afterCr_ = false;
};

} // namespace parvelin
