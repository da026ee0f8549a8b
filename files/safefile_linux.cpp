// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer on Linux: the save itself, from the target and the plan to the text in
// place, and the read.
#include "safefile_linux.h"

#include "posixio.h"
#include "safefile.h"
#include "safefile_shared.h"
#include "unfinished.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace parvelin {

namespace {

using detail::BesideFile;
using detail::besideStem;
using detail::createBeside;
using detail::createIn;
using detail::createNameless;
using detail::EarlierCopies;
using detail::failed;
using detail::findPlace;
using detail::Kind;
using detail::kPiece;
using detail::lockWhole;
using detail::openAt;
using detail::openStateFolder;
using detail::Place;
using detail::raced;
using detail::stateStem;
using detail::stillAtName;
using detail::syncFolder;
using detail::temporaryFolder;
using posix::Fd;
using posix::openFile;
using posix::syncFile;

// ---- Content held in memory or in a file ----

// The new text, or a copy of the old one, at offset 0 of a file or in memory.
struct Content {
    std::string_view memory;
    int fd = -1;
    off_t size = 0;

    static Content inMemory(std::string_view bytes) {
        return {bytes, -1, static_cast<off_t>(bytes.size())};
    }
    static Content inFile(int fd, off_t size) { return {{}, fd, size}; }
};

// Calls each(piece, offset) for the content in order; stops at the first false.
template <typename Each> bool forEachPiece(const Content& content, std::string& buffer, Each each) {
    if (content.fd < 0) {
        for (std::size_t at = 0; at < content.memory.size(); at += kPiece) {
            if (!each(content.memory.substr(at, kPiece), static_cast<off_t>(at))) {
                return false;
            }
        }
        return true;
    }
    buffer.resize(kPiece);
    for (off_t at = 0; at < content.size; at += static_cast<off_t>(kPiece)) {
        const auto length = static_cast<std::size_t>(
            std::min<off_t>(static_cast<off_t>(kPiece), content.size - at));
        if (!posix::readExactly(content.fd, buffer.data(), length, at) ||
            !each(std::string_view(buffer.data(), length), at)) {
            return false;
        }
    }
    return true;
}

bool writeContent(int fd, const Content& content) {
    if (content.fd < 0) {
        return posix::writeAt(fd, content.memory, 0);
    }
    std::string buffer;
    return forEachPiece(content, buffer, [fd](std::string_view piece, off_t at) {
        return posix::writeAt(fd, piece, at);
    });
}

bool holdsContent(int fd, const Content& content) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != content.size) {
        return false;
    }
    std::string buffer;
    std::string onDisk(kPiece, '\0');
    return forEachPiece(content, buffer, [&](std::string_view piece, off_t at) {
        return posix::readExactly(fd, onDisk.data(), piece.size(), at) &&
               std::memcmp(onDisk.data(), piece.data(), piece.size()) == 0;
    });
}

// ---- Extended attributes (ACLs are among them) ----

using Xattrs = std::vector<std::pair<std::string, std::string>>;

bool hasXattrs(int fd) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    return size > 0 || (size < 0 && errno != ENOTSUP);
}

Xattrs xattrsOf(int fd) {
    Xattrs all;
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
            all.emplace_back(name, std::move(value));
        }
    }
    return all;
}

// A write takes file capabilities away (the kernel removes them with the set-id bits); they
// are put back where the saver may.
void restoreXattrs(int fd, const Xattrs& before) {
    for (const auto& [name, value] : before) {
        std::string now(value.size() + 1, '\0');
        const ssize_t length = ::fgetxattr(fd, name.c_str(), now.data(), now.size());
        if (length != static_cast<ssize_t>(value.size()) ||
            now.compare(0, value.size(), value) != 0) {
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
        }
    }
}

// ---- Opening what stands at a name ----

