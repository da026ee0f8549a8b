// SPDX-License-Identifier: GPL-3.0-or-later
#include "partconvert.h"

#include "posixio.h"
#include "streamconvert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <vector>

namespace parvelin {

namespace {

constexpr std::size_t kPage = 4096;

// Of a worker's regions, all but one may wait in slots for the parts before them.
constexpr std::size_t kRegionsAWorker = 3;

// Memory for a part, at the same place in a page as the bytes read into it are in the file's:
// the kernel's copy is several times slower where the two differ.
class PartBuffer {
public:
    explicit PartBuffer(std::size_t size)
        : bytes_(static_cast<char*>(::operator new (size + kPage, std::align_val_t{kPage}))) {}

    char* at(off_t offset) const { return bytes_.get() + static_cast<std::size_t>(offset) % kPage; }

private:
    struct Free {
        void operator()(char* bytes) const { ::operator delete (bytes, std::align_val_t{kPage}); }
    };
    std::unique_ptr<char, Free> bytes_;
};

// A part's output, made where it is kept until it is written: the pieces the converter gave,
// in order, in the region.
class Held {
public:
    // Room for a part and one more piece of its last line: a line that goes on longer makes its
    // worker wait until it may write as it goes.
    explicit Held(const std::size_t partSize)
        : capacity_(2 * StreamConverter::roomFor(partSize + 1)),
          region_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

    char* region() const { return region_.get(); }
    bool fits(const StreamConverter& converter, const std::size_t bytes) const {
        return converter.held() + StreamConverter::roomFor(bytes) <= capacity_;
    }
    void add(const std::string_view piece) {
        if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data()) {
            pieces_.back() =
                std::string_view(pieces_.back().data(), pieces_.back().size() + piece.size());
        } else {
            pieces_.push_back(piece);
        }
    }
    const std::vector<std::string_view>& pieces() const { return pieces_; }
    void clear() { pieces_.clear(); }

    bool parked = false; // in a slot, not yet written; guarded by the turn's lock

private:
    std::size_t capacity_;
    std::unique_ptr<char[]> region_;
    std::vector<std::string_view> pieces_;
};

class Parts {
public:
    Parts(int fd, off_t start, Cipher cipher, Output& out, PartPlan plan)
        : fd_(fd), start_(start), cipher_(cipher), out_(out), plan_(plan), end_(start),
          slots_(2 * static_cast<std::size_t>(std::max(plan.workers, 1U))) {}

    PartsResult run();

private:
    void work(std::size_t worker);
    // Converts the text that starts in the part, reading on to its last line's end.
    bool convertPart(std::uint64_t part, const PartBuffer& buffer, StreamConverter& converter,
                     Held& held, bool& writer);
    // Makes room in held for converting bytes more: by writing what it holds, once the parts
    // before are out. False when the work stopped meanwhile.
    bool makeRoom(std::uint64_t part, std::size_t bytes, StreamConverter& converter, Held& held,
                  bool& writer);
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void stop();
    // Waits until part may keep its output in a slot of its own.
    bool awaitRoom(std::uint64_t part);
    // Makes this worker the one that writes, from part on, as soon as all the parts before part
    // are out.
    bool becomeWriter(std::uint64_t part);
    // Hands on the part's output as the file's order allows: written now, or kept in the part's
    // slot for the worker that writes to take. Comes back with a region of own that is free,
    // waiting for one where all are parked; null when the work stopped meanwhile.
    Held* finishPart(std::uint64_t part, Held* held, bool writer,
                     std::span<const std::unique_ptr<Held>> own);
    void give(const Held& held) {
        if (!held.pieces().empty() && !stopped()) {
            out_.appendAll(held.pieces());
            if (out_.failed()) {
                stop();
            }
        }
    }
    void fail(int error);
    // The file ends in this part, or before it.
    void endsIn(std::uint64_t part);
    // The file's last byte was read before offset.
    void endsAt(off_t offset);

    const int fd_;
    const off_t start_;
    const Cipher cipher_;
    Output& out_;
    const PartPlan plan_;

    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> lastPart_{UINT64_MAX};
    std::mutex mutex_;
    int error_ = 0;
    std::exception_ptr exception_;
    off_t end_;

