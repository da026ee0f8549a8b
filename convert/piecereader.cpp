// SPDX-License-Identifier: GPL-3.0-or-later
#include "piecereader.h"

#include "posixio.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <poll.h>
#endif

namespace parvelin {

namespace {

constexpr std::size_t kSlots = 4;

// The kernel copies from the page cache several times faster into page-aligned memory.
struct alignas(4096) Buffer {
    char bytes[PieceReader::kPieceSize];
};

struct Slot {
    std::unique_ptr<Buffer> buffer = std::make_unique<Buffer>();
    std::size_t size = 0;
    int error = 0;
    bool full = false;
};

} // namespace

struct PieceReader::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<Slot, kSlots> slots;
    bool stop = false;
    bool done = false; // the thread has read its last piece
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

void PieceReader::readAhead(const std::shared_ptr<Shared>& shared, int fd) {
    // A pipe hands over at most what its buffer holds, 64 KiB unless asked for more: a piece
    // of 64 KiB costs as much to pass on as one of a megabyte. Where the system allows, the
    // buffer takes a whole piece, and a piece takes what the writer has already written; it
    // never waits for more, so that a slow writer's bytes still go out as they come.
    const bool pipe = isPipe(fd);
#ifdef F_SETPIPE_SZ
    if (pipe) {
        // Past the system's limit for a user this fails, and the buffer stays as it was.
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PieceReader::kPieceSize));
    }
#endif
    // A read that fails or ends after some bytes: said with the next piece.
    bool ending = false;
    int endError = 0;
    for (std::size_t next = 0;; next = (next + 1) % kSlots) {
        Slot& slot = shared->slots[next];
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return !slot.full || shared->stop; });
            if (shared->stop) {
                return;
            }
        }
        std::size_t size = 0;
        while (!ending && size < PieceReader::kPieceSize) {
            const ssize_t got =
                posix::readSome(fd, slot.buffer->bytes + size, PieceReader::kPieceSize - size);
            if (got <= 0) {
                ending = true;
                endError = got < 0 ? errno : 0;
                break;
            }
            size += static_cast<std::size_t>(got);
            if (!pipe || !readable(fd)) {
                break;
            }
        }
        std::lock_guard lock(shared->mutex);
        slot.size = size;
        slot.error = size == 0 ? endError : 0;
        slot.full = true;
        shared->done = size == 0;
        shared->changed.notify_all();
        if (shared->done) {
            return;
        }
    }
}

PieceReader::PieceReader(int fd) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread(readAhead, shared_, fd);
}

PieceReader::~PieceReader() {
    bool done;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        done = shared_->done;
        shared_->changed.notify_all();
    }
    // A thread still in a read that may never return (a terminal, a pipe whose writer waits)
    // is left to end with the program; it keeps what it uses alive on its own.
    if (done) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

PieceReader::Piece PieceReader::next() {
    if (ended_) {
        return {};
    }
    std::unique_lock lock(shared_->mutex);
    if (holding_) {
        shared_->slots[taken_].full = false;
        taken_ = (taken_ + 1) % kSlots;
        holding_ = false;
        shared_->changed.notify_all();
    }
    Slot& slot = shared_->slots[taken_];
    shared_->changed.wait(lock, [&] { return slot.full; });
    if (slot.size == 0) {
        ended_ = true;
        return {{}, slot.error};
    }
    holding_ = true;
    return {{slot.buffer->bytes, slot.size}, 0};
}

} // namespace parvelin
