// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's hold on its process on Windows.
#include "posixio.h"
#include "process.h"
#include "safefile.h"

#include <cstdint>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace parvelin {

std::optional<StandardStreams> openStandardStreams() {
    StandardStreams streams;
    for (int fd = 0; fd < 3; ++fd) {
        if (::_get_osfhandle(fd) >= 0) {
            continue;
        }
        streams.wereClosed[static_cast<std::size_t>(fd)] = true;
        const int null = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null < 0) {
            return std::nullopt;
        }
        if (null != fd) {
            const bool moved = ::_dup2(null, fd) == 0;
            ::_close(null);
            if (!moved) {
                return std::nullopt;
            }
        }
    }
    return streams;
}

namespace {

// Ctrl+C, Ctrl+Break and closing the console end the converter as they would have; what it
// gathered beside OUT goes first.
BOOL WINAPI endOnControl(const DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        removeUnfinishedSaves();
    }
    // The next handler, the system's own, ends the process.
    return FALSE;
}

} // namespace

void removeUnfinishedOutputOnSignals() {
    // A Ctrl+C that was ignored when it started stays ignored: the system calls no handler then.
    ::SetConsoleCtrlHandler(endOnControl, TRUE);
}

std::optional<int> descriptorNamed(const std::string_view name) {
    if (name == "-") {
        return 1;
    }
    return std::nullopt;
}

bool wouldReadItsOwnOutput(const int in, const int out) {
    // The runtime's fstat gives no file number on Windows: the handles tell the file apart.
    const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(in));
    const auto output = reinterpret_cast<HANDLE>(::_get_osfhandle(out));
    BY_HANDLE_FILE_INFORMATION read{};
    BY_HANDLE_FILE_INFORMATION written{};
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE ||
        ::GetFileType(output) != FILE_TYPE_DISK || !::GetFileInformationByHandle(input, &read) ||
        !::GetFileInformationByHandle(output, &written) ||
        read.dwVolumeSerialNumber != written.dwVolumeSerialNumber ||
        read.nFileIndexHigh != written.nFileIndexHigh ||
        read.nFileIndexLow != written.nFileIndexLow) {
        return false;
    }
    const off_t reading = posix::positionOf(in);
    const auto size = static_cast<off_t>((static_cast<std::uint64_t>(read.nFileSizeHigh) << 32U) |
                                         read.nFileSizeLow);
    if (reading < 0 || reading >= size) {
        return false; // nothing is left to read
    }
    return posix::appends(out) || posix::positionOf(out) >= reading;
}

} // namespace parvelin
