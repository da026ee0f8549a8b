// SPDX-License-Identifier: GPL-3.0-or-later
#include "posixio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace parvelin::posix {

namespace {

// Pieces a gathering write takes at once; the system allows at least this many (UIO_MAXIOV).
constexpr std::size_t kIovecs = 1024;

} // namespace

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Fd openAt(const int folder, const std::string& name, const int flags, const mode_t mode) {
    int fd = -1;
    do {
        fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// The kernel takes a path of fewer than PATH_MAX bytes; a longer one is opened a stretch of
// folders at a time, which the kernel walks as it would the whole path.
Fd openFile(const std::string& path, const int flags, const mode_t mode) {
    Fd folder;
    std::string_view rest = path;
    while (rest.size() >= PATH_MAX) {
        const std::size_t slash = rest.rfind('/', PATH_MAX - 1);
        if (slash == std::string_view::npos) {
            errno = ENAMETOOLONG;
            return Fd();
        }
        // A leading slash opens the root.
        const std::string head(rest.substr(0, std::max<std::size_t>(slash, 1)));
        Fd next = openAt(folder ? folder.get() : AT_FDCWD, head, O_PATH | O_DIRECTORY, 0);
        if (!next) {
            return Fd();
        }
        folder = std::move(next);
        rest.remove_prefix(slash + 1);
    }
    return openAt(folder ? folder.get() : AT_FDCWD, std::string(rest), flags, mode);
}

ssize_t readSome(const int fd, char* data, const std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t readUpTo(const int fd, char* data, const std::size_t size, const off_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = ::pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return -1;
        }
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    return static_cast<ssize_t>(got);
}

bool writeAt(const int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t done = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (done == 0) { // no progress and no error: give up rather than spin
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
        offset += done;
    }
    return true;
}

std::size_t writeAll(const int fd, const std::string_view bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t done = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (done == 0) { // no progress and no error: give up rather than spin
            errno = EIO;
            break;
        }
        put += static_cast<std::size_t>(done);
    }
    return put;
}

std::size_t writeAllOf(const int fd, std::span<const std::string_view> pieces) {
    std::size_t put = 0;
    std::size_t skip = 0; // of pieces.front(), written by the call before
    std::array<iovec, kIovecs> vectors{};
    while (!pieces.empty()) {
        std::size_t count = 0;
        for (; count < pieces.size() && count < vectors.size(); ++count) {
            const std::string_view piece = pieces[count].substr(count == 0 ? skip : 0);
            // iovec takes a writable pointer but only reads through it.
            vectors[count] = iovec{const_cast<char*>(piece.data()), piece.size()};
        }
        const ssize_t done = ::writev(fd, vectors.data(), static_cast<int>(count));
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        std::size_t left = static_cast<std::size_t>(done);
        put += left;
        if (left == 0 && pieces.front().size() > skip) {
            errno = EIO; // no progress and no error: give up rather than spin
            break;
        }
        while (!pieces.empty() && left >= pieces.front().size() - skip) {
            left -= pieces.front().size() - skip;
            skip = 0;
            pieces = pieces.subspan(1);
        }
        skip += left;
    }
    return put;
}

bool syncFile(const int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool statusOf(const int fd, struct stat& status) {
    return ::fstat(fd, &status) == 0;
}

off_t positionOf(const int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

bool seekTo(const int fd, const off_t offset) {
    return ::lseek(fd, offset, SEEK_SET) == offset;
}

bool appends(const int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

} // namespace parvelin::posix
