// SPDX-License-Identifier: GPL-3.0-or-later
#include "panetext.h"

#include "utf8.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

std::string convertPane(std::string_view source, Cipher cipher) {
    if (source.empty()) {
        return {};
    }
    // Convert every byte in one vectorised pass, then put back the line breaks, which are
    // never converted. This gives the same bytes as converting line by line.
    const bool closed = endsWithLineBreak(source);
    std::string target(source.size() + (closed ? 0 : kLineBreak.size()), '\0');
    shiftBytes(cipher, source.data(), target.data(), source.size());
    for (std::size_t pos = source.find('\r'); pos != std::string_view::npos;
         pos = source.find('\r', pos + 1)) {
        if (pos + 1 < source.size() && source[pos + 1] == '\n') {
            target[pos] = '\r';
            target[pos + 1] = '\n';
        }
    }
    if (!closed) {
        target.replace(source.size(), kLineBreak.size(), kLineBreak);
    }
    cleanUtf8(target);
    return target;
}

std::string paneTextFromFile(std::string_view bytes) {
    PaneTextBuilder text(bytes.size());
    text.append(bytes);
    return text.take();
}

PaneTextBuilder::PaneTextBuilder(std::size_t expectedSize) {
    text_.reserve(expectedSize + expectedSize / 32);
}

void PaneTextBuilder::append(std::string_view bytes) {
    std::size_t pos = 0;
    if (afterCr_ && !bytes.empty()) {
        afterCr_ = false;
        if (bytes.front() == '\n') {
            pos = 1;
        }
    }
    BreakFinder breaks(bytes);
    while (pos < bytes.size()) {
        const std::size_t brk = breaks.next(pos);
        text_.append(bytes.data() + pos, brk - pos);
        if (brk == bytes.size()) {
            break;
        }
        text_.append(kLineBreak);
        if (bytes[brk] == '\r' && brk + 1 == bytes.size()) {
            afterCr_ = true;
        }
        const bool pair = bytes[brk] == '\r' && brk + 1 < bytes.size() && bytes[brk + 1] == '\n';
        pos = brk + (pair ? 2 : 1);
    }
}

std::string PaneTextBuilder::take() {
    cleanUtf8(text_);
    afterCr_ = false;
    return std::exchange(text_, {});
}

} // namespace parvelin
