// SPDX-License-Identifier: GPL-3.0-or-later
#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace parvelin {

namespace {

// Checks and repairs UTF-8 by alternating two scans: asciiRun skips plain bytes, and sequenceAt
// judges the sequence where that run stops. cleanUtf8 and isValidUtf8 both walk a text this way,
// one replacing what is ill-formed, the other stopping at it. unfinishedTail applies the same
// judgement to the last bytes, so that a caller with text in pieces can hold back a cut sequence
// before cleaning.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the ASCII run at text[pos..size), found 16 bytes at a time.
std::size_t asciiRun(const char* text, std::size_t pos, std::size_t size) {
    const std::size_t start = pos;
    while (size - pos >= 16) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, text + pos, 8);
        std::memcpy(&b, text + pos + 8, 8);
        // A high bit in either word means a non-ASCII byte among these 16; the byte loop below
        // then finds exactly where.
        if (((a | b) & kHighBits) != 0) {
            break;
        }
        pos += 16;
    }
    while (pos < size && static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
    }
    return pos - start;
}

// Length of the well-formed sequence starting at a non-ASCII byte, or, when it is ill-formed,
// the negated length of its maximal subpart (at least 1).
std::ptrdiff_t sequenceAt(const unsigned char* s, std::size_t available) {
    const unsigned char lead = s[0];
    std::size_t length;
    // These bounds hold for the second byte only, where E0 and F0 exclude overlong forms, ED
    // surrogates and F4 values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    std::size_t i = 1;
    for (; i < length && i < available; ++i) {
        if (s[i] < low || s[i] > high) {
            break;
        }
        low = 0x80;
        high = 0xBF;
    }
    // Running out of bytes counts as ill-formed too: E2 82 at the end gives -2, just as E2 82 41
    // does, where 41 is left to be read next.
    return i == length ? static_cast<std::ptrdiff_t>(length) : -static_cast<std::ptrdiff_t>(i);
}

} // namespace

void cleanUtf8(std::string& text) {
    text.resize(cleanUtf8(text.data(), text.size()));
}

std::size_t cleanUtf8(char* const data, const std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t read = 0;
    std::size_t write = 0;
    // write never passes read, since a '?' takes one byte and stands for at least one.
    while (read < size) {
        std::size_t run = asciiRun(data, read, size);
        if (run == 0) {
            const std::ptrdiff_t sequence = sequenceAt(bytes + read, size - read);
            if (sequence < 0) {
                data[write++] = '?';
                read += static_cast<std::size_t>(-sequence);
                continue;
            }
            run = static_cast<std::size_t>(sequence);
        }
        // Until the first replacement the text stays where it is.
        if (write != read) {
            std::memmove(data + write, data + read, run);
        }
        read += run;
        write += run;
    }
    return write;
}

std::string cleanedUtf8(std::string_view text) {
    std::string result(text);
    cleanUtf8(result);
    return result;
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += asciiRun(text.data(), pos, text.size());
        if (pos == text.size()) {
            break;
        }
        const std::ptrdiff_t sequence = sequenceAt(bytes + pos, text.size() - pos);
        if (sequence < 0) {
            return false;
        }
        pos += static_cast<std::size_t>(sequence);
    }
    return true;
}

bool isAscii(std::string_view text) {
    return asciiRun(text.data(), 0, text.size()) == text.size();
}

std::size_t unfinishedTail(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Only the last lead byte can start such a sequence: any byte after it that is not a
    // continuation ends it.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char byte = bytes[size - back];
        if (byte < 0x80) {
            return 0;
        }
        if (byte >= 0xC0) {
            // C0, C1 and F5 to FF need this test: alone at the end they give -1, which would equal
            // -back and pass for an open sequence.
            const bool lead = byte >= 0xC2 && byte <= 0xF4;
            // Equal only if every byte present fits and more are needed: E2 82 gives -2 with back
            // 2, but E0 80 gives -1 and the complete C3 A9 gives 2, so both return 0.
            return lead && sequenceAt(bytes + size - back, back) ==
                               -static_cast<std::ptrdiff_t>(back)
                       ? back
                       : 0;
        }
    }
    // Three continuation bytes at the end either complete a four-byte sequence or are malformed
    // already, so nothing is open.
    return 0;
}

} // namespace parvelin
