// SPDX-License-Identifier: GPL-3.0-or-later
#include "panetext.h"

#include "utf8.h"

#include <algorithm>
#include <cstring>

namespace parvelin {

namespace {

bool endsWithLineBreak(std::string_view text) {
    return text.ends_with(kLineBreak);
}

// Finds the CR and LF bytes of a text in order. Each kind is searched with memchr on its own,
// so that a text with only one kind of break is scanned just once for the other.
class BreakFinder {
public:
    explicit BreakFinder(std::string_view text)
        : text_(text), cr_(find('\r', 0)), lf_(find('\n', 0)) {}

    // Position of the first CR or LF at or after pos, or the text's size.
    std::size_t next(std::size_t pos) {
        if (cr_ < pos) {
            cr_ = find('\r', pos);
        }
        if (lf_ < pos) {
            lf_ = find('\n', pos);
        }
        return std::min(cr_, lf_);
    }

private:
    std::size_t find(char byte, std::size_t from) const {
        const void* hit = std::memchr(text_.data() + from, byte, text_.size() - from);
        return hit == nullptr
                   ? text_.size()
                   : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
    }

    std::string_view text_;
    std::size_t cr_;
    std::size_t lf_;
};

} // namespace

void appendWithCrLf(std::string_view bytes, bool& afterCr, std::string& out) {
    std::size_t pos = 0;
    if (afterCr && !bytes.empty()) {
        afterCr = false;
        if (bytes.front() == '\n') {
            pos = 1;
        }
    }
    BreakFinder breaks(bytes);
    while (pos < bytes.size()) {
        const std::size_t brk = breaks.next(pos);
        out.append(bytes.data() + pos, brk - pos);
        if (brk == bytes.size()) {
            break;
        }
        out.append(kLineBreak);
        if (bytes[brk] == '\r' && brk + 1 == bytes.size()) {
            afterCr = true;
        }
        const bool pair = bytes[brk] == '\r' && brk + 1 < bytes.size() && bytes[brk + 1] == '\n';
        pos = brk + (pair ? 2 : 1);
    }
}

std::string convertPane(std::string_view source, Cipher cipher) {
    std::string target;
    target.reserve(source.size() + kLineBreak.size());
    convertPane(source, cipher, [&target](std::string_view piece) { target.append(piece); });
    return target;
}

void convertPane(std::string_view source, Cipher cipher, const TextSink& sink,
                 std::size_t pieceSize) {
    if (source.empty()) {
        return;
    }
    // Each piece's bytes are converted in one vectorised pass, then its line breaks, which are
    // never converted, are put back. This gives the same bytes as converting line by line.
    Utf8CleanStream clean(sink);
    std::size_t start = 0;
    while (start < source.size()) {
        std::size_t end = std::min(source.size(), start + std::max<std::size_t>(pieceSize, 1));
        // A CR LF pair stays within one piece.
        if (end < source.size() && source[end - 1] == '\r' && source[end] == '\n') {
            ++end;
        }
        // Made in place behind what the piece before left open.
        std::string& work = clean.buffer();
        const std::size_t at = work.size();
        work.resize(at + end - start);
        char* const piece = work.data() + at;
        shiftBytes(cipher, source.data() + start, piece, end - start);
        for (std::size_t pos = source.find('\r', start); pos < end;
             pos = source.find('\r', pos + 1)) {
            if (pos + 1 < end && source[pos + 1] == '\n') {
                piece[pos - start] = '\r';
                piece[pos + 1 - start] = '\n';
            }
        }
        clean.flush();
        start = end;
    }
    if (!endsWithLineBreak(source)) {
        clean.append(kLineBreak);
    }
    clean.finish();
}

std::string paneTextFromFile(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 32);
    bool afterCr = false;
    appendWithCrLf(bytes, afterCr, text);
    cleanUtf8(text);
    return text;
}

void Utf8CleanStream::flush() {
    const std::size_t open = unfinishedTail(work_);
    const std::size_t uncut = work_.size() - open;
    const std::size_t kept = cleanUtf8(work_.data(), uncut);
    if (kept > 0) {
        sink_(std::string_view(work_.data(), kept));
    }
    std::memmove(work_.data(), work_.data() + uncut, open);
    work_.resize(open);
}

void Utf8CleanStream::finish() {
    cleanUtf8(work_);
    if (!work_.empty()) {
        sink_(work_);
    }
    work_.clear();
}

void PaneTextStream::append(std::string_view bytes) {
    appendWithCrLf(bytes, afterCr_, clean_.buffer());
    clean_.flush();
}

void PaneTextStream::finish() {
    clean_.finish();
    afterCr_ = false;
}

} // namespace parvelin
