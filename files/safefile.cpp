// SPDX-License-Identifier: GPL-3.0-or-later
#include "safefile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace parvelin {

namespace {

// Small enough to stay in the cache while it is converted or compared.
constexpr std::size_t kPiece = std::size_t{256} * 1024;
// Short, so that it fits beside a name of any length.
constexpr std::string_view kBesidePrefix = ".~pv";
constexpr int kNameTries = 64;

FileResult failed(FileStatus status, int error) {
    return {status, error, {}};
}

// Eight random hex digits for a name nobody else uses.
std::string randomSuffix() {
    std::random_device source;
    const std::uint32_t value = source();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix(8, '0');
    for (int i = 0; i < 8; ++i) {
        suffix[static_cast<std::size_t>(i)] = kHex[(value >> (4 * i)) & 0xF];
    }
    return suffix;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        '/'
#endif
    );
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string besideName(const std::string& folder) {
    return folder + '/' + std::string(kBesidePrefix) + randomSuffix();
}

} // namespace

#ifndef _WIN32

namespace {

// ---- Descriptors and whole reads and writes ----

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

Fd openFile(const std::string& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

bool writeAt(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t done = ::pwrite(fd, data, size, offset);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

// Exactly size bytes, or false: a file that ended early reads as EIO.
bool readAt(int fd, char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t done = ::pread(fd, data, size, offset);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (done == 0) {
            errno = EIO;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

bool syncFile(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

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
        if (!readAt(content.fd, buffer.data(), length, at) ||
            !each(std::string_view(buffer.data(), length), at)) {
            return false;
        }
    }
    return true;
}

bool writeContent(int fd, const Content& content) {
    if (content.fd < 0) {
        return writeAt(fd, content.memory.data(), content.memory.size(), 0);
    }
    std::string buffer;
    return forEachPiece(content, buffer, [fd](std::string_view piece, off_t at) {
        return writeAt(fd, piece.data(), piece.size(), at);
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
        return readAt(fd, onDisk.data(), piece.size(), at) &&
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
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string path = besideName(folder);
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

// Writes the text into the existing file in place, keeping a whole copy of the old content
// (beside the file where its folder allows, else in memory) until the new text is on disk.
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
    const off_t oldSize = before.st_size;

    std::optional<BesideFile> copyFile = createBeside(target.folder, S_IRUSR | S_IWUSR);
    std::string copyMemory;
    Content old;
    if (copyFile && writeContent(copyFile->fd(), Content::inFile(fd, oldSize)) &&
        syncFile(copyFile->fd())) {
        // The copy is found again after a crash in the middle of the write.
        syncFolder(target.folder);
        old = Content::inFile(copyFile->fd(), oldSize);
    } else {
        copyFile.reset();
        try {
            copyMemory.resize(static_cast<std::size_t>(oldSize));
        } catch (const std::bad_alloc&) {
            return failed(FileStatus::WriteFailed, ENOMEM);
        }
        if (!readAt(fd, copyMemory.data(), copyMemory.size(), 0)) {
            return failed(FileStatus::WriteFailed, errno);
        }
        old = Content::inMemory(copyMemory);
    }
    const Xattrs xattrs = xattrsOf(fd);

    if (text.size > oldSize) {
        if (const int error = reserve(fd, text.size); error != 0) {
            struct stat now {};
            if (::fstat(fd, &now) == 0 && now.st_size != oldSize) {
                static_cast<void>(::ftruncate(fd, oldSize));
            }
            return failed(FileStatus::WriteFailed, error);
        }
    }
    if (writeContent(fd, text) && (text.size >= oldSize || ::ftruncate(fd, text.size) == 0) &&
        syncFile(fd)) {
        // A write by anyone but root drops set-id bits; the owner may put them back.
        struct stat after {};
        if (::fstat(fd, &after) == 0 && after.st_mode != before.st_mode) {
            ::fchmod(fd, before.st_mode & 07777);
        }
        restoreXattrs(fd, xattrs);
        return {};
    }
    const int error = errno;
    const bool restored = writeContent(fd, old) && ::ftruncate(fd, oldSize) == 0 && syncFile(fd) &&
                          holdsContent(fd, old);
    if (restored) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    if (copyFile) {
        result.keptCopy = copyFile->release();
        return result;
    }
    // The only copy is in memory: it goes where the system keeps temporary files.
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::optional<BesideFile> saved = createBeside(folder, S_IRUSR | S_IWUSR);
    if (saved && writeContent(saved->fd(), old) && syncFile(saved->fd())) {
        result.keptCopy = saved->release();
    }
    return result;
}

} // namespace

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
        const ssize_t got = ::read(fd.get(), piece.data(), want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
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
        if (!writeAt(plan.fresh->fd(), bytes.data(), bytes.size(), 0)) {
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

struct FileSaver::State {
    bool prepared = false;
    bool committed = false;
    FileResult failure;
    Plan plan;
    // Where the pieces gather: the fresh file, a spool file beside the target, or memory.
    std::optional<BesideFile> spool;
    std::string memory;
    std::string buffer;
    off_t written = 0;

    int fileFd() const { return plan.fresh ? plan.fresh->fd() : spool ? spool->fd() : -1; }

    void prepare(const std::string& path) {
        prepared = true;
        failure = makePlan(path, plan);
        if (failure.ok() && plan.way == Way::InPlace) {
            // Where the folder takes no new file, the pieces gather in memory instead.
            spool = createBeside(plan.target.folder, S_IRUSR | S_IWUSR);
        }
    }

    bool flush() {
        if (buffer.empty()) {
            return true;
        }
        if (!writeAt(fileFd(), buffer.data(), buffer.size(), written)) {
            failure = failed(FileStatus::WriteFailed, errno);
            return false;
        }
        written += static_cast<off_t>(buffer.size());
        buffer.clear();
        return true;
    }
};

FileSaver::FileSaver(std::string path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {}

FileSaver::~FileSaver() = default;

FileResult FileSaver::append(std::string_view piece) {
    State& state = *state_;
    if (!state.prepared) {
        state.prepare(path_);
    }
    if (!state.failure.ok()) {
        return state.failure;
    }
    if (state.committed) {
        return failed(FileStatus::WriteFailed, EINVAL);
    }
    try {
        if (state.fileFd() < 0) {
            state.memory.append(piece);
            return {};
        }
        if (state.buffer.size() + piece.size() > kPiece && !state.flush()) {
            return state.failure;
        }
        if (piece.size() >= kPiece) {
            if (!writeAt(state.fileFd(), piece.data(), piece.size(), state.written)) {
                state.failure = failed(FileStatus::WriteFailed, errno);
                return state.failure;
            }
            state.written += static_cast<off_t>(piece.size());
        } else {
            state.buffer.append(piece);
        }
    } catch (const std::bad_alloc&) {
        state.failure = failed(FileStatus::WriteFailed, ENOMEM);
        return state.failure;
    }
    return {};
}

FileResult FileSaver::commit() {
    State& state = *state_;
    if (!state.prepared) {
        state.prepare(path_);
    }
    if (!state.failure.ok() || !state.flush()) {
        return state.failure;
    }
    if (state.committed) {
        return failed(FileStatus::WriteFailed, EINVAL);
    }
    state.committed = true;
    Plan& plan = state.plan;
    if (plan.fresh) {
        bool renameRefused = false;
        FileResult put = putInPlace(plan, renameRefused);
        if (!renameRefused) {
            return put;
        }
        // The old file is still there and can take the text in place; the fresh file is the
        // spool for that.
        state.spool = std::move(plan.fresh);
        plan.fresh.reset();
        if (state.spool->fd() < 0) {
            return put;
        }
    }
    if (state.spool) {
        return writeInPlace(plan.target, Content::inFile(state.spool->fd(), state.written));
    }
    return writeInPlace(plan.target, Content::inMemory(state.memory));
}

#else // _WIN32

namespace {

// Paths arrive as UTF-8; Windows takes UTF-16.
std::wstring widePath(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                             static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                          wide.data(), length);
    return wide;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

int lastError() {
    return static_cast<int>(::GetLastError());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool missingError(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool seekTo(HANDLE handle, std::int64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != 0;
}

bool writeWhole(HANDLE handle, std::string_view bytes) {
    if (!seekTo(handle, 0)) {
        return false;
    }
    while (!bytes.empty()) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPiece));
        DWORD done = 0;
        if (!::WriteFile(handle, bytes.data(), want, &done, nullptr) || done == 0) {
            return false;
        }
        bytes.remove_prefix(done);
    }
    return true;
}

bool readWhole(HANDLE handle, std::string& bytes) {
    if (!seekTo(handle, 0)) {
        return false;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, kPiece));
        DWORD done = 0;
        if (!::ReadFile(handle, bytes.data() + at, want, &done, nullptr) || done == 0) {
            return false;
        }
        at += done;
    }
    return true;
}

bool setLength(HANDLE handle, std::int64_t size) {
    return seekTo(handle, size) && ::SetEndOfFile(handle) != 0;
}

// A disk file, not a console, pipe or device.
bool isDiskFile(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return ::GetFileType(handle) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::pair<std::wstring, Handle>> createBeside(const std::string& folder) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::wstring path = widePath(besideName(folder));
        Handle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle) {
            return std::make_pair(std::move(path), std::move(handle));
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string narrowPath(const std::wstring& path) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), narrow.data(),
                          length, nullptr, nullptr);
    return narrow;
}

struct WinTarget {
    std::wstring wide;
    std::string folder;
    bool exists = false;
    Handle old; // the existing file, open for reading and writing
    DWORD links = 1;
};

FileResult openWinTarget(const std::string& path, WinTarget& target) {
    target.wide = widePath(path);
    if (target.wide.empty()) {
        return failed(FileStatus::OpenFailed, ERROR_INVALID_NAME);
    }
    target.folder = folderOf(path);
    const DWORD attributes = ::GetFileAttributesW(target.wide.c_str());
    target.exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (!target.exists) {
        return {};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failed(FileStatus::NotRegular, 0);
    }
    target.old = Handle(::CreateFileW(target.wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target.old) {
        return failed(FileStatus::OpenFailed, lastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!isDiskFile(target.old.get()) || !::GetFileInformationByHandle(target.old.get(), &info)) {
        return failed(FileStatus::NotRegular, 0);
    }
    target.links = info.nNumberOfLinks;
    return {};
}

// A file of the saver's own beside the target, deleted again unless it was put in place.
struct Fresh {
    std::wstring path;
    Handle handle;

    Fresh(std::wstring name, Handle file) : path(std::move(name)), handle(std::move(file)) {}
    ~Fresh() {
        handle.reset();
        if (!path.empty()) {
            ::DeleteFileW(path.c_str());
        }
    }
    Fresh(Fresh&& other) noexcept
        : path(std::exchange(other.path, {})), handle(std::move(other.handle)) {}
    Fresh& operator=(Fresh&&) = delete;
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
};

std::optional<Fresh> createFresh(const std::string& folder) {
    auto made = createBeside(folder);
    if (!made) {
        return std::nullopt;
    }
    return Fresh(std::move(made->first), std::move(made->second));
}

// Puts the fully written fresh file under the target's name. refused tells that an existing
// target could not be replaced and is still there, to be written in place.
FileResult putFresh(WinTarget& target, Fresh& fresh, bool& refused) {
    refused = false;
    if (!::FlushFileBuffers(fresh.handle.get())) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    fresh.handle.reset();
    if (!target.exists) {
        if (!::MoveFileExW(fresh.path.c_str(), target.wide.c_str(), MOVEFILE_WRITE_THROUGH)) {
            return failed(FileStatus::WriteFailed, lastError());
        }
        fresh.path.clear();
        return {};
    }
    target.old.reset();
    // ReplaceFileW keeps the old file's ACL, attributes and streams on the new one.
    if (::ReplaceFileW(target.wide.c_str(), fresh.path.c_str(), nullptr,
                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        fresh.path.clear();
        return {};
    }
    const int error = lastError();
    target.old = Handle(::CreateFileW(target.wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    refused = target.old && isDiskFile(target.old.get());
    return failed(FileStatus::WriteFailed, error);
}

// Writes the text into the existing file, with its old content kept in memory until the new
// text is on disk, and put back and checked on any failure.
FileResult writeInPlace(const WinTarget& target, std::string_view bytes) {
    const HANDLE old = target.old.get();
    LARGE_INTEGER oldSize{};
    if (!::GetFileSizeEx(old, &oldSize)) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    std::string copy;
    try {
        copy.resize(static_cast<std::size_t>(oldSize.QuadPart));
    } catch (const std::bad_alloc&) {
        return failed(FileStatus::WriteFailed, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!readWhole(old, copy)) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    const auto newSize = static_cast<std::int64_t>(bytes.size());
    // Taking the room first makes a full disk fail before the old text is touched.
    if (newSize > oldSize.QuadPart && !setLength(old, newSize)) {
        const int error = lastError();
        setLength(old, oldSize.QuadPart);
        return failed(FileStatus::WriteFailed, error);
    }
    if (writeWhole(old, bytes) && setLength(old, newSize) && ::FlushFileBuffers(old) != 0) {
        return {};
    }
    const int error = lastError();
    std::string check(copy.size(), '\0');
    if (writeWhole(old, copy) && setLength(old, oldSize.QuadPart) && ::FlushFileBuffers(old) != 0 &&
        readWhole(old, check) && check == copy) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    wchar_t tempFolder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, tempFolder);
    if (length > 0) {
        if (auto saved = createFresh(narrowPath(std::wstring(tempFolder, length)))) {
            if (writeWhole(saved->handle.get(), copy) &&
                ::FlushFileBuffers(saved->handle.get()) != 0) {
                result.keptCopy = narrowPath(saved->path);
                saved->path.clear();
            }
        }
    }
    return result;
}

} // namespace

FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink) {
    const std::wstring wide = widePath(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return failed(missingError(error) ? FileStatus::Missing : FileStatus::OpenFailed,
                      static_cast<int>(error));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failed(FileStatus::NotRegular, 0);
    }
    const Handle handle(::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        return failed(missingError(error) ? FileStatus::Missing : FileStatus::OpenFailed,
                      static_cast<int>(error));
    }
    if (!isDiskFile(handle.get())) {
        return failed(FileStatus::NotRegular, 0);
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size)) {
        return failed(FileStatus::OpenFailed, lastError());
    }
    std::string piece(static_cast<std::size_t>(std::min<std::int64_t>(size.QuadPart, kPiece)),
                      '\0');
    for (std::int64_t at = 0; at < size.QuadPart;) {
        const auto want = static_cast<DWORD>(std::min<std::int64_t>(kPiece, size.QuadPart - at));
        DWORD got = 0;
        if (!::ReadFile(handle.get(), piece.data(), want, &got, nullptr)) {
            return failed(FileStatus::ReadFailed, lastError());
        }
        if (got == 0) {
            break;
        }
        sink(std::string_view(piece.data(), got));
        at += got;
    }
    return {};
}

// Replaced by a fully written file where it has one name and the folder takes a new file,
// otherwise written in place.
FileResult saveFile(const std::string& path, std::string_view bytes) {
    WinTarget target;
    if (const FileResult opened = openWinTarget(path, target); !opened.ok()) {
        return opened;
    }
    if (!target.exists || target.links == 1) {
        std::optional<Fresh> fresh = createFresh(target.folder);
        if (!fresh && !target.exists) {
            return failed(FileStatus::OpenFailed, lastError());
        }
        if (fresh) {
            if (!setLength(fresh->handle.get(), static_cast<std::int64_t>(bytes.size())) ||
                !writeWhole(fresh->handle.get(), bytes)) {
                return failed(FileStatus::WriteFailed, lastError());
            }
            bool refused = false;
            FileResult put = putFresh(target, *fresh, refused);
            if (!refused) {
                return put;
            }
        }
    }
    return writeInPlace(target, bytes);
}

// The pieces gather in a fresh file beside the target where it can be replaced, else in memory.
struct FileSaver::State {
    bool prepared = false;
    bool committed = false;
    FileResult failure;
    WinTarget target;
    std::optional<Fresh> fresh;
    std::string memory;

    void prepare(const std::string& path) {
        prepared = true;
        failure = openWinTarget(path, target);
        if (!failure.ok() || (target.exists && target.links != 1)) {
            return;
        }
        if (std::optional<Fresh> made = createFresh(target.folder)) {
            fresh.emplace(std::move(*made));
        } else if (!target.exists) {
            failure = failed(FileStatus::OpenFailed, lastError());
        }
    }
};

FileSaver::FileSaver(std::string path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {}

FileSaver::~FileSaver() = default;

FileResult FileSaver::append(std::string_view piece) {
    State& state = *state_;
    if (!state.prepared) {
        state.prepare(path_);
    }
    if (!state.failure.ok()) {
        return state.failure;
    }
    if (state.committed) {
        return failed(FileStatus::WriteFailed, ERROR_INVALID_FUNCTION);
    }
    if (state.fresh) {
        while (!piece.empty()) {
            const auto want = static_cast<DWORD>(std::min<std::size_t>(piece.size(), kPiece));
            DWORD done = 0;
            if (!::WriteFile(state.fresh->handle.get(), piece.data(), want, &done, nullptr) ||
                done == 0) {
                state.failure = failed(FileStatus::WriteFailed, lastError());
                return state.failure;
            }
            piece.remove_prefix(done);
        }
        return {};
    }
    try {
        state.memory.append(piece);
    } catch (const std::bad_alloc&) {
        state.failure = failed(FileStatus::WriteFailed, ERROR_NOT_ENOUGH_MEMORY);
        return state.failure;
    }
    return {};
}

FileResult FileSaver::commit() {
    State& state = *state_;
    if (!state.prepared) {
        state.prepare(path_);
    }
    if (!state.failure.ok()) {
        return state.failure;
    }
    if (state.committed) {
        return failed(FileStatus::WriteFailed, ERROR_INVALID_FUNCTION);
    }
    state.committed = true;
    if (state.fresh) {
        bool refused = false;
        FileResult put = putFresh(state.target, *state.fresh, refused);
        if (!refused) {
            return put;
        }
        // The old file could not be replaced: the gathered text goes into it in place.
        const Handle gathered(::CreateFileW(state.fresh->path.c_str(), GENERIC_READ, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        if (!gathered || !::GetFileSizeEx(gathered.get(), &size)) {
            return failed(FileStatus::WriteFailed, lastError());
        }
        try {
            state.memory.resize(static_cast<std::size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return failed(FileStatus::WriteFailed, ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!readWhole(gathered.get(), state.memory)) {
            return failed(FileStatus::WriteFailed, lastError());
        }
    }
    return writeInPlace(state.target, state.memory);
}

#endif // _WIN32

} // namespace parvelin
