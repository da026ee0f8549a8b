// SPDX-License-Identifier: GPL-3.0-or-later
#include "safefile.h"
#include "unfinished.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace parvelin {

namespace {

enum SlotState : int { kFree, kFilling, kMarked };

struct Slot {
    std::atomic<int> state{kFree};
    int folder = AT_FDCWD;
    char name[PATH_MAX] = {};
};

// A program has a saver or two at a time; more only mark nothing.
constexpr int kSlots = 8;

// The one table of the program: a signal handler can reach nothing but static storage, and
// may not allocate, so the names wait here in fixed buffers.
Slot unfinished[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

namespace detail {

bool UnfinishedFile::mark(const int folder, const std::string& name) {
    clear();
    if (name.empty() || name.size() >= PATH_MAX) {
        return false;
    }
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = unfinished[i];
        int free = kFree;
        if (slot.state.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) {
            slot.folder = folder;
            std::memcpy(slot.name, name.c_str(), name.size() + 1);
            slot.state.store(kMarked, std::memory_order_release);
            slot_ = i;
            return true;
        }
    }
    return false;
}

void UnfinishedFile::clear() {
    if (slot_ >= 0) {
        unfinished[slot_].state.store(kFree, std::memory_order_release);
        slot_ = -1;
    }
}

HeldSignals::HeldSignals() {
    const sigset_t ending = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
}

HeldSignals::~HeldSignals() {
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

} // namespace detail

void removeUnfinishedSaves() noexcept {
    for (Slot& slot : unfinished) {
        if (slot.state.load(std::memory_order_acquire) == kMarked) {
            ::unlinkat(slot.folder, slot.name, 0);
        }
    }
}

} // namespace parvelin
