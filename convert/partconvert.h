// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"
#include "output.h"

#include <cstddef>
#include <sys/types.h>

namespace parvelin {

struct PartPlan {
    // A part and its output stay in the cache of the core that converts it.
    std::size_t partSize = 256 * 1024;
    unsigned workers = 4; // the calling thread among them
};

struct PartsResult {
    int error = 0; // the system's error number of a failed read; then the output is given up
    off_t end = 0; // the offset after the last byte converted
};

// Converts a regular file from offset start to its end, as one StreamConverter fed the whole
// would, on several threads that each read parts of the file themselves. Each part's text is
// cut right after a line feed, where nothing of the text before reaches into what follows, and
// the converted parts go to out in the file's order.
PartsResult convertInParts(int fd, off_t start, Cipher cipher, Output& out, PartPlan plan = {});

} // namespace parvelin
