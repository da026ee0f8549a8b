// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The file layer's POSIX calls that others need too (the converter reads and writes through
// these): a descriptor that closes itself, and reads and writes that are retried after a signal
// and go on until all is done.

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace parvelin::posix {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// Never inherited by a child, and never made the controlling terminal.
Fd openFile(const std::string& path, int flags, mode_t mode = 0);

#ifndef _WIN32
// The same for a name in the folder open as folder (AT_FDCWD: the working folder).
Fd openAt(int folder, const std::string& name, int flags, mode_t mode = 0);
#endif

// One read of up to size bytes: what a pipe or terminal has now, 0 at the end, -1 on an error.
ssize_t readSome(int fd, char* data, std::size_t size);

// Up to size bytes at offset: fewer only where the file ends, -1 on an error.
ssize_t readUpTo(int fd, char* data, std::size_t size, off_t offset);

// Exactly size bytes at offset, or false: a file that ends early reads as EIO.
inline bool readExactly(const int fd, char* data, const std::size_t size, const off_t offset) {
    const ssize_t got = readUpTo(fd, data, size, offset);
    if (got < 0) {
        return false;
    }
    if (static_cast<std::size_t>(got) != size) {
        errno = EIO;
        return false;
    }
    return true;
}

// All of the bytes at offset, or false with errno set.
bool writeAt(int fd, std::string_view bytes, off_t offset);

// All of the bytes at the descriptor's position; returns how many went out, fewer on an error
// (errno tells it).
std::size_t writeAll(int fd, std::string_view bytes);
// The pieces one after the other, in as few calls as the system allows; as writeAll, the bytes
// written, fewer only on a failure (errno says which).
std::size_t writeAllOf(int fd, std::span<const std::string_view> pieces);

bool syncFile(int fd);

bool statusOf(int fd, struct stat& status);

// The descriptor's position, or -1.
off_t positionOf(int fd);
bool seekTo(int fd, off_t offset);
// Whether every write goes to the end of the file (opened with O_APPEND, as by a shell's >>).
bool appends(int fd);

} // namespace parvelin::posix
