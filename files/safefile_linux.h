// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the Linux file layer: finding a file a folder at a time (findplace_linux.cpp), and what
// a save makes and what interrupted saves left (savemade_linux.cpp), for the save itself
// (safefile_linux.cpp).

#include "posixio.h"
#include "safefile_shared.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace parvelin::detail {

using posix::Fd;

// ---- Finding a file, a folder at a time ----

using posix::openAt;

Fd duplicate(int fd);

// Makes a rename or a new name in the folder durable, where the folder lets it.
void syncFolder(int folder);

// A folder held open and the name of a file in it: everything after the walk is done relative
// to the folder, so nothing on the way can be swapped between a check and a use.
struct Place {
    Fd folder;         // opened for a path only: it need not be readable
    std::string shown; // the folder as the caller named it, for messages; empty for "."
    std::string name;  // one part, without a slash
};

// Walks to the folder of path's last part, following symbolic links only as the kernel's
// protected_symlinks rule would; the last part need not exist. Returns 0 or the system's error
// number. With trustedOnly, every folder on the way must be one that only the user and root may
// change, or a sticky one (EPERM otherwise).
int findPlace(std::string_view path, Place& place, bool trustedOnly = false);

// Whether the name in the folder still stands for the same file.
bool stillAtName(int folder, const std::string& name, const struct stat& st);
bool stillAtName(const Place& place, const struct stat& st);
bool stillAtName(int folder, const std::string& name, int fd);

// ---- Locks ----

// A lock of the open file description, tried again until wait has passed (LockHeld then); no
// error also where the file system has no such locks.
FileError lockWhole(int fd, short type, std::chrono::milliseconds wait);

// Whether a saver is still at work on a file it made.
bool heldBySaver(int fd);

// ---- Names of what a save makes ----

// The stem of what a save makes beside the file.
std::string besideStem(const Place& place);

// The stem of what a save makes in the per-user folder; empty when unknown.
std::string stateStem(const Place& place);

// A folder that is the user's alone (its own, writable by no one else), reached only through
// folders that no one else may change; nothing otherwise.
Fd openPrivateFolder(const std::string& path);

// The per-user folder for copies, opened, made on first use where create says so; shown
// receives its path. Nothing where it is not the user's alone.
Fd openStateFolder(bool create, std::string& shown);

// Makes the folder at path and the missing ones on its way, found by the link rule (and with
// trustedOnly, only through folders no one else may change); 0 or the system's error number.
int makeFolders(const std::string& path, mode_t mode, bool trustedOnly);

// $TMPDIR where it is a folder of the user's alone, for a copy that no other folder takes;
// shown receives its path.
Fd openPrivateTemporaryFolder(std::string& shown);

// ---- Files a save makes ----

// A file of the saver's own, removed again unless release() was called. A second descriptor,
// only read from, holds a lock on it for as long as the saver works, so that the writing one can
// be closed before the file is put in place.
class BesideFile {
public:
    BesideFile(Fd folder, std::string shown, std::string name, Fd fd, Fd hold)
        : folder_(std::move(folder)), shown_(std::move(shown)), name_(std::move(name)),
          fd_(std::move(fd)), hold_(std::move(hold)) {}
    ~BesideFile() { remove(); }
    BesideFile(BesideFile&& other) noexcept
        : folder_(std::move(other.folder_)), shown_(std::move(other.shown_)),
          name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)),
          hold_(std::move(other.hold_)) {}
    BesideFile& operator=(BesideFile&& other) noexcept {
        if (this != &other) {
            remove();
            folder_ = std::move(other.folder_);
            shown_ = std::move(other.shown_);
            name_ = std::exchange(other.name_, {});
            fd_ = std::move(other.fd_);
            hold_ = std::move(other.hold_);
        }
        return *this;
    }
    BesideFile(const BesideFile&) = delete;
    BesideFile& operator=(const BesideFile&) = delete;

    int fd() const { return fd_.get(); }
    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    std::string path() const {
        if (shown_.empty()) {
            return name_;
        }
        return shown_.ends_with('/') ? shown_ + name_ : shown_ + '/' + name_;
    }
    // The file is no longer ours to remove: it was renamed into place, or it must stay.
    std::string release() {
        std::string kept = path();
        name_.clear();
        return kept;
    }
    // Closed before it is put in place, so that its closing is not seen under the new name.
    bool close() {
        const int fd = fd_.get();
        static_cast<void>(fd_.release());
        return ::close(fd) == 0;
    }
    void reopen() { fd_ = openAt(folder_.get(), name_, O_RDWR | O_NOFOLLOW); }
    // The same stem and number under another kind.
    bool becomes(Kind kind) {
        std::string renamed = MadeName::as(name_, kind);
        if (::renameat(folder_.get(), name_.c_str(), folder_.get(), renamed.c_str()) != 0) {
            return false;
        }
        name_ = std::move(renamed);
        return true;
    }

private:
    void remove() {
        if (!name_.empty()) {
            ::unlinkat(folder_.get(), name_.c_str(), 0);
            name_.clear();
        }
    }

    Fd folder_;
    std::string shown_;
    std::string name_;
    Fd fd_;
    Fd hold_;
};

// A new file in folder, locked, or nothing (errno set) when the folder takes none.
std::optional<BesideFile> createIn(int folder, const std::string& shown, std::string_view stem,
                                   Kind kind, mode_t mode);

std::optional<BesideFile> createBeside(const Place& place, Kind kind, mode_t mode);

// $TMPDIR, else /tmp.
std::string temporaryFolder();

// A file without a name in folder: nothing of it stays when the program ends, however it ends.
std::optional<BesideFile> createNameless(const std::string& folder, std::string_view stem);

// ---- What interrupted saves left ----

// The copies of old texts that earlier saves of one file kept, beside it and in the per-user
// folder; only the user's own files count, and none that a saver still works on.
class EarlierCopies {
public:
    // A save also removes what savers that are gone left half written.
    void find(const Place& place, bool removeLeftovers);

    // The newest copy for the user to be told of (with unnamedOnly, only one never named
    // before), marked as named from now on; the caller must tell the user of it.
    std::string name(bool unnamedOnly);

    // After a successful save: the copies that were named before it are of no more use.
    void removeNamed() const;

private:
    struct Entry {
        Fd folder;
        std::string shown;
        std::string name;
        Kind kind;
        std::int64_t changed; // in nanoseconds

        std::string path() const {
            return shown.ends_with('/') || shown.empty() ? shown + name : shown + '/' + name;
        }
    };

    static void removeLeftover(int folder, const std::string& name);
    void collect(int folder, const std::string& shown, const std::string& stem,
                 bool removeLeftovers);

    std::vector<Entry> entries_;
};

} // namespace parvelin::detail
