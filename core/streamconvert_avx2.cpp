// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled for AVX2; called only where the processor has it.
#include "asciirun.h"

namespace parvelin {

std::size_t convertAsciiRunAvx2(Cipher cipher, const char* in, std::size_t size, char*& out) {
    return cipher == Cipher::Encrypt ? convertAsciiRunWith<Cipher::Encrypt>(in, size, out)
                                     : convertAsciiRunWith<Cipher::Decrypt>(in, size, out);
}

} // namespace parvelin
