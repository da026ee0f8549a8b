// SPDX-License-Identifier: GPL-3.0-or-later
// What a save makes, and what interrupted saves left, on Linux: the names drawn from the file
// saved, the per-user folder, the files made beside the target or nameless, and the copies found
// again.
#include "filesystem.h"
#include "posixio.h"
#include "program.h"
#include "safefile_linux.h"
#include "safefile_shared.h"
#include "unfinished.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace parvelin::detail {

using posix::openFile;

// ---- Locks ----

// Locks of the open file description: they keep other processes and this one's other
// descriptors off alike, and go with the last descriptor, even when a saver is killed. Never
// waited for without a bound: another program may hold a lock on a file it may only read for as
// long as it likes, and a save must not hang the window meanwhile.
FileError lockWhole(int fd, short type, std::chrono::milliseconds wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return tryFor(wait, [fd, &lock]() -> std::optional<FileError> {
        while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EACCES) {
                return std::nullopt;
            }
            // A file system without such locks is still saved to, as it always was.
            return errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP
                       ? FileError{}
                       : FileError::system(errno);
        }
        return FileError{};
    });
}

// Whether a saver is still at work on a file it made: it holds the file locked until it ends.
bool heldBySaver(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// ---- Names of what a save makes ----

// Beside the file its name tells it from its neighbours.
std::string besideStem(const Target& target) {
    return MadeName::stemOf(target.name);
}

// In the per-user folder, its folder's device and inode tell it too; empty when unknown.
std::string stateStem(const int folder, const std::string& name) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) {
        return {};
    }
    const std::string identity =
        std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + '/' + name;
    return MadeName::stemOf(identity);
}

Fd openPrivateFolder(const std::string& path) {
    Place place;
    if (findPlace(path, place, true) != 0) {
        return Fd();
    }
    Fd folder = openAt(place.folder.get(), place.name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Fd();
    }
    return folder;
}

// Where a copy goes when the file's folder takes no new file: $XDG_STATE_HOME/Parvelin, by
// default ~/.local/state/Parvelin; made on first use, for its user only. Only a folder of the
// user's alone: one another user may change (HOME left pointing at theirs after su, say) could
// lose the copy or send it where they chose.
Fd openStateFolder(bool create, std::string& shown) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') {
        shown = std::string(state) + '/' + std::string(kProgramName);
    } else if (home != nullptr && home[0] == '/') {
        shown = std::string(home) + "/.local/state/" + std::string(kProgramName);
    } else {
        return Fd();
    }
    Fd folder = openPrivateFolder(shown);
    if (folder || !create) {
        return folder;
    }
    if (makeFolders(shown, S_IRWXU, true) != 0) {
        return Fd();
    }
    return openPrivateFolder(shown);
}

// Each missing part is made in the folder the walk reached, never through a name that could be
// swapped meanwhile.
int makeFolders(const std::string& path, const mode_t mode, const bool trustedOnly) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        Place place;
        if (const int error = findPlace(path.substr(0, slash), place, trustedOnly); error != 0) {
            return error;
        }
        if (::mkdirat(place.folder.get(), place.name.c_str(), mode) != 0 && errno != EEXIST) {
            return errno;
        }
        if (slash == std::string::npos) {
            // Something that was there already must be a folder, or a link to one.
            const Fd made = openAt(place.folder.get(), place.name, O_PATH | O_DIRECTORY);
            return made ? 0 : errno;
        }
    }
}

Fd openPrivateTemporaryFolder(std::string& shown) {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/') {
        return Fd();
    }
    shown = tmp;
    return openPrivateFolder(shown);
}

// ---- Files a save makes ----

Folder copyOf(const Folder& folder) {
    return Folder{fileOf(duplicate(fdOf(folder.handle))), folder.shown};
}

std::string pathIn(const Folder& folder, const std::string_view name) {
    const std::string& shown = folder.shown;
    if (shown.empty()) {
        return std::string(name);
    }
    return shown.ends_with('/') ? shown + std::string(name) : shown + '/' + std::string(name);
}

void MadeFile::remove() {
    if (!name_.empty()) {
        ::unlinkat(fdOf(folder_.handle), name_.c_str(), 0);
        name_.clear();
    }
}

void reopen(MadeFile& made) {
    made.file() = fileOf(openAt(fdOf(made.folder().handle), made.name(), O_RDWR | O_NOFOLLOW));
}

// A second descriptor, only read from, holds a lock on the file for as long as the saver works,
// so that the writing one can be closed before the file is put in place.
std::optional<MadeFile> createIn(int folder, const std::string& shown, std::string_view stem,
                                 Kind kind, mode_t mode) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = MadeName::make(stem, kind);
        Fd fd = openAt(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd) {
            // Another save that clears what killed saves left may take the file in the moment
            // before it is locked, and remove it: another name is tried then. That includes a
            // file already gone when it is opened for its lock.
            Fd hold = openAt(folder, name, O_RDONLY | O_NOFOLLOW);
            if (!hold) {
                if (errno != ENOENT) {
                    ::unlinkat(folder, name.c_str(), 0);
                }
                continue;
            }
            if (lockWhole(hold.get(), F_RDLCK, kSaveLockWait)) {
                ::unlinkat(folder, name.c_str(), 0);
                continue;
            }
            if (!stillAtName(folder, name, fd.get())) {
                continue;
            }
            Fd held = duplicate(folder);
            if (!held) {
                const int error = errno;
                ::unlinkat(folder, name.c_str(), 0);
                errno = error;
                return std::nullopt;
            }
            return MadeFile(Folder{fileOf(std::move(held)), shown}, std::move(name),
                            fileOf(std::move(fd)), fileOf(std::move(hold)));
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

// The folder's default ACL and the umask decide a new text's mode, as for any new file.
mode_t modeFor(const Use use) {
    return use == Use::NewText ? 0666 : S_IRUSR | S_IWUSR;
}

} // namespace

