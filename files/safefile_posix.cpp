// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer on POSIX systems.
#include "posixio.h"
#include "safefile.h"
#include "safefile_shared.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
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

using detail::failed;
using detail::folderOf;
using detail::kPiece;
using posix::Fd;
using posix::openFile;
using posix::syncFile;

// Makes a rename or a new name in the folder durable. A folder that cannot be flushed at all
// (some file systems refuse) does not undo the rename that already happened.
void syncFolder(const std::string& folder) {
    const Fd fd = openFile(folder, O_RDONLY | O_DIRECTORY);
    if (fd) {
        syncFile(fd.get());
    }
}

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

// ---- Files beside the target ----

// A file of the saver's own, removed again unless release() was called.
class BesideFile {
public:
    BesideFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    ~BesideFile() { remove(); }
    BesideFile(BesideFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    BesideFile& operator=(BesideFile&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
            fd_ = std::move(other.fd_);
        }
        return *this;
    }
    BesideFile(const BesideFile&) = delete;
    BesideFile& operator=(const BesideFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // The file is no longer ours to remove: it was renamed into place, or it must stay.
    std::string release() { return std::exchange(path_, {}); }
    // Closed before it is put in place, so that its closing is not seen under the new name.
    bool close() {
        const int fd = fd_.get();
        static_cast<void>(fd_.release());
        return ::close(fd) == 0;
    }
    void reopen() { fd_ = openFile(path_, O_RDWR | O_NOFOLLOW); }

private:
    void remove() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            path_.clear();
        }
    }

    std::string path_;
    Fd fd_;
};

// A new file with a short name in folder, or nothing (errno set) when the folder takes none.
std::optional<BesideFile> createBeside(const std::string& folder, mode_t mode) {
    for (int attempt = 0; attempt < detail::kNameTries; ++attempt) {
        std::string path = detail::besideName(folder);
        Fd fd = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd) {
            return BesideFile(std::move(path), std::move(fd));
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// ---- The file a save goes to ----

// A symbolic link is followed to the name it stands for, which need not exist yet.
int followLinks(std::string path, std::string& target) {
    constexpr int kMaxLinks = 40;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = std::move(path);
            return 0;
        }
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t length = 0;
        while ((length = ::readlink(path.c_str(), link.data(), link.size())) ==
               static_cast<ssize_t>(link.size())) {
            link.resize(link.size() * 2);
        }
        if (length < 0) {
            return errno;
        }
        link.resize(static_cast<std::size_t>(length));
        path = link.starts_with('/') ? link : folderOf(path) + '/' + link;
    }
    return ELOOP;
}

struct Target {
    std::string name;   // with symbolic links followed
    std::string folder; // where it is, or would be
    Fd fd;              // the existing file, open for reading; empty for a new file
    bool readable = false;
    struct stat st {};
};

