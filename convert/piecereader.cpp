// SPDX-License-Identifier: GPL-3.0-or-later
#include "piecereader.h"

#include "posixio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <poll.h>
#endif

namespace parvelin {

// The kernel copies from the page cache several times faster into page-aligned memory.
struct alignas(4096) PieceReader::Buffer {
    char bytes[PieceReader::kPieceSize];
};

namespace {

bool isPipe(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Whether a read would return at once: more bytes, or the writer's end.
bool readable(int fd) {
#ifdef _WIN32
    // Windows cannot poll a pipe: a piece takes one read, what the pipe holds by then.
    static_cast<void>(fd);
    return false;
#else
    pollfd wanted{fd, POLLIN, 0};
    return ::poll(&wanted, 1, 0) == 1 && (wanted.revents & (POLLIN | POLLHUP)) != 0;
#endif
}

} // namespace

PieceReader::PieceReader(const int fd)
    : fd_(fd), pipe_(isPipe(fd)), buffer_(std::make_unique<Buffer>()) {
    // A piece of 64 KiB costs as much to pass on as one of a megabyte. A piece takes what the
    // writer has already written; it never waits for more, so that a slow writer's bytes still
    // go out as they come.
    if (pipe_) {
        widenPipe(fd_);
    }
}

void PieceReader::widenPipe(const int fd) {
#ifdef F_SETPIPE_SZ
    if (isPipe(fd)) {
        // Past the system's limit for a user this fails, and the buffer stays as it was.
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kPieceSize));
    }
#else
    static_cast<void>(fd);
#endif
}

PieceReader::~PieceReader() = default;

PieceReader::Piece PieceReader::next() {
    if (ended_) {
        return {};
    }
    std::size_t size = 0;
    while (!ending_ && size < kPieceSize) {
        const ssize_t got = posix::readSome(fd_, buffer_->bytes + size, kPieceSize - size);
        if (got <= 0) {
            ending_ = true;
            endError_ = got < 0 ? errno : 0;
            break;
        }
        size += static_cast<std::size_t>(got);
        if (!pipe_ || !readable(fd_)) {
            break;
        }
    }
    if (size == 0) {
        ended_ = true;
        return {{}, endError_};
    }
    return {{buffer_->bytes, size}, 0};
}

} // namespace parvelin
