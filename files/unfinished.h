// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a signal that ends the program must not leave behind: the files that savers gather their
// text in, removed by removeUnfinishedSaves() (safefile.h) from the program's signal handler.
// POSIX only.

#include <signal.h>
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

    // The file name in the folder open as folder (AT_FDCWD: name is a path). False where no
    // mark could be taken (too many savers at once, a name too long to remove).
    bool mark(int folder, const std::string& name);
    void clear();

private:
    int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread while it lives, so that a step
// that makes a file and marks it, or puts the text in place, is not cut in two by one of them.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t before_{};
};

} // namespace parvelin::detail
