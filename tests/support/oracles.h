// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the program must give, spelled the slow and obvious way, for the tests and the fuzz
// targets alike. Qt-free.

#include "cipher.h"
#include "panetext.h"
#include "utf8.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The lines of a pane's text. Only CR LF separates lines: a lone CR, a lone LF and a NUL are
// bytes of their line, and the empty remainder after a final CR LF is not a line.
inline std::vector<std::string_view> paneLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(parvelin::kLineBreak, start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + parvelin::kLineBreak.size();
    }
    return lines;
}

// A pane's conversion done as the window's rule says: the target cleared, then each line of
// source passed through convertLine, cleaned as a pane cleans what it receives, and followed by
// CR LF. TParvelinf1::ConvertPane and parvelin::convertPane must give the same.
template <class LineRule>
std::string convertLineByLine(std::string_view source, const LineRule& convertLine) {
    std::string target;
    for (const std::string_view line : paneLines(source)) {
        target += parvelin::cleanedUtf8(convertLine(line));
        target += "\r\n";
    }
    return target;
}

// The same with each line shifted byte by byte, apart from the vectorised loop.
inline std::string convertLineByLine(std::string_view source, parvelin::Cipher cipher) {
    return convertLineByLine(source, [cipher](std::string_view line) {
        std::string converted(line);
        for (char& c : converted) {
            c = static_cast<char>(parvelin::shiftByte(cipher, static_cast<unsigned char>(c)));
        }
        return converted;
    });
}

// Every CR starts a CR LF and every LF ends one.
inline bool onlyCrLfBreaks(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return false;
        }
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return false;
        }
    }
    return true;
}

// What the window saves: the file loaded into one pane, converted into the other and saved.
inline std::string windowResult(std::string_view file, parvelin::Cipher cipher) {
    return parvelin::convertPane(parvelin::paneTextFromFile(file), cipher);
}