// The regular file at place, opened for reading without following a link and without waiting
// (O_NONBLOCK: a FIFO swapped in after the look opens at once), or, with mayOnlyWrite, for
// writing where it may not be read. Anything else is not even opened: opening a device can do
// something, and a FIFO can wait for a reader. Missing where nothing stands there, also where it
// went between the look and the opening.
FileResult openRegular(const Place& place, const bool mayOnlyWrite, Fd& fd, struct stat& st,
                       bool& readable) {
    const int folder = place.folder.get();
    const std::string& name = place.name;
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

// ---- The file a save goes to ----

struct Target {
    Place place;
    Fd fd; // the existing file, open for reading (or only writing) and locked; empty for a new file
    bool readable = false;
    struct stat st {};
    std::chrono::milliseconds lockWait = kSaveLockWait;
};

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
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (const int error = findPlace(path, target.place); error != 0) {
            return failed(FileStatus::OpenFailed, error);
        }
        const int folder = target.place.folder.get();
        const std::string& name = target.place.name;
        if (const FileResult opened =
                openRegular(target.place, true, target.fd, target.st, target.readable);
            !opened.ok()) {
            // Nothing at the name: a new file goes there.
            return opened.status == FileStatus::Missing ? FileResult{} : opened;
        }
        // A file the saver may not write is not replaced either.
        if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
            return failed(FileStatus::OpenFailed, errno);
        }
        if (const FileError locked =
                lockWhole(target.fd.get(), target.readable ? F_RDLCK : F_WRLCK, target.lockWait)) {
            return failed(FileStatus::OpenFailed, locked);
        }
        // Another save may have put a new file at the name while this one waited.
        if (stillAtName(target.place, target.st)) {
            return {};
        }
        target.fd.reset();
    }
    return failed(FileStatus::OpenFailed, LayerError::KeptChanging);
}

// The same file as the look saw, open for reading and writing; Raced where another file stands
// at the name now.
Fd openForWriting(const Target& target, FileError& error) {
    Fd fd = openAt(target.place.folder.get(), target.place.name, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        // Gone since the look: a new file takes the text.
        error = errno == ENOENT ? FileError::layer(LayerError::Raced) : FileError::system(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = FileError::system(errno);
        fd.reset();
    } else if (st.st_dev != target.st.st_dev || st.st_ino != target.st.st_ino) {
        error = FileError::layer(LayerError::Raced);
        fd.reset();
    }
    if (fd) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status >= 0) {
            ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
        }
    }
    return fd;
}

enum class Way {
    NewFile, // nothing at the name: a new file is put there
    Rename,  // the new file replaces the old one, which provably loses nothing by it
    InPlace, // the old file receives the new text
};

struct Plan {
    Target target;
    Way way = Way::InPlace;
    std::optional<BesideFile> fresh; // NewFile and Rename: the file that will be put in place
    EarlierCopies earlier;
};

// A new file beside the old one can stand in for it only if it can have everything the old one
// has: its owner, group and mode, no other name, no extended attributes.
std::optional<BesideFile> standIn(const Target& target) {
    const struct stat& old = target.st;
    if (old.st_nlink != 1 || hasXattrs(target.fd.get())) {
        return std::nullopt;
    }
    std::optional<BesideFile> fresh = createBeside(target.place, Kind::Work, S_IRUSR | S_IWUSR);
    if (!fresh) {
        return std::nullopt;
    }
    struct stat now {};
    // Changing the owner drops set-id bits, so the mode comes after it; a set-group-id bit the
    // saver may not give is dropped silently, which the check afterwards sees.
    if (::fchown(fresh->fd(), old.st_uid, old.st_gid) != 0 ||
        ::fchmod(fresh->fd(), old.st_mode & 07777) != 0 || ::fstat(fresh->fd(), &now) != 0 ||
        now.st_uid != old.st_uid || now.st_gid != old.st_gid || now.st_mode != old.st_mode ||
        hasXattrs(fresh->fd())) {
        return std::nullopt;
    }
    return fresh;
}

