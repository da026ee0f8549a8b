// SPDX-License-Identifier: GPL-3.0-or-later
// The calls of posixio.h on Windows. The descriptors are the C runtime's, but every read and
// write goes to the file's own handle: no text-mode translation, and a read at an offset names
// its offset in an OVERLAPPED, so that parts read on threads never share a position. Unlike
// pread, such a read also moves the handle's position.
#include "posixio.h"
#include "widepath_win32.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <io.h>
#include <limits>
#include <span>
#include <string_view>
#include <windows.h>

namespace parvelin::posix {

using detail::widePath;

namespace {

// One call moves at most this much; DWORD counts cannot say more.
constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;

void setErrno(const DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        errno = EINVAL;
        break;
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
        errno = EPIPE;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    default:
        errno = EIO;
        break;
    }
}

HANDLE handleOf(const int fd) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
    }
    return handle;
}

OVERLAPPED at(const std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFU);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32U);
    return position;
}

DWORD chunk(const std::size_t size) {
    return static_cast<DWORD>(std::min(size, kMostAtOnce));
}

} // namespace

void Fd::reset() {
    if (fd_ >= 0) {
        ::_close(fd_);
        fd_ = -1;
    }
}

Fd openFile(const std::string& path, const int flags, const mode_t /*mode*/) {
    // Names are UTF-8, as everywhere in the file layer; the runtime's own open would take them in
    // the ANSI code page.
    const std::wstring wide = widePath(path);
    if (wide.empty()) {
        errno = path.empty() ? ENOENT : EINVAL;
        return Fd();
    }
    const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
    const DWORD desired = access == O_RDONLY   ? GENERIC_READ
                          : access == O_WRONLY ? GENERIC_WRITE
                                               : GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) != 0) {
        disposition = (flags & O_EXCL) != 0    ? CREATE_NEW
                      : (flags & O_TRUNC) != 0 ? CREATE_ALWAYS
                                               : OPEN_ALWAYS;
    } else if ((flags & O_TRUNC) != 0) {
        disposition = TRUNCATE_EXISTING;
    }
    // Others may go on reading, writing, renaming and deleting, as on POSIX; no child inherits it.
    const HANDLE handle =
        ::CreateFileW(wide.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setErrno(::GetLastError());
        return Fd();
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return Fd(fd);
}

ssize_t readSome(const int fd, char* data, const std::size_t size) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD got = 0;
    if (!::ReadFile(handle, data, chunk(size), &got, nullptr)) {
        const DWORD error = ::GetLastError();
        // A pipe whose writer has gone, or a console at its end, is the end of the input.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return 0;
        }
        setErrno(error);
        return -1;
    }
    return static_cast<ssize_t>(got);
}

ssize_t readUpTo(const int fd, char* data, const std::size_t size, const off_t offset) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    std::size_t got = 0;
    while (got < size) {
        OVERLAPPED position =
            at(static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(got));
        DWORD read = 0;
        if (!::ReadFile(handle, data + got, chunk(size - got), &read, &position)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            setErrno(error);
            return -1;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    return static_cast<ssize_t>(got);
}

bool writeAt(const int fd, std::string_view bytes, off_t offset) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (!bytes.empty()) {
        OVERLAPPED position = at(offset);
        DWORD done = 0;
        if (!::WriteFile(handle, bytes.data(), chunk(bytes.size()), &done, &position)) {
            setErrno(::GetLastError());
            return false;
        }
        if (done == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(done);
        offset += static_cast<off_t>(done);
    }
    return true;
}

std::size_t writeAll(const int fd, const std::string_view bytes) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    std::size_t put = 0;
    while (put < bytes.size()) {
        DWORD done = 0;
        if (!::WriteFile(handle, bytes.data() + put, chunk(bytes.size() - put), &done, nullptr)) {
            setErrno(::GetLastError());
            break;
        }
        if (done == 0) {
            errno = EIO;
            break;
        }
        put += done;
    }
    return put;
}

std::size_t writeAllOf(const int fd, const std::span<const std::string_view> pieces) {
    // Windows has no gathering write for a descriptor that may be a pipe or a console.
    std::size_t put = 0;
    for (const std::string_view piece : pieces) {
        const std::size_t done = writeAll(fd, piece);
        put += done;
        if (done < piece.size()) {
            break;
        }
    }
    return put;
}

bool syncFile(const int fd) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!::FlushFileBuffers(handle)) {
        setErrno(::GetLastError());
        return false;
    }
    return true;
}

bool statusOf(const int fd, struct stat& status) {
    return ::fstat(fd, &status) == 0;
}

off_t positionOf(const int fd) {
    const HANDLE handle = handleOf(fd);
    LARGE_INTEGER position{};
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
        !::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        return -1;
    }
    return static_cast<off_t>(position.QuadPart);
}

bool seekTo(const int fd, const off_t offset) {
    const HANDLE handle = handleOf(fd);
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return handle != INVALID_HANDLE_VALUE && ::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN);
}

bool appends(const int /*fd*/) {
    // A shell's >> on Windows opens the file and moves to its end; a handle keeps no
    // append-only mark that the runtime shows.
    return false;
}

} // namespace parvelin::posix

namespace parvelin::detail {

std::wstring widePath(const std::string& path) {
    if (path.empty() || path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return {};
    }
    const int size = static_cast<int>(path.size());
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, wide.data(), length);
    return wide;
}

std::string narrowPath(const std::wstring& path) {
    if (path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return {};
    }
    const int size = static_cast<int>(path.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

} // namespace parvelin::detail
