// SPDX-License-Identifier: GPL-3.0-or-later
#include "output.h"

#include "posixio.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <unistd.h>

namespace parvelin {

// Writes straight to the descriptor with nothing held back, so bytes put before a failure stay out
// and discard() then returns false.
void StdoutOutput::append(std::string_view bytes) {
    if (bytes.empty() || failed()) {
        return;
    }
    const std::size_t put = posix::writeAll(fd_, bytes);
    if (put > 0) {
        written_ = true;
    }
    if (put < bytes.size()) {
        fail(std::strerror(errno));
    }
}

void StdoutOutput::appendAll(const std::span<const std::string_view> pieces) {
    if (failed()) {
        return;
    }
    // Pieces of 3 and 5 bytes make 8; a put of 6 falls short and fails, with written_ already set.
    std::size_t size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    const std::size_t put = posix::writeAllOf(fd_, pieces);
    if (put > 0) {
        written_ = true;
    }
    if (put < size) {
        fail(std::strerror(errno));
    }
}

} // namespace parvelin
