// SPDX-License-Identifier: GPL-3.0-or-later
#include "piecereader.h"

#include "posixio.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/types.h>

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

void PieceReader::readAhead(const std::shared_ptr<Shared>& shared, int fd) {
    for (std::size_t next = 0;; next = (next + 1) % kSlots) {
        Slot& slot = shared->slots[next];
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return !slot.full || shared->stop; });
            if (shared->stop) {
                return;
            }
        }
        const ssize_t got = posix::readSome(fd, slot.buffer->bytes, PieceReader::kPieceSize);
        const int error = got < 0 ? errno : 0;
        std::lock_guard lock(shared->mutex);
        slot.size = got > 0 ? static_cast<std::size_t>(got) : 0;
        slot.error = error;
        slot.full = true;
        shared->done = got <= 0;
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
