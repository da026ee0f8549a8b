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

// The length of text without a sequence that its end cuts short: a lead byte among the last
// three bytes, followed only by continuation bytes, fewer than it wants. Cleaning the text in two
// parts at that length gives what cleaning it whole gives, whatever bytes follow.
std::size_t uncutUtf8Length(std::string_view text);

} // namespace parvelin
