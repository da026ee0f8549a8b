// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin {

enum class Cipher { Encrypt, Decrypt };

// A shift by one over space..tilde; every other byte moves by one and wraps only at 0 and 255.
constexpr unsigned char encryptByte(unsigned char b) {
    return b == 126 ? 32 : static_cast<unsigned char>(b + 1);
}
constexpr unsigned char decryptByte(unsigned char b) {
    return b == 32 ? 126 : static_cast<unsigned char>(b - 1);
}

// Converts size bytes from in to out; in and out may be the same buffer.
void shiftBytes(Cipher cipher, const char* in, char* out, std::size_t size);

// The same for a pane's text, whose line breaks are all CR LF: the breaks are kept, every other
// byte converted, which gives what converting it line by line gives.
void shiftPaneBytes(Cipher cipher, const char* in, char* out, std::size_t size);

std::string shiftLine(Cipher cipher, std::string_view line);
std::string encryptLine(std::string_view line);
std::string decryptLine(std::string_view line);

} // namespace parvelin
