// SPDX-License-Identifier: GPL-3.0-or-later
// The save engine's calls on Linux: an open file, the target found by the link rule and
// locked, a new file that stands in for an old one, the rename into place, the take for a
// write in place and the attributes a write takes away. What a save makes and finds again is
// savemade_linux.cpp's.
#include "filesystem.h"
#include "posixio.h"
#include "safefile.h"
#include "safefile_linux.h"
#include "safefile_shared.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace parvelin {

namespace detail {

namespace {

bool sameFile(const struct stat& st, const FileFacts& facts) {
    return static_cast<std::uint64_t>(st.st_dev) == facts.device &&
           static_cast<std::uint64_t>(st.st_ino) == facts.inode;
}

bool stillAtName(const Target& target) {
    struct stat now {};
    return ::fstatat(fdOf(target.folder.handle), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           sameFile(now, target.facts);
}

FileFacts factsOf(const struct stat& st, const bool readable) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint32_t>(st.st_mode),
            static_cast<std::uint32_t>(st.st_uid),
            static_cast<std::uint32_t>(st.st_gid),
            static_cast<std::uint32_t>(st.st_nlink),
            readable};
}

// The regular file at the name in folder, opened for reading without following a link and
// without waiting (O_NONBLOCK: a FIFO swapped in after the look opens at once), or, with
// mayOnlyWrite, for writing where it may not be read. Anything else is not even opened: opening
// a device can do something, and a FIFO can wait for a reader. Missing where nothing stands
// there, also where it went between the look and the opening.
FileResult openRegular(const int folder, const std::string& name, const bool mayOnlyWrite, Fd& fd,
                       struct stat& st, bool& readable) {
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed(errno == ENOENT ? FileStatus::Missing : FileStatus::OpenFailed, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(FileStatus::NotRegular, 0);
    }
    const int flags = O_NONBLOCK | O_NOFOLLOW;
    fd = openAt(folder, name, O_RDONLY | flags);
    readable = static_cast<bool>(fd);
    if (!fd && errno == EACCES && mayOnlyWrite) {
        fd = openAt(folder, name, O_WRONLY | flags);
    }
    if (!fd) {
        // Swapped for something else since the look: a link, a FIFO without a reader, nothing.
        if (errno == ELOOP || errno == ENXIO) {
            return failed(FileStatus::NotRegular, errno);
        }
        return failed(errno == ENOENT ? FileStatus::Missing : FileStatus::OpenFailed, errno);
    }
    if (::fstat(fd.get(), &st) != 0) {
        return failed(FileStatus::OpenFailed, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        return failed(FileStatus::NotRegular, 0);
    }
    return {};
}

Folder folderOf(Place& place) {
    return Folder{fileOf(std::move(place.folder)), std::move(place.shown)};
}

bool hasXattrs(const int fd) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    return size > 0 || (size < 0 && errno != ENOTSUP);
}

} // namespace

// ---- An open file ----

bool File::reset() {
    if (native_ == -1) {
        return true;
    }
    return ::close(static_cast<int>(std::exchange(native_, -1))) == 0;
}

int lastError() {
    return errno;
}

int noRoomError() {
    return ENOSPC;
}

int noMemoryError() {
    return ENOMEM;
}

bool readAt(const File& file, char* const data, const std::size_t size, const std::int64_t offset) {
    return posix::readExactly(fdOf(file), data, size, static_cast<off_t>(offset));
}

std::int64_t readSome(const File& file, char* const data, const std::size_t size) {
    return posix::readSome(fdOf(file), data, size);
}

bool writeAt(const File& file, const std::string_view bytes, const std::int64_t offset) {
    return posix::writeAt(fdOf(file), bytes, static_cast<off_t>(offset));
}

bool sizeOf(const File& file, std::int64_t& size) {
    struct stat st {};
    if (::fstat(fdOf(file), &st) != 0) {
        return false;
    }
    size = st.st_size;
    return true;
}

bool setLength(const File& file, const std::int64_t size) {
    return ::ftruncate(fdOf(file), static_cast<off_t>(size)) == 0;
}

// A full disk or a size limit then fails before the first byte of the new text is in place.
int reserve(const File& file, const std::int64_t size) {
    if (size == 0) {
        return 0;
    }
    return ::posix_fallocate(fdOf(file), 0, static_cast<off_t>(size));
}

bool syncFile(const File& file) {
    return posix::syncFile(fdOf(file));
}

