// SPDX-License-Identifier: GPL-3.0-or-later
// What a console control event that ends the converter must not leave behind, on Windows.
#include "safefile.h"
#include "unfinished.h"

#include <atomic>
#include <windows.h>

namespace parvelin {

namespace {

// A program has a saver or two at a time; more only mark nothing.
constexpr int kSlots = 8;

// The one table of the program, as on POSIX: the control handler runs on a thread of its own
// at any moment, and finds the savers' files here.
std::atomic<HANDLE> unfinished[kSlots];

// Taken shared while a saver puts its text in place, and for good by the handler, which so
// waits until the target holds the whole old or the whole new text.
SRWLOCK putting = SRWLOCK_INIT;

static_assert(std::atomic<HANDLE>::is_always_lock_free, "read from the control handler");

} // namespace

namespace detail {

bool UnfinishedFile::mark(void* const handle) {
    clear();
    for (int i = 0; i < kSlots; ++i) {
        HANDLE free = nullptr;
        if (unfinished[i].compare_exchange_strong(free, handle)) {
            slot_ = i;
            return true;
        }
    }
    return false;
}

void UnfinishedFile::clear() {
    if (slot_ >= 0) {
        unfinished[slot_].store(nullptr);
        slot_ = -1;
    }
}

HeldSignals::HeldSignals() {
    ::AcquireSRWLockShared(&putting);
}

HeldSignals::~HeldSignals() {
    ::ReleaseSRWLockShared(&putting);
}

} // namespace detail

void removeUnfinishedSaves() noexcept {
    // Kept: the program ends, and no saver may start putting a text in place meanwhile.
    ::AcquireSRWLockExclusive(&putting);
    for (std::atomic<HANDLE>& slot : unfinished) {
        if (const HANDLE file = slot.exchange(nullptr)) {
            // Gone once the process has closed its handles, as it does when it ends.
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
        }
    }
}

} // namespace parvelin
