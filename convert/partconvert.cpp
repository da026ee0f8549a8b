// SPDX-License-Identifier: GPL-3.0-or-later
#include "partconvert.h"

#include "posixio.h"
#include "streamconvert.h"

#include <algorithm>
#include <atomic>
#ifdef _WIN32
#include <condition_variable>
#endif
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <vector>

namespace parvelin {

namespace {

// A worker keeps at most this much output while it waits for the parts before its own.
constexpr std::size_t kHeldAtMost = 1024 * 1024;
// Set in the turn once the work is given up.
constexpr std::uint64_t kStopped = std::uint64_t{1} << 63;

constexpr std::size_t kPage = 4096;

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

class Parts {
public:
    Parts(int fd, off_t start, Cipher cipher, Output& out, PartPlan plan)
        : fd_(fd), start_(start), cipher_(cipher), out_(out), plan_(plan), end_(start) {}

    PartsResult run();

private:
    void work();
    // Converts the text that starts in the part, reading on to its last line's end.
    bool convertPart(std::uint64_t part, const PartBuffer& buffer, StreamConverter& converter);
    bool awaitTurn(std::uint64_t part);
    void passTurn() {
        turn_.fetch_add(1, std::memory_order_release);
        turnChanged();
    }
    bool stopped() const { return (turn_.load(std::memory_order_relaxed) & kStopped) != 0; }
    void stop() {
        turn_.fetch_or(kStopped, std::memory_order_relaxed);
        turnChanged();
    }
#ifdef _WIN32
    // GCC 12's std::atomic wait has no futex to use on Windows and misses wake-ups there (four
    // threads passing a turn hang at once under wine): a condition variable does the waiting.
    void turnChanged() {
        { const std::lock_guard lock(turnMutex_); }
        turnCondition_.notify_all();
    }
    void waitForTurnAfter(const std::uint64_t turn) {
        std::unique_lock lock(turnMutex_);
        turnCondition_.wait(lock, [&] { return turn_.load(std::memory_order_acquire) != turn; });
    }
    std::mutex turnMutex_;
    std::condition_variable turnCondition_;
#else
    void turnChanged() {
        turn_.notify_all();
    }
    void waitForTurnAfter(const std::uint64_t turn) {
        turn_.wait(turn, std::memory_order_acquire);
    }
#endif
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
    std::atomic<std::uint64_t> turn_{0}; // the part whose output goes out now
    std::atomic<std::uint64_t> lastPart_{UINT64_MAX};
    std::mutex mutex_;
    int error_ = 0;
    std::exception_ptr exception_;
    off_t end_;
};

PartsResult Parts::run() {
    const unsigned helpers = std::max(plan_.workers, 1U) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // the parts are taken as they come, so fewer threads do the same work
        }
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (exception_) {
        std::rethrow_exception(exception_);
    }
    return {error_, end_};
}

void Parts::work() {
    try {
        const PartBuffer buffer(plan_.partSize + 1);
        std::string held;
        held.reserve(kHeldAtMost); // never more
        std::uint64_t part = 0;
        bool writing = false;
        // Only the worker whose turn it is writes; after a failure nobody does.
        const auto give = [this](std::string_view bytes) {
            if (!bytes.empty() && !stopped()) {
                out_.append(bytes);
                if (out_.failed()) {
                    stop();
                }
            }
        };
        StreamConverter converter(cipher_, [&](std::string_view converted) {
            if (!writing && (turn_.load(std::memory_order_acquire) == part ||
                             held.size() + converted.size() > kHeldAtMost)) {
                writing = awaitTurn(part);
                give(held);
                held.clear();
            }
            if (writing) {
                give(converted);
            } else if (!stopped()) {
                held.append(converted);
            }
        });
        for (;;) {
            part = next_.fetch_add(1, std::memory_order_relaxed);
            if (part > lastPart_.load(std::memory_order_relaxed) || stopped()) {
                return;
            }
            writing = false;
            if (!convertPart(part, buffer, converter)) {
                fail(errno);
                return;
            }
            converter.finish();
            if (!writing && !awaitTurn(part)) {
                return;
            }
            give(held);
            held.clear();
            if (stopped()) {
                return;
            }
            passTurn();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (!exception_) {
            exception_ = std::current_exception();
        }
        stop();
    }
}

bool Parts::convertPart(const std::uint64_t part, const PartBuffer& buffer,
                        StreamConverter& converter) {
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
        converter.convert(next.substr(0, lf == std::string_view::npos ? next.size() : lf + 1));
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

bool Parts::awaitTurn(const std::uint64_t part) {
    for (;;) {
        const std::uint64_t turn = turn_.load(std::memory_order_acquire);
        if ((turn & kStopped) != 0) {
            return false;
        }
        if (turn == part) {
            return true;
        }
        waitForTurnAfter(turn);
    }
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