// ---- The file a save or a read goes to ----

// Opened for a look only, so that a save that renames leaves no write on the old file that
// someone watching it would take for a change, and locked shared: that keeps every save that
// writes in place off it (those lock it exclusively), while two saves that each put a whole new
// file at the name cannot mix.
FileResult openTarget(const std::string& path, const std::chrono::milliseconds lockWait,
                      Target& target) {
    // Each try that finds another file at the name after its wait for the lock follows a save
    // that renamed a new file there meanwhile; more saves at once than this are not expected.
    constexpr int kTries = 64;
    target.lockWait = lockWait;
    target.path = path;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        Place place;
        if (const int error = findPlace(path, place); error != 0) {
            return failed(FileStatus::OpenFailed, error);
        }
        const int folder = place.folder.get();
        Fd fd;
        struct stat st {};
        bool readable = false;
        const FileResult opened = openRegular(folder, place.name, true, fd, st, readable);
        target.name = place.name;
        target.folder = folderOf(place);
        if (!opened.ok()) {
            // Nothing at the name: a new file goes there.
            return opened.status == FileStatus::Missing ? FileResult{} : opened;
        }
        target.facts = factsOf(st, readable);
        target.file = fileOf(std::move(fd));
        // A file the saver may not write is not replaced either.
        if (::faccessat(folder, target.name.c_str(), W_OK, AT_EACCESS) != 0) {
            return failed(FileStatus::OpenFailed, errno);
        }
        if (const FileError locked =
                lockWhole(fdOf(target.file), readable ? F_RDLCK : F_WRLCK, lockWait)) {
            return failed(FileStatus::OpenFailed, locked);
        }
        // Another save may have put a new file at the name while this one waited.
        if (stillAtName(target)) {
            return {};
        }
        target.file.reset();
    }
    return failed(FileStatus::OpenFailed, LayerError::KeptChanging);
}

