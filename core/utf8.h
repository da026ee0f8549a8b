// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin {

// Replaces each maximal ill-formed subpart (as the Unicode Standard and the W3C encoding
// standard define it) by one '?': "E2 82 41" becomes "?A", "C4 C0" becomes "??".
// Works in place, because the text never grows.
void cleanUtf8(std::string& text);
// The same over size bytes at data; returns the cleaned length.
std::size_t cleanUtf8(char* data, std::size_t size);
std::string cleanedUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);
// Whether no byte is above 0x7F: then each byte is one character.
bool isAscii(std::string_view text);

// How many bytes at the end of text start a sequence that is well formed so far but cut short
// (0 to 3): what follows decides whether they stay or become a '?'.
std::size_t unfinishedTail(std::string_view text);

} // namespace parvelin
