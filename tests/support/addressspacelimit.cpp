// SPDX-License-Identifier: GPL-3.0-or-later
#include "addressspacelimit.h"

#include <fstream>
#include <string>
#include <string_view>

namespace {

// The process's mapped memory, from the kernel's own record.
rlim_t mappedBytes() {
    constexpr std::string_view kField = "VmSize:";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(kField)) {
            // stoull skips the blanks before the number and stops at the unit, so "VmSize:  2048
            // kB" gives 2048 * 1024 = 2097152 bytes.
            return std::stoull(line.substr(kField.size())) * 1024;
        }
    }
    return 0;
}

} // namespace

AddressSpaceLimit::AddressSpaceLimit(rlim_t headroom) {
    ::getrlimit(RLIMIT_AS, &old_);
    rlimit limit = old_;
    // Only the soft limit changes; the hard one stays as read, so the destructor can raise the
    // soft limit again without privilege.
    limit.rlim_cur = mappedBytes() + headroom;
    ok_ = ::setrlimit(RLIMIT_AS, &limit) == 0;
}

AddressSpaceLimit::~AddressSpaceLimit() {
    ::setrlimit(RLIMIT_AS, &old_);
}