std::optional<MadeFile> makeIn(const Folder& folder, const std::string_view stem, const Use use) {
    return createIn(fdOf(folder.handle), folder.shown, stem, Kind::Work, modeFor(use));
}

std::optional<MadeFile> makeBeside(const Target& target, const Use use) {
    return makeIn(target.folder, besideStem(target), use);
}

std::optional<MadeFile> makeSpool(const Target& target) {
    if (std::optional<MadeFile> spool = makeBeside(target, Use::OwnerOnly)) {
        return spool;
    }
    return createNameless(temporaryFolder(), besideStem(target));
}

bool becomes(MadeFile& made, const Kind kind) {
    const int folder = fdOf(made.folder().handle);
    std::string renamed = MadeName::as(made.name(), kind);
    if (!syncFile(made.file()) ||
        ::renameat(folder, made.name().c_str(), folder, renamed.c_str()) != 0) {
        return false;
    }
    made.rename(std::move(renamed));
    syncFolder(folder);
    return true;
}

bool markUnfinished(UnfinishedFile& mark, const MadeFile& made) {
    return !made.name().empty() && mark.mark(fdOf(made.folder().handle), made.name());
}

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A file without a name in folder: nothing of it stays when the program ends, however it ends.
std::optional<MadeFile> createNameless(const std::string& folder, std::string_view stem) {
    Fd fd = openFile(folder, O_RDWR | O_TMPFILE, S_IRUSR | S_IWUSR);
    if (fd) {
        return MadeFile(Folder{}, {}, fileOf(std::move(fd)));
    }
    // Where the file system has no such files, a named one loses its name at once.
    const Fd opened = openFile(folder, O_PATH | O_DIRECTORY);
    if (!opened) {
        return std::nullopt;
    }
    std::optional<MadeFile> named =
        createIn(opened.get(), folder, stem, Kind::Work, S_IRUSR | S_IWUSR);
    if (named) {
        ::unlinkat(fdOf(named->folder().handle), named->name().c_str(), 0);
        named->release();
    }
    return named;
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Only while holding the file's lock: a saver that has just made it and not yet locked it
// waits, finds it gone and makes another. One its owner may not write was given the mode
// of the file it stands in for, which happens only once it is locked: with no lock on it
// now, its saver is gone.
void removeLeftover(int folder, const std::string& name) {
    const Fd fd = openAt(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        const bool mayNotWrite = errno == EACCES;
        const Fd look = openAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (mayNotWrite && look && !heldBySaver(look.get()) &&
            stillAtName(folder, name, look.get())) {
            ::unlinkat(folder, name.c_str(), 0);
        }
        return;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0 && stillAtName(folder, name, fd.get())) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

} // namespace

// ---- What interrupted saves left ----

// Beside the file, then the per-user folder, then $TMPDIR where that is the user's alone.
std::vector<CopyPlace> otherCopyPlaces(const Target& target, const bool create) {
    std::vector<CopyPlace> places;
    const std::string stem = stateStem(fdOf(target.folder.handle), target.name);
    if (stem.empty()) {
        return places;
    }
    std::string shown;
    if (Fd state = openStateFolder(create, shown); state) {
        places.push_back({Folder{fileOf(std::move(state)), shown}, stem});
    }
    if (Fd tmp = openPrivateTemporaryFolder(shown); tmp) {
        places.push_back({Folder{fileOf(std::move(tmp)), shown}, stem});
    }
    return places;
}

std::vector<MadeEntry> listMade(const Folder& place, const std::string& stem,
                                const bool removeLeftovers) {
    std::vector<MadeEntry> found;
    const int folder = fdOf(place.handle);
    Fd listed = openAt(folder, ".", O_RDONLY | O_DIRECTORY);
    if (!listed) {
        return found;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed.get()));
    if (!dir) {
        return found;
    }
    static_cast<void>(listed.release());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        const std::optional<Kind> kind = MadeName::kindOf(name, stem);
        if (!kind) {
            continue;
        }
        const Fd fd = openAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || heldBySaver(fd.get())) {
            continue;
        }
        if (*kind == Kind::Work) {
            if (removeLeftovers) {
                removeLeftover(folder, name);
            }
            continue;
        }
        // A copy is made with one name, for its user only; anything else at such a name (a
        // link another user made to a file they may write, say) holds nobody's old text.
        if (st.st_nlink != 1 || (st.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
            continue;
        }
        found.push_back(
            {name, *kind, std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec});
    }
    return found;
}

bool renameIn(const Folder& folder, const std::string& from, const std::string& to) {
    const int fd = fdOf(folder.handle);
    return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0;
}

void removeIn(const Folder& folder, const std::string& name) {
    ::unlinkat(fdOf(folder.handle), name.c_str(), 0);
}

} // namespace parvelin::detail
