// SPDX-License-Identifier: GPL-3.0-or-later
#include "streamconvert.h"

#include "asciirun.h"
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
// The general path takes at least this much at a time.
constexpr std::size_t kChunk = 16;
// The fast path stores up to two vectors past what it wrote.
constexpr std::size_t kSpill = 64;

// Where text that is not plain ASCII goes on: there the fast path would stop at once. Only a
// guess at where to try it again, so it need not be exact.
bool hardAt(const char* in) {
    for (std::size_t i = 0; i < kChunk; ++i) {
        if (static_cast<unsigned char>(in[i]) >= 0x80) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

void convertAsciiRuns(Cipher cipher, AsciiLane& a, AsciiLane& b) {
#if defined(PARVELIN_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        convertAsciiRunsAvx2(cipher, a, b);
        return;
    }
#endif
#if defined(__SSE2__)
    convertAsciiRunsFor(cipher, a, b);
#else
    static_cast<void>(cipher);
    static_cast<void>(a);
    static_cast<void>(b);
#endif
}

// Where a block can be cut in two for the fast path's two lanes: right after an LF near its
// middle, where nothing of the first half reaches into the second.
std::size_t laneCut(std::string_view bytes) {
    const std::size_t middle = bytes.size() / 2;
    const std::size_t lf = bytes.find('\n', middle);
    return lf == std::string_view::npos || lf + 1 - middle > 4096 ? bytes.size() : lf + 1;
}

} // namespace

StreamConverter::StreamConverter(Cipher cipher, Sink sink)
    : cipher_(cipher), sink_(std::move(sink)) {
    // Every lone CR or LF becomes two bytes; the simple path stores whole chunks past the end.
    text_.reserve(2 * kBlockSize + kCarry);
    out_.resize(2 * kBlockSize + 2 * kCarry + kLineBreak.size() + kSpill);
    second_.resize(2 * kBlockSize + kSpill);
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
    const std::size_t cut = pending() ? bytes.size() : laneCut(bytes);
    if (cut == bytes.size()) {
        convertRange(bytes);
        emit();
        return;
    }
    // The second half's fast run goes to a buffer of its own until the first half is out.
    AsciiLane first{bytes.data(), cut, 0, out_.data() + size_};
    AsciiLane second{bytes.data() + cut, bytes.size() - cut, 0, second_.data()};
    convertAsciiRuns(cipher_, first, second);
    size_ = static_cast<std::size_t>(first.to - out_.data());
    cleaned_ = size_;
    convertRange(bytes.substr(first.pos, cut - first.pos));
    emit(); // nothing is pending after the LF before the cut
    if (second.to != second_.data()) {
        sink_(
            std::string_view(second_.data(), static_cast<std::size_t>(second.to - second_.data())));
    }
    convertRange(bytes.substr(cut + second.pos));
    emit();
}

void StreamConverter::convertRange(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!pending()) {
            bytes.remove_prefix(convertSimple(bytes));
            if (bytes.empty()) {
                break;
            }
        }
        // Up to where the simple path could take over again, or at least one chunk, after
        // which nothing is pending unless that chunk leaves something.
        std::size_t end = std::min(bytes.size(), kChunk);
        while (end + kChunk <= bytes.size() && hardAt(bytes.data() + end)) {
            end += kChunk;
        }
        convertAny(bytes.substr(0, end));
        bytes.remove_prefix(end);
    }
}

std::size_t StreamConverter::convertSimple(const std::string_view bytes) {
    AsciiLane lane{bytes.data(), bytes.size(), 0, out_.data() + size_};
    AsciiLane none;
    convertAsciiRuns(cipher_, lane, none);
    size_ = static_cast<std::size_t>(lane.to - out_.data());
    cleaned_ = size_;
    return lane.pos;
}

void StreamConverter::convertAny(const std::string_view bytes) {
    appendWithCrLf(bytes, afterCr_, text_);
    const std::size_t uncut = text_.size() - unfinishedTail(text_);
    shiftLoaded(cleanUtf8(text_.data(), uncut), false);
    text_.erase(0, uncut);
}

void StreamConverter::finish() {
    shiftLoaded(cleanUtf8(text_.data(), text_.size()), true);
    emit();
    text_.clear();
    size_ = 0;
    cleaned_ = 0;
    afterCr_ = false;
    empty_ = true;
    closed_ = false;
}

void StreamConverter::shiftLoaded(const std::size_t size, const bool last) {
    shiftPaneBytes(cipher_, text_.data(), out_.data() + size_, size);
    size_ += size;
    if (last && !empty_ && !closed_) {
        std::memcpy(out_.data() + size_, kLineBreak.data(), kLineBreak.size());
        size_ += kLineBreak.size();
    }
    const std::string_view open(out_.data() + cleaned_, size_ - cleaned_);
    const std::size_t uncut = last ? open.size() : open.size() - unfinishedTail(open);
    char* const from = out_.data() + cleaned_;
    const std::size_t kept = cleanUtf8(from, uncut);
    std::memmove(from + kept, from + uncut, open.size() - uncut);
    cleaned_ += kept;
    size_ = cleaned_ + open.size() - uncut;
}

void StreamConverter::emit() {
    if (cleaned_ > 0) {
        sink_(std::string_view(out_.data(), cleaned_));
    }
    std::memmove(out_.data(), out_.data() + cleaned_, size_ - cleaned_);
    size_ -= cleaned_;
    cleaned_ = 0;
}

} // namespace parvelin
