// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the Linux file layer: finding a file a folder at a time (findplace_linux.cpp), and what
// a save makes and what interrupted saves left (savemade_linux.cpp), for the calls the save
// engine makes (filesystem_linux.cpp).

#include "filesystem.h"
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

// The stem of what a save makes in the per-user folder for the name in folder; empty when
// unknown.
std::string stateStem(int folder, const std::string& name);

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

inline int fdOf(const File& file) {
    return static_cast<int>(file.get());
}

inline File fileOf(Fd fd) {
    return File(fd.release());
}

// A new file in folder, locked, or nothing (errno set) when the folder takes none.
std::optional<MadeFile> createIn(int folder, const std::string& shown, std::string_view stem,
                                 Kind kind, mode_t mode);

// $TMPDIR, else /tmp.
std::string temporaryFolder();

// A file without a name in folder: nothing of it stays when the program ends, however it ends.
std::optional<MadeFile> createNameless(const std::string& folder, std::string_view stem);

// Opens a made file again for reading and writing, after it was closed to be put in place.
void reopen(MadeFile& made);

} // namespace parvelin::detail
