// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"

namespace parvelin {

namespace {

// Kept as plain loops over unsigned bytes so that the compiler vectorises them.
void encryptBytes(const unsigned char* in, unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = encryptByte(in[i]);
    }
}

void decryptBytes(const unsigned char* in, unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = decryptByte(in[i]);
    }
}

// In a pane's text a CR or an LF is always half of a line break.
constexpr bool isBreakByte(unsigned char b) {
    return b == '\r' || b == '\n';
}

void encryptPaneBytes(const unsigned char* in, unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = isBreakByte(in[i]) ? in[i] : encryptByte(in[i]);
    }
}

void decryptPaneBytes(const unsigned char* in, unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = isBreakByte(in[i]) ? in[i] : decryptByte(in[i]);
    }
}

} // namespace

void shiftPaneBytes(Cipher cipher, const char* in, char* out, std::size_t size) {
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    if (cipher == Cipher::Encrypt) {
        encryptPaneBytes(from, to, size);
    } else {
        decryptPaneBytes(from, to, size);
    }
}

void shiftBytes(Cipher cipher, const char* in, char* out, std::size_t size) {
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    if (cipher == Cipher::Encrypt) {
        encryptBytes(from, to, size);
    } else {
        decryptBytes(from, to, size);
    }
}

std::string shiftLine(Cipher cipher, std::string_view line) {
    std::string result(line.size(), '\0');
    shiftBytes(cipher, line.data(), result.data(), line.size());
    return result;
}

std::string encryptLine(std::string_view line) {
    return shiftLine(Cipher::Encrypt, line);
}

std::string decryptLine(std::string_view line) {
    return shiftLine(Cipher::Decrypt, line);
}

} // namespace parvelin