FileResult makePlan(const std::string& path, const std::chrono::milliseconds lockWait, Plan& plan) {
    if (const FileResult opened = openTarget(path, lockWait, plan.target); !opened.ok()) {
        return opened;
    }
    plan.earlier.find(plan.target.place, true);
    if (!plan.target.fd) {
        // The folder's default ACL and the umask decide the new file's mode, as for any new file.
        plan.fresh = createBeside(plan.target.place, Kind::Work, 0666);
        if (!plan.fresh) {
            return failed(FileStatus::OpenFailed, errno);
        }
        plan.way = Way::NewFile;
        return {};
    }
    plan.fresh = standIn(plan.target);
    plan.way = plan.fresh ? Way::Rename : Way::InPlace;
    return {};
}

// Tells of a copy that an earlier, interrupted save kept, and once a save succeeded, removes
// the copies that were named before it.
void settle(Plan& plan, FileResult& result) {
    result.earlierText = plan.earlier.name(true);
    if (result.ok()) {
        plan.earlier.removeNamed();
    }
}

// Puts the fresh file, fully written, under the target's name. renameRefused tells a rename
// over an old file that the folder refused (a sticky folder, say): the old file is untouched
// and can still be written in place.
FileResult putInPlace(Plan& plan, bool& renameRefused) {
    renameRefused = false;
    BesideFile& fresh = *plan.fresh;
    const int folder = plan.target.place.folder.get();
    const char* name = plan.target.place.name.c_str();
    // Writing dropped the set-id bits given before (the kernel does so for anyone but root).
    if (plan.way == Way::Rename && ::fchmod(fresh.fd(), plan.target.st.st_mode & 07777) != 0) {
        return failed(FileStatus::WriteFailed, errno);
    }
    if (!syncFile(fresh.fd()) || !fresh.close()) {
        return failed(FileStatus::WriteFailed, errno);
    }
    if (plan.way == Way::NewFile) {
        // Something that appeared at the name meanwhile is not replaced: the save starts
        // again and looks at it as at any file.
        int done = ::renameat2(folder, fresh.name().c_str(), folder, name, RENAME_NOREPLACE);
        if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
            done = ::linkat(folder, fresh.name().c_str(), folder, name, 0);
        }
        if (done != 0 && errno == EEXIST) {
            // Opened again: its text goes to what stands there now.
            fresh.reopen();
            return failed(FileStatus::WriteFailed, LayerError::Raced);
        }
        if (done != 0) {
            return failed(FileStatus::WriteFailed, errno);
        }
        if (::faccessat(folder, fresh.name().c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
            fresh.release();
        }
    } else {
        if (::renameat(folder, fresh.name().c_str(), folder, name) != 0) {
            const int error = errno;
            renameRefused = true;
            // Opened again for a saver whose pieces it holds.
            fresh.reopen();
            return failed(FileStatus::WriteFailed, error);
        }
        fresh.release();
    }
    syncFolder(folder);
    return {};
}

// Takes the room for size bytes up front, so that a full disk or a size limit fails before the
// first byte of the new text is in place.
int reserve(int fd, off_t size) {
    if (size == 0) {
        return 0;
    }
    return ::posix_fallocate(fd, 0, size);
}

// ---- Writing in place: keep a copy, write, and put the copy back where the write failed ----

// A whole copy of the old text, beside the file or, where its folder takes no new file, in the
// per-user folder, else in $TMPDIR where that is the user's alone; written under a working name
// and renamed when whole, so that a copy found after a kill always holds the whole old text.
std::optional<BesideFile> keepOldText(const Place& place, int fd, off_t size) {
    const auto keepIn = [fd, size](int folder, const std::string& shown,
                                   const std::string& stem) -> std::optional<BesideFile> {
        std::optional<BesideFile> copy =
            createIn(folder, shown, stem, Kind::Work, S_IRUSR | S_IWUSR);
        if (copy && writeContent(copy->fd(), Content::inFile(fd, size)) && syncFile(copy->fd()) &&
            copy->becomes(Kind::Copy)) {
            syncFolder(folder);
            return copy;
        }
        return std::nullopt;
    };
    if (std::optional<BesideFile> copy =
            keepIn(place.folder.get(), place.shown, besideStem(place))) {
        return copy;
    }
    // What the file's own folder said is the reason given where no place takes the copy.
    const int besideError = errno != 0 ? errno : ENOSPC;
    const std::string stem = stateStem(place);
    if (stem.empty()) {
        errno = besideError;
        return std::nullopt;
    }
    std::string shown;
    if (const Fd state = openStateFolder(true, shown); state) {
        if (std::optional<BesideFile> copy = keepIn(state.get(), shown, stem)) {
            return copy;
        }
    }
    if (const Fd tmp = detail::openPrivateTemporaryFolder(shown); tmp) {
        if (std::optional<BesideFile> copy = keepIn(tmp.get(), shown, stem)) {
            return copy;
        }
    }
    errno = besideError;
    return std::nullopt;
}

