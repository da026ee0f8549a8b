// SPDX-License-Identifier: GPL-3.0-or-later
#include "writefault.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The C library's own calls, which the linker names so under --wrap.
extern "C" {
// Makes chosen pwrite, ftruncate and fsync calls on one file fail, while calls on other files go
// straight to the C library. Constructing a WriteFaults arms the faults for the file then standing
// at a path; the wrappers compare each descriptor with that file and either set errno and return
// -1 or make the real call. One armed state serves the whole process, under a mutex.
ssize_t __real_pwrite(int fd, const void* data, std::size_t size, off_t offset);
int __real_ftruncate(int fd, off_t length);
int __real_fsync(int fd);
}

namespace writefault {

namespace {

struct Armed {
    dev_t device = 0;
    ino_t inode = 0;
    // Both arrays are indexed by the Call value, so each kind of call has one fault; a later one
    // of the same kind replaces the earlier.
    std::array<std::optional<Fault>, 3> faults;
    std::array<int, 3> failed{};
    std::int64_t written = 0;
};

// The wrapped calls know no test: what is armed is found here. Guarded, since any thread of
// the program may write.
std::mutex guard;
std::optional<Armed> current;

std::size_t indexOf(const Call call) {
    return static_cast<std::size_t>(call);
}

// The caller must hold the guard and have checked that `current` is set. Device and inode are
// compared, so a rename of the file does not disarm it.
bool isTarget(const int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == current->device && st.st_ino == current->inode;
}

// Whether the call fails now: the fault of its kind struck and has calls left to fail.
bool strikes(Fault& fault, int& failed) {
    // With times = 2, the counter goes 0, 1, 2: two calls fail and the third goes through.
    if (fault.times != kEvery && failed >= fault.times) {
        return false;
    }
    ++failed;
    errno = fault.error;
    return true;
}

// For the calls that fail without touching the file.
bool fails(const int fd, const Call call) {
    const std::lock_guard lock(guard);
    if (!current || !isTarget(fd)) {
        return false;
    }
    std::optional<Fault>& fault = current->faults[indexOf(call)];
    return fault && strikes(*fault, current->failed[indexOf(call)]);
}

} // namespace

WriteFaults::WriteFaults(const std::string& path, const std::vector<Fault>& faults) {
    struct stat st {};
    const std::lock_guard lock(guard);
    // With another object already armed, or no file at the path, this one stays unarmed: its
    // counts read 0 and its destructor leaves `current` alone.
    if (current || ::stat(path.c_str(), &st) != 0) {
        return;
    }
    Armed armed;
    armed.device = st.st_dev;
    armed.inode = st.st_ino;
    for (const Fault& fault : faults) {
        armed.faults[indexOf(fault.call)] = fault;
    }
    current = armed;
    armed_ = true;
}

WriteFaults::~WriteFaults() {
    const std::lock_guard lock(guard);
    if (armed_) {
        current.reset();
    }
}

int WriteFaults::failed(const Call call) const {
    const std::lock_guard lock(guard);
    return armed_ ? current->failed[indexOf(call)] : 0;
}

std::int64_t WriteFaults::written() const {
    const std::lock_guard lock(guard);
    return armed_ ? current->written : 0;
}

} // namespace writefault

extern "C" {

ssize_t __wrap_pwrite(const int fd, const void* data, std::size_t size, const off_t offset) {
    using namespace writefault;
    // Released early for other files, but held across the real write to the target, so that the
    // byte count and the decision based on it stay in step.
    std::unique_lock lock(guard);
    if (!current || !isTarget(fd)) {
        lock.unlock();
        return __real_pwrite(fd, data, size, offset);
    }
    Armed& armed = *current;
    if (std::optional<Fault>& fault = armed.faults[indexOf(Call::Write)]) {
        // With after = 10 and 6 bytes written, 4 are left: a write of 8 is cut to 4 and returns
        // short, and the next one finds 0 left and fails.
        const std::int64_t left = fault->after - armed.written;
        if (left <= 0) {
            if (strikes(*fault, armed.failed[indexOf(Call::Write)])) {
                return -1;
            }
        } else if (static_cast<std::int64_t>(size) > left) {
            size = static_cast<std::size_t>(left);
        }
    }
    const ssize_t done = __real_pwrite(fd, data, size, offset);
    // Adds what really reached the file, which may be less than was asked; an error of -1 must not
    // lower the count.
    if (done > 0) {
        armed.written += done;
    }
    return done;
}

int __wrap_ftruncate(const int fd, const off_t length) {
    // Unlike the write wrapper, this has released the guard by the time the real call runs.
    if (writefault::fails(fd, writefault::Call::SetLength)) {
        return -1;
    }
    return __real_ftruncate(fd, length);
}

int __wrap_fsync(const int fd) {
    if (writefault::fails(fd, writefault::Call::Sync)) {
        return -1;
    }
    return __real_fsync(fd);
}

} // extern "C"
