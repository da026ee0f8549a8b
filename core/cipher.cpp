// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"

namespace parvelin {

namespace {

// A plain loop over unsigned bytes with the cipher fixed, so that the compiler vectorises it.
template <Cipher cipher>
void shiftAll(const unsigned char* in, unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = shiftByte(cipher, in[i]);
    }
}

// In a pane's text a CR or an LF is always half of a line break.
constexpr bool isBreakByte(unsigned char b) {
    return b == '\r' || b == '\n';
}

// Fixed like shiftAll, so that this loop is vectorised too.
template <Cipher cipher>
void shiftAllButBreaks(const unsigned char* in, unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = isBreakByte(in[i]) ? in[i] : shiftByte(cipher, in[i]);
    }
}

} // namespace

void shiftPaneBytes(Cipher cipher, const char* in, char* out, std::size_t size) {
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    if (cipher == Cipher::Encrypt) {
        shiftAllButBreaks<Cipher::Encrypt>(from, to, size);
    } else {
        shiftAllButBreaks<Cipher::Decrypt>(from, to, size);
    }
}

void shiftBytes(Cipher cipher, const char* in, char* out, std::size_t size) {
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    if (cipher == Cipher::Encrypt) {
        shiftAll<Cipher::Encrypt>(from, to, size);
    } else {
        shiftAll<Cipher::Decrypt>(from, to, size);
    }
}

std::string shiftLine(Cipher cipher, std::string_view line) {
    std::string result(line.size(), '\0');
    shiftBytes(cipher, line.data(), result.data(), line.size());
    return result;
}

} // namespace parvelin
