// SPDX-License-Identifier: GPL-3.0-or-later
#include "streamconvert.h"

#include "panetext.h"
#include "utf8.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace parvelin {

namespace {

// Small enough that the passes over a block find it in the processor's cache.
constexpr std::size_t kBlockSize = 64 * 1024;
// A cut-short UTF-8 sequence: at most three bytes.
constexpr std::size_t kCarry = 3;

// Moves text[from, size) to the front; it is never more than a cut-short sequence.
void keepTail(std::string& text, std::size_t from) {
    const std::size_t rest = text.size() - from;
    std::memmove(text.data(), text.data() + from, rest);
    text.resize(rest);
}

} // namespace

StreamConverter::StreamConverter(Cipher cipher, Sink sink)
    : cipher_(cipher), sink_(std::move(sink)) {
    // Every lone CR or LF becomes two bytes.
    text_.reserve(2 * kBlockSize + kCarry);
    converted_.reserve(2 * kBlockSize + 2 * kCarry + kLineBreak.size());
}

void StreamConverter::convert(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t size = std::min(bytes.size(), kBlockSize);
        convertBlock(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
}

void StreamConverter::convertBlock(const std::string_view bytes) {
    empty_ = false;
    closed_ = bytes.back() == '\r' || bytes.back() == '\n';
    appendLoaded(bytes);
    const std::size_t uncut = uncutUtf8Length(text_);
    const std::size_t cleaned = cleanUtf8(text_.data(), uncut);
    shiftLoaded(cleaned);
    keepTail(text_, uncut);
    emit(uncutUtf8Length(converted_));
}

void StreamConverter::finish() {
    const std::size_t cleaned = cleanUtf8(text_.data(), text_.size());
    shiftLoaded(cleaned);
    text_.clear();
    if (!empty_ && !closed_) {
        converted_.append(kLineBreak);
    }
    emit(converted_.size());
    afterCr_ = false;
    empty_ = true;
    closed_ = false;
}

// As PaneTextBuilder::append: a lone CR or LF becomes CR LF, and a CR at the end of one block
// takes the LF that may start the next.
void StreamConverter::appendLoaded(const std::string_view bytes) {
    std::size_t pos = 0;
    if (afterCr_) {
        afterCr_ = false;
        if (bytes.front() == '\n') {
            pos = 1;
        }
    }
    const auto find = [&bytes](char byte, std::size_t from) {
        const void* hit = std::memchr(bytes.data() + from, byte, bytes.size() - from);
        return hit == nullptr ? bytes.size()
                              : static_cast<std::size_t>(static_cast<const char*>(hit) -
                                                         bytes.data());
    };
    std::size_t cr = find('\r', pos);
    std::size_t lf = find('\n', pos);
    while (pos < bytes.size()) {
        if (cr < pos) {
            cr = find('\r', pos);
        }
        if (lf < pos) {
            lf = find('\n', pos);
        }
        const std::size_t brk = std::min(cr, lf);
        text_.append(bytes.data() + pos, brk - pos);
        if (brk == bytes.size()) {
            break;
        }
        text_.append(kLineBreak);
        if (bytes[brk] == '\r') {
            if (brk + 1 == bytes.size()) {
                afterCr_ = true;
                pos = brk + 1;
            } else {
                pos = brk + (bytes[brk + 1] == '\n' ? 2 : 1);
            }
        } else {
            pos = brk + 1;
        }
    }
}

void StreamConverter::shiftLoaded(const std::size_t size) {
    const std::size_t start = converted_.size();
    converted_.resize(start + size);
    shiftPaneBytes(cipher_, text_.data(), converted_.data() + start, size);
}

void StreamConverter::emit(const std::size_t uncut) {
    const std::size_t cleaned = cleanUtf8(converted_.data(), uncut);
    if (cleaned > 0) {
        sink_(std::string_view(converted_.data(), cleaned));
    }
    keepTail(converted_, uncut);
}

} // namespace parvelin
