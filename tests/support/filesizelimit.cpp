// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesizelimit.h"

#include <csignal>
#include <gtest/gtest.h>

// Ignores SIGXFSZ before lowering the limit and restores the two in reverse order, so the signal's
// old handling never meets the lowered limit.
FileSizeLimit::FileSizeLimit(rlim_t bytes) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Just the soft limit moves; the hard limit stays, which lets the destructor raise it again.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
}
