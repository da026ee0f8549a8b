// SPDX-License-Identifier: GPL-3.0-or-later
#include "output.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace parvelin {

void StdoutOutput::append(std::string_view bytes) {
    while (!bytes.empty() && !failed()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno != EINTR) {
                fail(std::strerror(errno));
            }
            continue;
        }
        written_ = true;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

} // namespace parvelin