// Takes the room for a longer text; where that fails, the file is given back its old length.
int reserveRoom(int fd, off_t newSize, off_t oldSize) {
    if (newSize <= oldSize) {
        return 0;
    }
    const int error = reserve(fd, newSize);
    if (error != 0) {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && now.st_size != oldSize) {
            static_cast<void>(::ftruncate(fd, oldSize));
        }
    }
    return error;
}

// False with errno set where the text is not all on disk.
bool writeText(int fd, const Content& text, off_t oldSize) {
    return writeContent(fd, text) && (text.size >= oldSize || ::ftruncate(fd, text.size) == 0) &&
           syncFile(fd);
}

// A write by anyone but root drops set-id bits, and file capabilities with them; the owner may
// put them back.
void keepAttributes(int fd, const struct stat& before, const Xattrs& xattrs) {
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_mode != before.st_mode) {
        ::fchmod(fd, before.st_mode & 07777);
    }
    restoreXattrs(fd, xattrs);
}

// Puts the old content back after the write failed with error, and checks it is there.
FileResult restoreOld(int fd, BesideFile& old, off_t oldSize, int error) {
    const Content content = Content::inFile(old.fd(), oldSize);
    if (writeContent(fd, content) && ::ftruncate(fd, oldSize) == 0 && syncFile(fd) &&
        holdsContent(fd, content)) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    result.keptCopy = old.release();
    return result;
}

// Writes the text into the existing file in place, keeping a whole copy of the old content
// until the new text is on disk.
FileResult writeInPlace(Target& target, const Content& text) {
    if (!target.readable) {
        return failed(FileStatus::WriteFailed, EACCES);
    }
    FileError opening;
    const Fd file = openForWriting(target, opening);
    if (!file) {
        return failed(FileStatus::WriteFailed, opening);
    }
    const int fd = file.get();
    // The shared lock gives way to an exclusive one on the descriptor that writes; it is let go
    // first, or two such saves would each wait for the other's.
    lockWhole(target.fd.get(), F_UNLCK, {});
    if (const FileError locked = lockWhole(fd, F_WRLCK, target.lockWait)) {
        return failed(FileStatus::WriteFailed, locked);
    }
    if (!stillAtName(target.place, target.st)) {
        return failed(FileStatus::WriteFailed, LayerError::Raced);
    }
    // From here on a signal waits until the file holds the whole new text or the old one again
    // (and the copy is gone): cut off in the middle, the write would leave it half new.
    const detail::HeldSignals held;
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        return failed(FileStatus::WriteFailed, errno);
    }
    // Never the only old copy in memory: a kill would lose it with the process.
    std::optional<BesideFile> old = keepOldText(target.place, fd, before.st_size);
    if (!old) {
        return failed(FileStatus::WriteFailed, errno);
    }
    const Xattrs xattrs = xattrsOf(fd);
    if (const int error = reserveRoom(fd, text.size, before.st_size); error != 0) {
        return failed(FileStatus::WriteFailed, error);
    }
    if (!writeText(fd, text, before.st_size)) {
        return restoreOld(fd, *old, before.st_size, errno);
    }
    keepAttributes(fd, before, xattrs);
    return {};
}

// ---- The saver ----

