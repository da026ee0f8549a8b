// SPDX-License-Identifier: GPL-3.0-or-later
#include "streamconvert.h"

#include "asciirun.h"
#include "panetext.h"
#include "utf8.h"

#include <algorithm>
#include <array>
#include <cstddef>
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

void convertAsciiRuns(Cipher cipher, AsciiLanes& lanes) {
#if defined(PARVELIN_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        convertAsciiRunsAvx2(cipher, lanes);
        return;
    }
#endif
#if defined(__SSE2__)
    convertAsciiRunsFor(cipher, lanes);
#else
    static_cast<void>(cipher);
    static_cast<void>(lanes);
#endif
}

// Where a block can be cut for the fast path's lanes: right after an LF near each of its
// quarters, where nothing of the text before reaches into what follows. Ends with the block's
// size; a quarter with no LF near it is left uncut.
std::array<std::size_t, kAsciiLanes> laneCuts(std::string_view bytes) {
    std::array<std::size_t, kAsciiLanes> cuts{};
    std::size_t count = 0;
    for (std::size_t quarter = 1; quarter < kAsciiLanes; ++quarter) {
        const std::size_t near = quarter * bytes.size() / kAsciiLanes;
        const std::size_t lf = bytes.find('\n', near);
        if (lf != std::string_view::npos && lf + 1 - near <= 4096 && lf + 1 < bytes.size() &&
            (count == 0 || lf + 1 > cuts[count - 1])) {
            cuts[count++] = lf + 1;
        }
    }
    std::fill(cuts.begin() + static_cast<std::ptrdiff_t>(count), cuts.end(), bytes.size());
    return cuts;
}

} // namespace

StreamConverter::StreamConverter(Cipher cipher, Sink sink)
    : cipher_(cipher), sink_(std::move(sink)) {
    // Every lone CR or LF becomes two bytes; the simple path stores whole chunks past the end.
    text_.reserve(2 * kBlockSize + kCarry);
    own_.resize(2 * kBlockSize + 2 * kCarry + kLineBreak.size() + kSpill);
    out_ = own_.data();
    second_.resize(2 * kBlockSize + kAsciiLanes * kSpill);
}

void StreamConverter::holdIn(char* const region) {
    std::memcpy(region, out_, size_);
    region_ = region;
    out_ = region;
}

void StreamConverter::rewind() {
    std::memmove(region_, out_, size_);
    out_ = region_;
}

std::size_t StreamConverter::roomFor(const std::size_t bytes) {
    // Each block may take twice its bytes, with room for each lane's stores past its end and a
    // cut-short sequence, and the finish a line break.
    return 2 * bytes +
           (bytes / kBlockSize + 2) * (kAsciiLanes * kSpill + 2 * kCarry + kLineBreak.size());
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
    const std::array<std::size_t, kAsciiLanes> cuts =
        pending() ? std::array<std::size_t, kAsciiLanes>{} : laneCuts(bytes);
    if (pending() || cuts[0] == bytes.size()) {
        convertRange(bytes);
        emit();
        return;
    }
    // The first lane's fast run goes on the output; each later one to a part of a buffer of its
    // own, handed on once the text before it is out.
    AsciiLanes lanes;
    std::size_t begin = 0;
    char* const later = region_ != nullptr ? out_ : second_.data();
    for (std::size_t i = 0; i < kAsciiLanes; ++i) {
        const std::size_t end = i + 1 < kAsciiLanes ? cuts[i] : bytes.size();
        char* const to = i == 0 ? out_ + size_ : later + 2 * begin + i * kSpill;
        lanes[i] = AsciiLane{bytes.data() + begin, end - begin, 0, to};
        begin = end;
    }
    convertAsciiRuns(cipher_, lanes);
    size_ = static_cast<std::size_t>(lanes[0].to - out_);
    cleaned_ = size_;
    begin = 0;
    for (std::size_t i = 0; i < kAsciiLanes; ++i) {
        const AsciiLane& lane = lanes[i];
        if (i > 0) {
            char* const from = later + 2 * begin + i * kSpill;
            if (region_ != nullptr) {
                // The lane's rest follows its run where both are held, and goes out with it.
                out_ = from;
                size_ = static_cast<std::size_t>(lane.to - from);
                cleaned_ = size_;
            } else if (lane.to != from) {
                sink_(std::string_view(from, static_cast<std::size_t>(lane.to - from)));
            }
        }
        convertRange(bytes.substr(begin + lane.pos, lane.size - lane.pos));
        emit(); // nothing is pending after the LF before a cut
        begin += lane.size;
    }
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
    AsciiLanes lanes{AsciiLane{bytes.data(), bytes.size(), 0, out_ + size_}};
    convertAsciiRuns(cipher_, lanes);
    size_ = static_cast<std::size_t>(lanes[0].to - out_);
    cleaned_ = size_;
    return lanes[0].pos;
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
    shiftPaneBytes(cipher_, text_.data(), out_ + size_, size);
    size_ += size;
    if (last && !empty_ && !closed_) {
        std::memcpy(out_ + size_, kLineBreak.data(), kLineBreak.size());
        size_ += kLineBreak.size();
    }
    const std::string_view open(out_ + cleaned_, size_ - cleaned_);
    const std::size_t uncut = last ? open.size() : open.size() - unfinishedTail(open);
    char* const from = out_ + cleaned_;
    const std::size_t kept = cleanUtf8(from, uncut);
    std::memmove(from + kept, from + uncut, open.size() - uncut);
    cleaned_ += kept;
    size_ = cleaned_ + open.size() - uncut;
}

void StreamConverter::emit() {
    if (cleaned_ > 0) {
        sink_(std::string_view(out_, cleaned_));
    }
    if (region_ != nullptr) {
        out_ += cleaned_; // what was given stays where the sink saw it
    } else {
        std::memmove(out_, out_ + cleaned_, size_ - cleaned_);
    }
    size_ -= cleaned_;
    cleaned_ = 0;
}

} // namespace parvelin