FileResult openToRead(const std::string& path, Target& target, std::int64_t& size) {
    Place place;
    if (const int error = findPlace(path, place); error != 0) {
        return error == ENOENT || error == ENOTDIR ? failed(FileStatus::Missing, error)
                                                   : failed(FileStatus::OpenFailed, error);
    }
    Fd fd;
    struct stat st {};
    bool readable = false;
    const FileResult opened = openRegular(place.folder.get(), place.name, false, fd, st, readable);
    target.path = path;
    target.name = place.name;
    target.folder = folderOf(place);
    if (!opened.ok()) {
        return opened;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    target.facts = factsOf(st, readable);
    target.file = fileOf(std::move(fd));
    size = st.st_size;
    return {};
}

// ---- Files a save makes ----

// A new file beside the old one can stand in for it only if it can have everything the old one
// has: its owner, group and mode, no other name, no extended attributes.
std::optional<MadeFile> makeStandIn(const Target& target) {
    const FileFacts& old = target.facts;
    if (old.links != 1 || hasXattrs(fdOf(target.file))) {
        return std::nullopt;
    }
    std::optional<MadeFile> fresh = makeBeside(target, Use::OwnerOnly);
    if (!fresh) {
        return std::nullopt;
    }
    const int fd = fdOf(fresh->file());
    struct stat now {};
    // Changing the owner drops set-id bits, so the mode comes after it; a set-group-id bit the
    // saver may not give is dropped silently, which the check afterwards sees.
    if (::fchown(fd, old.owner, old.group) != 0 || ::fchmod(fd, old.mode & 07777) != 0 ||
        ::fstat(fd, &now) != 0 || now.st_uid != old.owner || now.st_gid != old.group ||
        now.st_mode != old.mode || hasXattrs(fd)) {
        return std::nullopt;
    }
    return fresh;
}

// Over an old file, refused tells a rename that the folder refused (a sticky folder, say): the
// old file is untouched and can still be written in place.
FileResult putAtName(Target& target, MadeFile& made, bool& refused) {
    refused = false;
    const int folder = fdOf(target.folder.handle);
    const char* name = target.name.c_str();
    const bool replacing = static_cast<bool>(target.file);
    // Writing dropped the set-id bits given before (the kernel does so for anyone but root).
    if (replacing && ::fchmod(fdOf(made.file()), target.facts.mode & 07777) != 0) {
        return failed(FileStatus::WriteFailed, errno);
    }
    if (!syncFile(made.file()) || !made.file().reset()) {
        return failed(FileStatus::WriteFailed, errno);
    }
    if (!replacing) {
        // Something that appeared at the name meanwhile is not replaced: the save starts
        // again and looks at it as at any file.
        int done = ::renameat2(folder, made.name().c_str(), folder, name, RENAME_NOREPLACE);
        if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
            done = ::linkat(folder, made.name().c_str(), folder, name, 0);
        }
        if (done != 0 && errno == EEXIST) {
            // Opened again: its text goes to what stands there now.
            reopen(made);
            return failed(FileStatus::WriteFailed, LayerError::Raced);
        }
        if (done != 0) {
            return failed(FileStatus::WriteFailed, errno);
        }
        if (::faccessat(folder, made.name().c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
            made.release();
        }
    } else {
        if (::renameat(folder, made.name().c_str(), folder, name) != 0) {
            const int error = errno;
            refused = true;
            // Opened again for a saver whose pieces it holds.
            reopen(made);
            return failed(FileStatus::WriteFailed, error);
        }
        made.release();
    }
    syncFolder(folder);
    return {};
}

// ---- Writing in place ----

// The same file as the look saw, opened again for reading and writing, so that a save that
// renames never wrote to the old one.
FileError takeForWriting(Target& target) {
    if (!target.facts.readable) {
        return FileError::system(EACCES);
    }
    Fd fd = openAt(fdOf(target.folder.handle), target.name, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        // Gone since the look: a new file takes the text.
        return errno == ENOENT ? FileError::layer(LayerError::Raced) : FileError::system(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return FileError::system(errno);
    }
    if (!sameFile(st, target.facts)) {
        return FileError::layer(LayerError::Raced);
    }
    if (const int status = ::fcntl(fd.get(), F_GETFL); status >= 0) {
        ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    // The shared lock gives way to an exclusive one on the descriptor that writes; it is let go
    // first, or two such saves would each wait for the other's.
    lockWhole(fdOf(target.file), F_UNLCK, {});
    if (const FileError locked = lockWhole(fd.get(), F_WRLCK, target.lockWait)) {
        return locked;
    }
    if (!stillAtName(target)) {
        return FileError::layer(LayerError::Raced);
    }
    target.file = fileOf(std::move(fd));
    return {};
}

// Extended attributes (ACLs are among them): a write takes file capabilities away (the kernel
// removes them with the set-id bits); they are put back where the saver may.
Attributes attributesOf(const File& file) {
    const int fd = fdOf(file);
    Attributes all;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        all.mode = static_cast<std::uint32_t>(st.st_mode);
    }
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0) {
        return all;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got <= 0) {
        return all;
    }
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        const ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (length < 0) {
            continue;
        }
        std::string value(static_cast<std::size_t>(length), '\0');
        const ssize_t read = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            all.extended.emplace_back(name, std::move(value));
        }
    }
    return all;
}

// A write by anyone but root drops set-id bits, and file capabilities with them; the owner may
// put them back.
void restoreAttributes(const File& file, const Attributes& before) {
    const int fd = fdOf(file);
    struct stat after {};
    if (::fstat(fd, &after) == 0 && static_cast<std::uint32_t>(after.st_mode) != before.mode) {
        ::fchmod(fd, static_cast<mode_t>(before.mode & 07777));
    }
    for (const auto& [name, value] : before.extended) {
        std::string now(value.size() + 1, '\0');
        const ssize_t length = ::fgetxattr(fd, name.c_str(), now.data(), now.size());
        if (length != static_cast<ssize_t>(value.size()) ||
            now.compare(0, value.size(), value) != 0) {
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
        }
    }
}

std::string systemMessage(const int code) {
    return std::strerror(code);
}

} // namespace detail

bool folderTakesNewFile(const std::string& folder) {
    detail::Place place;
    if (detail::findPlace(folder, place) != 0) {
        return false;
    }
    const posix::Fd opened = detail::openAt(place.folder.get(), place.name, O_PATH | O_DIRECTORY);
    if (!opened) {
        return false;
    }
    const std::string name =
        detail::MadeName::make(detail::MadeName::stemOf({}), detail::Kind::Work);
    const posix::Fd probe = detail::openAt(
        opened.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!probe) {
        return false;
    }
    ::unlinkat(opened.get(), name.c_str(), 0);
    return true;
}

FileResult makeFolders(const std::string& path) {
    const int error = detail::makeFolders(path, 0777, false);
    return error == 0 ? FileResult{} : detail::failed(FileStatus::WriteFailed, error);
}

} // namespace parvelin
