// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin::bench {

inline constexpr std::size_t kMiB = std::size_t{1024} * 1024;
// Every line of the texts below takes this many bytes, its line break included.
inline constexpr std::size_t kLineBytes = 64;

// size bytes of printable ASCII (space to tilde, both included, so that the cipher's wrap is
// taken) in lines of kLineBytes that end in lineBreak. Each line starts one character further
// on than the one before, so that no two neighbouring lines are alike.
inline std::string asciiLines(std::size_t size, std::string_view lineBreak) {
    std::string text(size, '\0');
    const std::size_t printable = kLineBytes - lineBreak.size();
    std::size_t pos = 0;
    for (std::size_t line = 0; pos < size; ++line) {
        for (std::size_t i = 0; i < printable && pos < size; ++i) {
            text[pos++] = static_cast<char>(' ' + (line + i) % 95);
        }
        for (std::size_t i = 0; i < lineBreak.size() && pos < size; ++i) {
            text[pos++] = lineBreak[i];
        }
    }
    return text;
}

// CR LF lines as asciiLines makes them, where every 8th line holds "é€😀" (two, three and four
// bytes long) and every 16th line, among those between, a lone continuation byte 0x80 and a
// three-byte sequence cut short after E2 82.
inline std::string mixedUtf8Lines(std::size_t size) {
    std::string text = asciiLines(size, "\r\n");
    constexpr std::string_view kWellFormed = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    constexpr std::string_view kLoneContinuation = "\x80";
    constexpr std::string_view kCutShort = "\xE2\x82";
    // Overwritten in place, so that every line keeps its length.
    const auto put = [&text](std::size_t at, std::string_view bytes) {
        std::copy(bytes.begin(), bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
    };
    for (std::size_t line = 0; (line + 1) * kLineBytes <= size; ++line) {
        const std::size_t start = line * kLineBytes;
        if (line % 8 == 0) {
            put(start + 10, kWellFormed);
        } else if (line % 16 == 4) {
            put(start + 10, kLoneContinuation);
            put(start + 30, kCutShort);
        }
    }
    return text;
}

} // namespace parvelin::bench