// The pieces gather in the fresh file, in a spool file beside the target or in the temporary
// folder, and are written out in pieces of kPiece; in memory only where no file can be made. A
// text held whole in the caller's memory is written from there.
class PosixSaver final : public detail::SaverWork {
public:
    FileResult prepare(const std::string& path) override {
        path_ = path;
        // Signals are not held here: the plan may wait for another save's lock. A signal before
        // the fresh file is marked leaves a leftover that the next save removes.
        const FileResult planned = makePlan(path, lockWait, plan_);
        markGathering();
        if (planned.ok() && plan_.way == Way::InPlace && !textHeld) {
            // Made and marked in one step, as far as a signal can tell.
            const detail::HeldSignals held;
            spool_ = createBeside(plan_.target.place, Kind::Work, S_IRUSR | S_IWUSR);
            if (!spool_) {
                // The folder takes no new file; a big text must not gather in memory.
                spool_ = createNameless(temporaryFolder(), besideStem(plan_.target.place));
            }
            markGathering();
        }
        return planned;
    }

    FileResult hold(std::string_view text) override {
        if (fileFd() >= 0) {
            return gather(text);
        }
        held_ = text;
        return {};
    }

    FileResult gather(std::string_view piece) override {
        try {
            if (fileFd() < 0) {
                memory_.append(piece);
                return {};
            }
            if (buffer_.size() + piece.size() > kPiece) {
                if (const FileResult flushed = flush(); !flushed.ok()) {
                    return flushed;
                }
            }
            if (piece.size() >= kPiece) {
                return writeOut(piece);
            }
            buffer_.append(piece);
        } catch (const std::bad_alloc&) {
            return failed(FileStatus::WriteFailed, ENOMEM);
        }
        return {};
    }

    FileResult flush() override {
        if (buffer_.empty()) {
            return {};
        }
        if (const FileResult out = writeOut(buffer_); !out.ok()) {
            return out;
        }
        buffer_.clear();
        return {};
    }

    // Another save may change what stands at the name between the plan and the put: the text
    // then goes to what stands there now, a bounded number of times.
    FileResult put() override {
        FileResult result;
        for (int attempt = 0; attempt < detail::kRaceTries; ++attempt) {
            result = putGathered();
            if (!raced(result)) {
                break;
            }
            if (const FileResult again = lookAgain(); !again.ok()) {
                result = again;
                break;
            }
        }
        if (raced(result)) {
            result = failed(FileStatus::WriteFailed, LayerError::KeptChanging);
        }
        settle(plan_, result);
        markGathering();
        return result;
    }

private:
    FileResult putGathered() {
        if (plan_.fresh) {
            bool renameRefused = false;
            FileResult put = putInPlace(plan_, renameRefused);
            if (!renameRefused) {
                return put;
            }
            // The old file is still there and can take the text in place; the fresh file is
            // the spool for that.
            spool_ = std::move(plan_.fresh);
            plan_.fresh.reset();
            plan_.way = Way::InPlace;
            if (spool_->fd() < 0) {
                return put;
            }
        }
        return writeInPlace(plan_.target, gathered());
    }

    Content gathered() const {
        if (plan_.fresh) {
            return Content::inFile(plan_.fresh->fd(), written_);
        }
        if (spool_) {
            return Content::inFile(spool_->fd(), written_);
        }
        return Content::inMemory(textHeld ? held_ : std::string_view(memory_));
    }

    // After a race: the file now at the name takes the text in place; where there is none, a
    // new file does.
    FileResult lookAgain() {
        Target now;
        if (const FileResult opened = openTarget(path_, lockWait, now); !opened.ok()) {
            return opened;
        }
        if (now.fd) {
            if (plan_.fresh) {
                spool_ = std::move(plan_.fresh);
                plan_.fresh.reset();
            }
            plan_.target = std::move(now);
            plan_.way = Way::InPlace;
            return {};
        }
        plan_.target = std::move(now);
        plan_.way = Way::NewFile;
        if (plan_.fresh) {
            return {};
        }
        std::optional<BesideFile> fresh = createBeside(plan_.target.place, Kind::Work, 0666);
        if (!fresh) {
            return failed(FileStatus::WriteFailed, errno);
        }
        if (!writeContent(fresh->fd(), gathered())) {
            return failed(FileStatus::WriteFailed, errno);
        }
        plan_.fresh = std::move(fresh);
        spool_.reset();
        markGathering();
        return {};
    }

