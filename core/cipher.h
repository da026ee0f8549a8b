// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin {

enum class Cipher { Encrypt, Decrypt };

// The shift: by one over space..tilde; every other byte moves by one and wraps only at 0 and 255.
constexpr unsigned char shiftByte(Cipher cipher, unsigned char b) {
    if (cipher == Cipher::Encrypt) {
        return b == 126 ? 32 : static_cast<unsigned char>(b + 1);
    }
    return b == 32 ? 126 : static_cast<unsigned char>(b - 1);
}

// shiftByte over size bytes from in to out, vectorised; in and out may be the same buffer.
void shiftBytes(Cipher cipher, const char* in, char* out, std::size_t size);

// The same for a pane's text, whose line breaks are all CR LF: the breaks are kept, every other
// byte converted, which gives what converting it line by line gives.
void shiftPaneBytes(Cipher cipher, const char* in, char* out, std::size_t size);

// shiftByte over every byte of a line.
std::string shiftLine(Cipher cipher, std::string_view line);

} // namespace parvelin