    // A worker that finishes a part before the parts ahead of it leaves the part's output in
    // the part's slot and goes on with another, and the worker that writes takes it from there:
    // nobody waits for a turn unless a part's output outgrows its region, or all of the worker's
    // regions wait in slots. A waiting worker sleeps in the kernel; std::atomic's wait would
    // first spin with sched_yield in GCC 12 and misses wake-ups on Windows.
    struct Slot {
        Held* held = nullptr; // a worker's own, until written
        bool done = false;
    };
    std::mutex turnMutex_;
    std::condition_variable turnChanged_;
    std::uint64_t turn_ = 0; // the first part not yet written
    bool writing_ = false;   // a worker is writing, from the part at turn_
    std::vector<Slot> slots_;
    // Each worker makes its parts' output in regions of its own, which stay in its core's cache:
    // one for the part at hand and one for each it may leave in a slot. They outlive the workers,
    // whose parts another may still be writing.
    std::vector<std::unique_ptr<Held>> regions_;
};

PartsResult Parts::run() {
    const unsigned helpers = std::max(plan_.workers, 1U) - 1;
    // The system's untouched pages until output is made in them.
    regions_.resize(kRegionsAWorker * (helpers + 1));
    for (std::unique_ptr<Held>& region : regions_) {
        region = std::make_unique<Held>(plan_.partSize);
    }
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back([this, i] { work(i + 1); });
        } catch (const std::system_error&) {
            break; // the parts are taken as they come, so fewer threads do the same work
        }
    }
    work(0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (exception_) {
        std::rethrow_exception(exception_);
    }
    return {error_, end_};
}

void Parts::work(const std::size_t worker) {
    try {
        const PartBuffer buffer(plan_.partSize + 1);
        const std::span<const std::unique_ptr<Held>> own(regions_.data() + kRegionsAWorker * worker,
                                                         kRegionsAWorker);
        Held* held = own.front().get();
        std::uint64_t part = 0;
        bool writer = false;
        StreamConverter converter(cipher_,
                                  [&held](std::string_view converted) { held->add(converted); });
        for (;;) {
            part = next_.fetch_add(1, std::memory_order_relaxed);
            if (part > lastPart_.load(std::memory_order_relaxed) || !awaitRoom(part)) {
                return;
            }
            writer = false;
            held->clear();
            converter.holdIn(held->region());
            if (!convertPart(part, buffer, converter, *held, writer)) {
                fail(errno);
                return;
            }
            // A finish takes no more than the room each convert made for it.
            converter.finish();
            if (stopped()) {
                return;
            }
            held = finishPart(part, held, writer, own);
            if (held == nullptr) {
                return;
            }
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            if (!exception_) {
                exception_ = std::current_exception();
            }
        }
        stop();
    }
}

bool Parts::makeRoom(const std::uint64_t part, const std::size_t bytes, StreamConverter& converter,
                     Held& held, bool& writer) {
    if (!writer && held.fits(converter, bytes)) {
        return true;
    }
    if (!writer) {
        writer = becomeWriter(part);
        if (!writer) {
            return false;
        }
    }
    give(held);
    held.clear();
    converter.rewind();
    return !stopped();
}

void Parts::stop() {
    {
        const std::lock_guard lock(turnMutex_);
        stopped_.store(true, std::memory_order_relaxed);
    }
    turnChanged_.notify_all();
}

bool Parts::awaitRoom(const std::uint64_t part) {
    std::unique_lock lock(turnMutex_);
    turnChanged_.wait(lock, [&] { return stopped() || part - turn_ < slots_.size(); });
    return !stopped();
}

bool Parts::becomeWriter(const std::uint64_t part) {
    std::unique_lock lock(turnMutex_);
    turnChanged_.wait(lock, [&] { return stopped() || (turn_ == part && !writing_); });
    if (stopped()) {
        return false;
    }
    writing_ = true;
    return true;
}

