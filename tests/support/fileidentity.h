// SPDX-License-Identifier: GPL-3.0-or-later
// Which file stands at a name, read with each system's own calls rather than the layer under
// test: a file written in place keeps its identity, a replaced one takes another's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

// The device and inode, or the volume and file index, and how many names the file has: the C
// runtime's count on Windows is always 1.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t links = 0;
    bool operator==(const Identity&) const = default;
};

inline std::optional<Identity> identity(const std::filesystem::path& path) {
#ifdef _WIN32
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!got) {
        return std::nullopt;
    }
    return Identity{info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) | info.nFileIndexLow,
                    info.nNumberOfLinks};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Identity{st.st_dev, st.st_ino, st.st_nlink};
#endif
}
