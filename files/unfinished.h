// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a signal that ends the program must not leave behind: the files that savers gather their
// text in, removed by removeUnfinishedSaves() (safefile.h) from the program's signal handler on
// POSIX, or its console control handler on Windows.

#ifndef _WIN32
#include <signal.h>
#endif
#include <string>

namespace parvelin::detail {

// Marks the file a saver gathers in for removal by a fatal signal, until cleared. The name is
// removed only while marked, so a file that became the target is never touched.
class UnfinishedFile {
public:
    UnfinishedFile() = default;
    ~UnfinishedFile() { clear(); }
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

#ifdef _WIN32
    // The file open as handle, with the right to delete it. False where no mark could be taken
    // (too many savers at once).
    bool mark(void* handle);
#else
    // The file name in the folder open as folder (AT_FDCWD: name is a path). False where no
    // mark could be taken (too many savers at once, a name too long to remove).
    bool mark(int folder, const std::string& name);
#endif
    void clear();

private:
    int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread while it lives, so that a step
// that makes a file and marks it, or puts the text in place, is not cut in two by one of them.
// On Windows the console control handler, which runs on a thread of its own, waits for it.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

#ifndef _WIN32
private:
    sigset_t before_{};
#endif
};

} // namespace parvelin::detail