    // A gathering file with a name is removed by a signal; once renamed into place it is not.
    void markGathering() {
        if (plan_.fresh && !plan_.fresh->name().empty()) {
            unfinished_.mark(plan_.fresh->folder(), plan_.fresh->name());
        } else if (spool_ && !spool_->name().empty()) {
            unfinished_.mark(spool_->folder(), spool_->name());
        } else {
            unfinished_.clear();
        }
    }

    int fileFd() const { return plan_.fresh ? plan_.fresh->fd() : spool_ ? spool_->fd() : -1; }

    FileResult writeOut(std::string_view bytes) {
        if (!posix::writeAt(fileFd(), bytes, written_)) {
            return failed(FileStatus::WriteFailed, errno);
        }
        written_ += static_cast<off_t>(bytes.size());
        return {};
    }

    // First, so that it is cleared after the files it names are removed.
    detail::UnfinishedFile unfinished_;
    std::string path_;
    Plan plan_;
    std::optional<BesideFile> spool_;
    std::string memory_;
    std::string_view held_;
    std::string buffer_;
    off_t written_ = 0;
};

} // namespace

namespace detail {

std::unique_ptr<SaverWork> makeSaverWork() {
    return std::make_unique<PosixSaver>();
}

} // namespace detail

FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink) {
    Place place;
    if (const int error = findPlace(path, place); error != 0) {
        return error == ENOENT || error == ENOTDIR ? failed(FileStatus::Missing, error)
                                                   : failed(FileStatus::OpenFailed, error);
    }
    Fd fd;
    struct stat st {};
    bool readable = false;
    if (const FileResult opened = openRegular(place, false, fd, st, readable); !opened.ok()) {
        return opened;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // No further than the length at opening, so that a file that keeps growing still ends;
    // but the files of /proc and /sys say 0 and hold a text all the same: those are read to
    // their end.
    const bool toTheEnd = st.st_size == 0;
    const off_t size = st.st_size;
    std::string piece(toTheEnd ? kPiece : static_cast<std::size_t>(std::min<off_t>(size, kPiece)),
                      '\0');
    for (off_t at = 0; toTheEnd || at < size;) {
        const auto want =
            toTheEnd ? kPiece : static_cast<std::size_t>(std::min<off_t>(kPiece, size - at));
        const ssize_t got = posix::readSome(fd.get(), piece.data(), want);
        if (got < 0) {
            // One that gives nothing at all, as /proc/self/mem at offset 0, has been read to
            // the length it states.
            if (toTheEnd && at == 0) {
                break;
            }
            return failed(FileStatus::ReadFailed, errno);
        }
        if (got == 0) {
            break;
        }
        sink(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        at += got;
    }
    FileResult result;
    EarlierCopies earlier;
    earlier.find(place, false);
    result.earlierText = earlier.name(false);
    return result;
}

bool folderTakesNewFile(const std::string& folder) {
    Place place;
    if (findPlace(folder, place) != 0) {
        return false;
    }
    const Fd opened = openAt(place.folder.get(), place.name, O_PATH | O_DIRECTORY);
    if (!opened) {
        return false;
    }
    const std::string name = detail::MadeName::make(detail::MadeName::stemOf({}), Kind::Work);
    const Fd probe =
        openAt(opened.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!probe) {
        return false;
    }
    ::unlinkat(opened.get(), name.c_str(), 0);
    return true;
}

FileResult makeFolders(const std::string& path) {
    const int error = detail::makeFolders(path, 0777, false);
    return error == 0 ? FileResult{} : failed(FileStatus::WriteFailed, error);
}

namespace detail {

std::string systemMessage(const int code) {
    return std::strerror(code);
}

} // namespace detail

} // namespace parvelin