Held* Parts::finishPart(const std::uint64_t part, Held* held, bool writer,
                        const std::span<const std::unique_ptr<Held>> own) {
    std::unique_lock lock(turnMutex_);
    if (!writer) {
        if (turn_ != part || writing_) {
            Slot& slot = slots_[part % slots_.size()];
            slot.held = held;
            slot.done = true;
            held->parked = true;
            // The part at turn_ is never parked, and its worker writes the parked ones after
            // it: a free region comes.
            Held* free = nullptr;
            turnChanged_.wait(lock, [&] {
                for (const std::unique_ptr<Held>& region : own) {
                    if (!region->parked) {
                        free = region.get();
                        return true;
                    }
                }
                return stopped();
            });
            return stopped() ? nullptr : free;
        }
        writing_ = true;
        lock.unlock();
        give(*held);
        lock.lock();
    } else {
        lock.unlock();
        give(*held);
        lock.lock();
    }
    // The slots of the parts from turn_ on are left alone by their workers once done, and
    // taken again only by parts that wait until turn_ has passed them.
    for (++turn_; !stopped();) {
        Slot& slot = slots_[turn_ % slots_.size()];
        if (!slot.done) {
            break;
        }
        lock.unlock();
        give(*slot.held);
        lock.lock();
        slot.held->clear();
        slot.held->parked = false;
        slot.held = nullptr;
        slot.done = false;
        ++turn_;
    }
    writing_ = false;
    lock.unlock();
    turnChanged_.notify_all();
    return held;
}

bool Parts::convertPart(const std::uint64_t part, const PartBuffer& buffer,
                        StreamConverter& converter, Held& held, bool& writer) {
    const std::size_t size = plan_.partSize;
    const off_t offset = start_ + static_cast<off_t>(part * size);
    // The byte before the part says whether a line starts with it.
    const std::size_t before = part == 0 ? 0 : 1;
    const off_t from = offset - static_cast<off_t>(before);
    const ssize_t got = posix::readUpTo(fd_, buffer.at(from), size + before, from);
    if (got < 0) {
        return false;
    }
    const std::string_view bytes(buffer.at(from), static_cast<std::size_t>(got));
    const bool whole = bytes.size() == size + before;
    if (!whole) {
        endsIn(part);
        if (got > 0) { // else the file ends before from, where a part before this one reads it
            endsAt(from + got);
        }
    }
    std::size_t begin = 0;
    if (before != 0) {
        // Up to the first line feed the text is the last line of a part before, which reads it.
        const std::size_t lf = bytes.substr(0, size).find('\n');
        if (lf == std::string_view::npos) {
            return true;
        }
        begin = lf + 1;
    }
    converter.convert(bytes.substr(begin));
    if (!whole || bytes.back() == '\n') {
        return true;
    }
    // The part's last line goes on into the parts after it.
    for (off_t at = offset + static_cast<off_t>(size); !stopped();) {
        const ssize_t more = posix::readUpTo(fd_, buffer.at(at), size, at);
        if (more < 0) {
            return false;
        }
        const std::string_view next(buffer.at(at), static_cast<std::size_t>(more));
        const std::size_t lf = next.find('\n');
        const std::string_view line =
            next.substr(0, lf == std::string_view::npos ? next.size() : lf + 1);
        if (!makeRoom(part, line.size(), converter, held, writer)) {
            return true;
        }
        converter.convert(line);
        if (lf != std::string_view::npos) {
            return true;
        }
        if (next.size() < size) {
            endsAt(at + more);
            return true;
        }
        at += more;
    }
    return true;
}

void Parts::fail(const int error) {
    {
        std::lock_guard lock(mutex_);
        if (error_ == 0) {
            error_ = error;
        }
    }
    stop();
}

void Parts::endsIn(const std::uint64_t part) {
    std::uint64_t last = lastPart_.load(std::memory_order_relaxed);
    while (part < last && !lastPart_.compare_exchange_weak(last, part, std::memory_order_relaxed)) {
    }
}

void Parts::endsAt(const off_t offset) {
    std::lock_guard lock(mutex_);
    end_ = std::max(end_, offset);
}

} // namespace

PartsResult convertInParts(int fd, off_t start, Cipher cipher, Output& out, PartPlan plan) {
    return Parts(fd, start, cipher, out, plan).run();
}

} // namespace parvelin
