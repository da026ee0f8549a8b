// SPDX-License-Identifier: GPL-3.0-or-later
#include "property.h"
#include "utf8.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using parvelin::fuzz::require;

namespace {

struct ByteRange {
    unsigned char low;
    unsigned char high;
};

// The well-formed UTF-8 byte sequences of the Unicode Standard, Table 3-7, row by row.
struct WellFormed {
    std::size_t length;
    std::array<ByteRange, 4> bytes;
};

constexpr ByteRange kTail{0x80, 0xBF};
constexpr std::array<WellFormed, 9> kWellFormed{{
    {1, {{{0x00, 0x7F}}}},
    {2, {{{0xC2, 0xDF}, kTail}}},
    {3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, kTail}}},
    {3, {{{0xE1, 0xEC}, kTail, kTail}}},
    {3, {{{0xED, 0xED}, {0x80, 0x9F}, kTail}}},
    {3, {{{0xEE, 0xEF}, kTail, kTail}}},
    {4, {{{0xF0, 0xF0}, {0x90, 0xBF}, kTail, kTail}}},
    {4, {{{0xF1, 0xF3}, kTail, kTail, kTail}}},
    {4, {{{0xF4, 0xF4}, {0x80, 0x8F}, kTail, kTail}}},
}};

// How many bytes at the start of text match the start of the row.
std::size_t matchingPrefix(const WellFormed& row, const std::string_view text) {
    std::size_t i = 0;
    while (i < row.length && i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < row.bytes[i].low || byte > row.bytes[i].high) {
            break;
        }
        ++i;
    }
    return i;
}

struct Reference {
    std::string cleaned;
    bool valid = true;
};

// Slow and plain: at each position either some row matches completely, or the longest start of
// any row (at least one byte) is the maximal ill-formed subpart and becomes one '?'.
Reference cleanedByTable(std::string_view text) {
    Reference result;
    while (!text.empty()) {
        std::size_t longest = 0;
        bool complete = false;
        for (const WellFormed& row : kWellFormed) {
            const std::size_t matched = matchingPrefix(row, text);
            if (matched == row.length) {
                complete = true;
                longest = matched;
                break;
            }
            longest = std::max(longest, matched);
        }
        if (complete) {
            result.cleaned.append(text.substr(0, longest));
        } else {
            result.cleaned += '?';
            result.valid = false;
        }
        text.remove_prefix(std::max<std::size_t>(longest, 1));
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = parvelin::cleanedUtf8(input);
    const bool valid = parvelin::isValidUtf8(input);

    require(parvelin::isValidUtf8(cleaned), "cleaned text is valid");
    require(parvelin::cleanedUtf8(cleaned) == cleaned, "cleaning is idempotent");
    require(cleaned.size() <= input.size(), "cleaning never grows the text");
    if (valid) {
        require(cleaned == input, "valid text is unchanged");
    }

    const Reference reference = cleanedByTable(input);
    require(valid == reference.valid, "validity agrees with Table 3-7");
    require(cleaned == reference.cleaned, "one '?' per maximal ill-formed subpart");
    return 0;
}
