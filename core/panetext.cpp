// SPDX-License-Identifier: GPL-3.0-or-later
#include "panetext.h"

#include "utf8.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace parvelin {

namespace {

bool endsWithLineBreak(std::string_view text) {
    return text.ends_with(kLineBreak);
}

// Position of the first CR or LF at or after pos, or size; eight bytes at a time.
std::size_t findBreakByte(const char* text, std::size_t pos, std::size_t size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto hasZeroByte = [](std::uint64_t v) {
        return ((v - kOnes) & ~v & kHigh) != 0;
    };
    while (size - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text + pos, 8);
        if (hasZeroByte(word ^ (kOnes * '\r')) || hasZeroByte(word ^ (kOnes * '\n'))) {
            break;
        }
        pos += 8;
    }
    while (pos < size && text[pos] != '\r' && text[pos] != '\n') {
        ++pos;
    }
    return pos;
}

} // namespace

std::vector<std::string_view> paneLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(kLineBreak, start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + kLineBreak.size();
    }
    return lines;
}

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
    while (pos < bytes.size()) {
        const std::size_t brk = findBreakByte(bytes.data(), pos, bytes.size());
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