// Opened for a look only, so that a save that renames leaves no write on the old file that
// someone watching it would take for a change.
FileResult openTarget(const std::string& path, Target& target) {
    if (const int error = followLinks(path, target.name); error != 0) {
        return failed(FileStatus::OpenFailed, error);
    }
    target.folder = folderOf(target.name);
    struct stat st {};
    if (::lstat(target.name.c_str(), &st) != 0) {
        return errno == ENOENT ? FileResult{} : failed(FileStatus::OpenFailed, errno);
    }
    // Not even opened: opening a device can do something, and a FIFO can wait for a reader.
    if (!S_ISREG(st.st_mode)) {
        return failed(FileStatus::NotRegular, 0);
    }
    const int flags = O_NONBLOCK | O_NOFOLLOW;
    target.fd = openFile(target.name, O_RDONLY | flags);
    target.readable = static_cast<bool>(target.fd);
    if (!target.fd && errno == EACCES) {
        target.fd = openFile(target.name, O_WRONLY | flags);
    }
    if (!target.fd) {
        // Swapped for something else since the look: a link, a FIFO without a reader, nothing.
        if (errno == ELOOP || errno == ENXIO) {
            return failed(FileStatus::NotRegular, errno);
        }
        return errno == ENOENT ? FileResult{} : failed(FileStatus::OpenFailed, errno);
    }
    if (::fstat(target.fd.get(), &target.st) != 0) {
        return failed(FileStatus::OpenFailed, errno);
    }
    if (!S_ISREG(target.st.st_mode)) {
        target.fd.reset();
        return failed(FileStatus::NotRegular, 0);
    }
    // A file the saver may not write is not replaced either.
    if (::faccessat(AT_FDCWD, target.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return failed(FileStatus::OpenFailed, errno);
    }
    return {};
}

// The same file as the look saw, open for reading and writing.
Fd openForWriting(const Target& target) {
    Fd fd = openFile(target.name, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != target.st.st_dev ||
               st.st_ino != target.st.st_ino)) {
        fd.reset();
        errno = ESTALE;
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
};

// A new file beside the old one can stand in for it only if it can have everything the old one
// has: its owner, group and mode, no other name, no extended attributes.
std::optional<BesideFile> standIn(const Target& target) {
    const struct stat& old = target.st;
    if (old.st_nlink != 1 || hasXattrs(target.fd.get())) {
        return std::nullopt;
    }
    std::optional<BesideFile> fresh = createBeside(target.folder, S_IRUSR | S_IWUSR);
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

FileResult makePlan(const std::string& path, Plan& plan) {
    if (const FileResult opened = openTarget(path, plan.target); !opened.ok()) {
        return opened;
    }
    if (!plan.target.fd) {
        // The folder's default ACL and the umask decide the new file's mode, as for any new file.
        plan.fresh = createBeside(plan.target.folder, 0666);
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

// Puts the fresh file, fully written, under the target's name. renameRefused tells a rename
// over an old file that the folder refused (a sticky folder, say): the old file is untouched
// and can still be written in place.
FileResult putInPlace(Plan& plan, bool& renameRefused) {
    renameRefused = false;
    BesideFile& fresh = *plan.fresh;
    // Writing dropped the set-id bits given before (the kernel does so for anyone but root).
    if (plan.way == Way::Rename && ::fchmod(fresh.fd(), plan.target.st.st_mode & 07777) != 0) {
        return failed(FileStatus::WriteFailed, errno);
    }
    if (!syncFile(fresh.fd()) || !fresh.close()) {
        return failed(FileStatus::WriteFailed, errno);
    }
    int done = 0;
    if (plan.way == Way::NewFile) {
        // Something that appeared at the name meanwhile is not replaced.
        done = ::renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, plan.target.name.c_str(),
                           RENAME_NOREPLACE);
        if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
            done = ::link(fresh.path().c_str(), plan.target.name.c_str());
        }
        if (done != 0) {
            return failed(FileStatus::WriteFailed, errno);
        }
        if (::access(fresh.path().c_str(), F_OK) != 0) {
            fresh.release();
        }
    } else {
        if (::rename(fresh.path().c_str(), plan.target.name.c_str()) != 0) {
            const int error = errno;
            renameRefused = true;
            // Opened again for a saver whose pieces it holds.
            fresh.reopen();
            return failed(FileStatus::WriteFailed, error);
        }
        fresh.release();
    }
    syncFolder(plan.target.folder);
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

// A whole copy of the old content, beside the file where its folder allows, else in memory.
struct OldCopy {
    std::optional<BesideFile> file;
    std::string memory;
    off_t size = 0;

    Content content() const {
        return file ? Content::inFile(file->fd(), size) : Content::inMemory(memory);
    }
};

FileResult keepCopy(int fd, const std::string& folder, off_t size, OldCopy& copy) {
    copy.size = size;
    copy.file = createBeside(folder, S_IRUSR | S_IWUSR);
    if (copy.file && writeContent(copy.file->fd(), Content::inFile(fd, size)) &&
        syncFile(copy.file->fd())) {
        // The copy is found again after a crash in the middle of the write.
        syncFolder(folder);
        return {};
    }
    copy.file.reset();
    try {
        copy.memory.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return failed(FileStatus::WriteFailed, ENOMEM);
    }
    if (!posix::readExactly(fd, copy.memory.data(), copy.memory.size(), 0)) {
        return failed(FileStatus::WriteFailed, errno);
    }
    return {};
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

// A copy held only in memory goes where the system keeps temporary files; empty if it cannot.
std::string keepInTemporaryFolder(const Content& old) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::optional<BesideFile> saved = createBeside(folder, S_IRUSR | S_IWUSR);
    if (saved && writeContent(saved->fd(), old) && syncFile(saved->fd())) {
        return saved->release();
    }
    return {};
}

// Puts the old content back after the write failed with error, and checks it is there.
FileResult restoreOld(int fd, OldCopy& old, int error) {
    const Content content = old.content();
    if (writeContent(fd, content) && ::ftruncate(fd, old.size) == 0 && syncFile(fd) &&
        holdsContent(fd, content)) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    result.keptCopy = old.file ? old.file->release() : keepInTemporaryFolder(content);
    return result;
}

// Writes the text into the existing file in place, keeping a whole copy of the old content
// until the new text is on disk.
FileResult writeInPlace(const Target& target, const Content& text) {
    if (!target.readable) {
        return failed(FileStatus::WriteFailed, EACCES);
    }
    const Fd file = openForWriting(target);
    if (!file) {
        return failed(FileStatus::WriteFailed, errno);
    }
    const int fd = file.get();
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        return failed(FileStatus::WriteFailed, errno);
    }
    OldCopy old;
    if (const FileResult kept = keepCopy(fd, target.folder, before.st_size, old); !kept.ok()) {
        return kept;
    }
    const Xattrs xattrs = xattrsOf(fd);
    if (const int error = reserveRoom(fd, text.size, before.st_size); error != 0) {
        return failed(FileStatus::WriteFailed, error);
    }
    if (!writeText(fd, text, before.st_size)) {
        return restoreOld(fd, old, errno);
    }
    keepAttributes(fd, before, xattrs);
    return {};
}

// ---- Output of unknown length ----

// The pieces gather in the fresh file, in a spool file beside the target, or in memory, and are
// written out in pieces of kPiece.
class PosixSaver final : public detail::SaverWork {
public:
    FileResult prepare(const std::string& path) override {
        const FileResult planned = makePlan(path, plan_);
        if (planned.ok() && plan_.way == Way::InPlace) {
            // Where the folder takes no new file, the pieces gather in memory instead.
            spool_ = createBeside(plan_.target.folder, S_IRUSR | S_IWUSR);
        }
        return planned;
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

    FileResult put() override {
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
            if (spool_->fd() < 0) {
                return put;
            }
        }
        if (spool_) {
            return writeInPlace(plan_.target, Content::inFile(spool_->fd(), written_));
        }
        return writeInPlace(plan_.target, Content::inMemory(memory_));
    }

private:
    int fileFd() const { return plan_.fresh ? plan_.fresh->fd() : spool_ ? spool_->fd() : -1; }

    FileResult writeOut(std::string_view bytes) {
        if (!posix::writeAt(fileFd(), bytes, written_)) {
            return failed(FileStatus::WriteFailed, errno);
        }
        written_ += static_cast<off_t>(bytes.size());
        return {};
    }

    Plan plan_;
    std::optional<BesideFile> spool_;
    std::string memory_;
    std::string buffer_;
    off_t written_ = 0;
};

} // namespace

namespace detail {

std::unique_ptr<SaverWork> makeSaverWork() {
    return std::make_unique<PosixSaver>();
}

int usedAfterCommit() {
    return EINVAL;
}

} // namespace detail

FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? failed(FileStatus::Missing, errno)
                                                   : failed(FileStatus::OpenFailed, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(FileStatus::NotRegular, 0);
    }
    // O_NONBLOCK: a FIFO swapped in after the look opens at once instead of waiting.
    const Fd fd = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return errno == ENOENT ? failed(FileStatus::Missing, errno)
                               : failed(FileStatus::OpenFailed, errno);
    }
    if (::fstat(fd.get(), &st) != 0) {
        return failed(FileStatus::OpenFailed, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(FileStatus::NotRegular, 0);
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // No further than the length at opening: a file that keeps growing still ends.
    const off_t size = st.st_size;
    std::string piece(static_cast<std::size_t>(std::min<off_t>(size, kPiece)), '\0');
    for (off_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(kPiece, size - at));
        const ssize_t got = posix::readSome(fd.get(), piece.data(), want);
        if (got < 0) {
            return failed(FileStatus::ReadFailed, errno);
        }
        if (got == 0) {
            break;
        }
        sink(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        at += got;
    }
    return {};
}

FileResult saveFile(const std::string& path, std::string_view bytes) {
    Plan plan;
    if (const FileResult planned = makePlan(path, plan); !planned.ok()) {
        return planned;
    }
    if (plan.fresh) {
        // No room is taken first: a write that fails here touches only the fresh file.
        if (!posix::writeAt(plan.fresh->fd(), bytes, 0)) {
            return failed(FileStatus::WriteFailed, errno);
        }
        bool renameRefused = false;
        FileResult put = putInPlace(plan, renameRefused);
        if (!renameRefused) {
            return put;
        }
        plan.fresh.reset();
    }
    return writeInPlace(plan.target, Content::inMemory(bytes));
}

} // namespace parvelin
