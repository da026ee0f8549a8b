// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled for AVX2; called only where the processor has it.
#include "asciirun.h"

namespace parvelin {

void convertAsciiRunsAvx2(Cipher cipher, AsciiLanes& lanes) {
    convertAsciiRunsFor(cipher, lanes);
}

} // namespace parvelin
