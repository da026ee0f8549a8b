// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Failures of the writes to one file, as a failing disk gives them, made inside this process: a
// program built with parvelin_add_write_faults (tests/CMakeLists.txt) is linked with
// -Wl,--wrap for pwrite, ftruncate and fsync, so that the file layer's calls (a static library
// linked into the program) come here first. Calls on any other file, and every call while no
// WriteFaults lives, go to the C library unchanged.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace writefault {

enum class Call { Write, SetLength, Sync };

// Fails every call of its kind once it struck, not only the first ones.
inline constexpr int kEvery = -1;

// One kind of call on the file that fails.
struct Fault {
    Call call = Call::Write;
    // Write: the bytes that reach the file first; the write that crosses this mark is cut
    // short there, as a disk that fails part way through does, and the next one fails.
    std::int64_t after = 0;
    // Calls that fail one after another once it struck; the later ones succeed again.
    int times = 1;
    int error = EIO;
};

// The faults hold for the file that stands at path now, found by its device and inode, until
// this is destroyed. One at a time.
class WriteFaults {
public:
    WriteFaults(const std::string& path, const std::vector<Fault>& faults);
    ~WriteFaults();
    WriteFaults(const WriteFaults&) = delete;
    WriteFaults& operator=(const WriteFaults&) = delete;

    // Whether the file was found and no other WriteFaults was armed.
    bool armed() const { return armed_; }
    // The calls of the kind that were failed.
    int failed(Call call) const;
    // The bytes that reached the file through pwrite meanwhile.
    std::int64_t written() const;

private:
    bool armed_ = false;
};

} // namespace writefault
