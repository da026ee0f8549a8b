// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer on POSIX systems.
#include "posixio.h"
#include "safefile.h"
#include "safefile_shared.h"
#include "unfinished.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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
using detail::kBesidePrefix;
using detail::kNameTries;
using detail::kPiece;
using detail::randomSuffix;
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

// ---- Locks ----

// Locks of the open file description: they keep other processes and this one's other
// descriptors off alike, and go with the last descriptor, even when a saver is killed.
bool lockWhole(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            // A file system without such locks is still saved to, as it always was.
            return errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP;
        }
    }
    return true;
}

// Whether a saver is still at work on a file it made: it holds the file locked until it ends.
bool heldBySaver(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// ---- Finding a file, a folder at a time ----

Fd openAt(int folder, const std::string& name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

Fd duplicate(int fd) {
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Makes a rename or a new name in the folder durable. A folder that cannot be flushed at all
// (some file systems refuse, and one its user may not read cannot be opened for it) does not
// undo the rename that already happened.
void syncFolder(int folder) {
    const Fd fd = openAt(folder, ".", O_RDONLY | O_DIRECTORY);
    if (fd) {
        syncFile(fd.get());
    }
}

// A folder held open and the name of a file in it: everything after the walk is done relative
// to the folder, so nothing on the way can be swapped between a check and a use.
struct Place {
    Fd folder;         // opened for a path only: it need not be readable
    std::string shown; // the folder as the caller named it, for messages; empty for "."
    std::string name;  // one part, without a slash
};

// The kernel's protected_symlinks rule, for every link on the way: in a sticky folder that
// anyone may write, a link is followed only when it is the user's own or the folder owner's,
// so that a link another user planted there cannot send a save or a load elsewhere.
bool mayFollow(const struct stat& folder, const struct stat& link) {
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & kShared) != kShared || link.st_uid == folder.st_uid ||
           link.st_uid == ::geteuid();
}

// The parts of a path, last first, so that the next one to walk is at the back.
void pushParts(std::string_view text, std::vector<std::string>& parts) {
    std::vector<std::string> ahead;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t slash = std::min(text.find('/', at), text.size());
        if (slash > at) {
            ahead.emplace_back(text.substr(at, slash - at));
        }
        at = slash + 1;
    }
    // A name that ends in a slash names a folder.
    if (text.ends_with('/')) {
        ahead.emplace_back(".");
    }
    parts.insert(parts.end(), ahead.rbegin(), ahead.rend());
}

int readLink(int fd, std::size_t hint, std::string& link) {
    link.assign(std::max<std::size_t>(hint, 255) + 1, '\0');
    ssize_t length = 0;
    while ((length = ::readlinkat(fd, "", link.data(), link.size())) ==
           static_cast<ssize_t>(link.size())) {
        link.resize(link.size() * 2);
    }
    if (length < 0) {
        return errno;
    }
    link.resize(static_cast<std::size_t>(length));
    return 0;
}

// Walks to the folder of path's last part, following symbolic links by hand where mayFollow
// lets it; the last part need not exist. Returns 0 or the system's error number.
int findPlace(std::string_view path, Place& place) {
    constexpr int kMaxLinks = 40;
    if (path.empty()) {
        return ENOENT;
    }
    const std::string root = "/";
    Fd folder = openFile(path.starts_with('/') ? root : ".", O_PATH | O_DIRECTORY);
    if (!folder) {
        return errno;
    }
    std::string shown = path.starts_with('/') ? root : "";
    std::vector<std::string> parts;
    pushParts(path, parts);
    int links = 0;
    while (!parts.empty()) {
        std::string part = std::move(parts.back());
        parts.pop_back();
        const bool last = parts.empty();
        const Fd next = openAt(folder.get(), part, O_PATH | O_NOFOLLOW);
        struct stat st {};
        if (!next) {
            if (last && errno == ENOENT) {
                place = {std::move(folder), std::move(shown), std::move(part)};
                return 0;
            }
            return errno;
        }
        if (::fstat(next.get(), &st) != 0) {
            return errno;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat here {};
            if (++links > kMaxLinks) {
                return ELOOP;
            }
            if (::fstat(folder.get(), &here) != 0) {
                return errno;
            }
            if (!mayFollow(here, st)) {
                return EACCES;
            }
            std::string link;
            if (const int error = readLink(next.get(), static_cast<std::size_t>(st.st_size), link);
                error != 0) {
                return error;
            }
            if (link.empty()) {
                return ENOENT;
            }
            if (link.starts_with('/')) {
                folder = openFile(root, O_PATH | O_DIRECTORY);
                if (!folder) {
                    return errno;
                }
                shown = root;
            }
            pushParts(link, parts);
            continue;
        }
        if (last) {
            place = {std::move(folder), std::move(shown), std::move(part)};
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) {
            return ENOTDIR;
        }
        folder = duplicate(next.get());
        if (!folder) {
            return errno;
        }
        shown = shown.empty() ? part : shown.ends_with('/') ? shown + part : shown + '/' + part;
    }
    return ENOENT;
}

bool stillAtName(int folder, const std::string& name, const struct stat& st) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool stillAtName(const Place& place, const struct stat& st) {
    return stillAtName(place.folder.get(), place.name, st);
}

bool stillAtName(int folder, const std::string& name, int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && stillAtName(folder, name, st);
}

// ---- Names of what a save makes ----

// Everything a save makes carries a stem drawn from the file it saves, so that the next save
// or load of that file finds what an interrupted one left; the 30 bytes of such a name fit
// beside a name of any length.
enum class Kind : char {
    Work = 'n', // a new text, a gathering or a copy being written; left over once its saver is gone
    Copy = 'o', // the whole old text of an in-place save, not yet named to the user
    Named = 'r', // the same, named once: the next successful save of the file removes it
};
constexpr std::size_t kStemLength = kBesidePrefix.size() + 16;
constexpr std::size_t kMadeLength = kStemLength + 2 + 8;

std::uint64_t hashOf(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}
constexpr std::uint64_t kHashStart = 14695981039346656037ULL;

std::string stemOf(std::uint64_t hash) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string stem(kBesidePrefix);
    for (int shift = 60; shift >= 0; shift -= 4) {
        stem += kHex[(hash >> shift) & 0xF];
    }
    return stem;
}

// Beside the file its name tells it from its neighbours.
std::string besideStem(const Place& place) {
    return stemOf(hashOf(kHashStart, place.name));
}

// In the per-user folder, its folder's device and inode tell it too; empty when unknown.
std::string stateStem(const Place& place) {
    struct stat folder {};
    if (::fstat(place.folder.get(), &folder) != 0) {
        return {};
    }
    const std::string identity =
        std::to_string(folder.st_dev) + ':' + std::to_string(folder.st_ino) + '/' + place.name;
    return stemOf(hashOf(kHashStart, identity));
}

std::string madeName(std::string_view stem, Kind kind) {
    return std::string(stem) + '.' + static_cast<char>(kind) + randomSuffix();
}

// Where a copy goes when the file's folder takes no new file: $XDG_STATE_HOME/Parvelin, by
// default ~/.local/state/Parvelin; made on first use, for its user only.
Fd openStateFolder(bool create, std::string& shown) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') {
        shown = std::string(state) + "/Parvelin";
    } else if (home != nullptr && home[0] == '/') {
        shown = std::string(home) + "/.local/state/Parvelin";
    } else {
        return Fd();
    }
    Fd folder = openFile(shown, O_PATH | O_DIRECTORY);
    if (folder || !create) {
        return folder;
    }
    for (std::size_t slash = shown.find('/', 1);; slash = shown.find('/', slash + 1)) {
        const std::string upTo = shown.substr(0, slash);
        if (::mkdir(upTo.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            return Fd();
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    return openFile(shown, O_PATH | O_DIRECTORY);
}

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
        std::string renamed = name_;
        renamed[kStemLength + 1] = static_cast<char>(kind);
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
                                   Kind kind, mode_t mode) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = madeName(stem, kind);
        Fd fd = openAt(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd) {
            Fd hold = openAt(folder, name, O_RDONLY | O_NOFOLLOW);
            if (hold && !lockWhole(hold.get(), F_RDLCK)) {
                ::unlinkat(folder, name.c_str(), 0);
                continue;
            }
            // Another save that clears what killed saves left may have taken the file in the
            // moment before it was locked, and removed it: another name is tried then.
            if (hold && !stillAtName(folder, name, fd.get())) {
                continue;
            }
            Fd held = duplicate(folder);
            if (!held) {
                const int error = errno;
                ::unlinkat(folder, name.c_str(), 0);
                errno = error;
                return std::nullopt;
            }
            return BesideFile(std::move(held), shown, std::move(name), std::move(fd),
                              std::move(hold));
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<BesideFile> createBeside(const Place& place, Kind kind, mode_t mode) {
    return createIn(place.folder.get(), place.shown, besideStem(place), kind, mode);
}

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A file without a name in folder: nothing of it stays when the program ends, however it ends.
std::optional<BesideFile> createNameless(const std::string& folder, std::string_view stem) {
    Fd fd = openFile(folder, O_RDWR | O_TMPFILE, S_IRUSR | S_IWUSR);
    if (fd) {
        return BesideFile(Fd{}, {}, {}, std::move(fd), Fd{});
    }
    // Where the file system has no such files, a named one loses its name at once.
    const Fd opened = openFile(folder, O_PATH | O_DIRECTORY);
    if (!opened) {
        return std::nullopt;
    }
    std::optional<BesideFile> named =
        createIn(opened.get(), folder, stem, Kind::Work, S_IRUSR | S_IWUSR);
    if (named) {
        ::unlinkat(named->folder(), named->name().c_str(), 0);
        named->release();
    }
    return named;
}

// ---- What interrupted saves left ----

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The copies of old texts that earlier saves of one file kept, beside it and in the per-user
// folder; only the user's own files count, and none that a saver still works on.
class EarlierCopies {
public:
    // A save also removes what savers that are gone left half written.
    void find(const Place& place, bool removeLeftovers) {
        collect(place.folder.get(), place.shown, besideStem(place), removeLeftovers);
        std::string shown;
        const Fd state = openStateFolder(false, shown);
        const std::string stem = stateStem(place);
        if (state && !stem.empty()) {
            collect(state.get(), shown, stem, removeLeftovers);
        }
    }

    // The newest copy for the user to be told of (with unnamedOnly, only one never named
    // before); every copy not named before is marked as named from now on.
    std::string name(bool unnamedOnly) {
        const Entry* newest = nullptr;
        for (Entry& entry : entries_) {
            if (entry.found == Kind::Copy) {
                std::string renamed = entry.name;
                renamed[kStemLength + 1] = static_cast<char>(Kind::Named);
                if (::renameat(entry.folder.get(), entry.name.c_str(), entry.folder.get(),
                               renamed.c_str()) == 0) {
                    entry.name = std::move(renamed);
                }
            }
            if ((!unnamedOnly || entry.found == Kind::Copy) &&
                (newest == nullptr || newerThan(entry, *newest))) {
                newest = &entry;
            }
        }
        return newest == nullptr ? std::string() : newest->path();
    }

    // After a successful save: the copies that were named before it are of no more use.
    void removeNamed() const {
        for (const Entry& entry : entries_) {
            if (entry.found == Kind::Named) {
                ::unlinkat(entry.folder.get(), entry.name.c_str(), 0);
            }
        }
    }

private:
    struct Entry {
        Fd folder;
        std::string shown;
        std::string name;
        Kind found;
        struct timespec changed;

        std::string path() const {
            return shown.ends_with('/') || shown.empty() ? shown + name : shown + '/' + name;
        }
    };

    static bool newerThan(const Entry& a, const Entry& b) {
        return a.changed.tv_sec != b.changed.tv_sec ? a.changed.tv_sec > b.changed.tv_sec
                                                    : a.changed.tv_nsec > b.changed.tv_nsec;
    }

    // Only while holding the file's lock: a saver that has just made it and not yet locked it
    // waits, finds it gone and makes another. One its owner may not write was given the mode
    // of the file it stands in for, which happens only once it is locked: with no lock on it
    // now, its saver is gone.
    static void removeLeftover(int folder, const std::string& name) {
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

    void collect(int folder, const std::string& shown, const std::string& stem,
                 bool removeLeftovers) {
        Fd listed = openAt(folder, ".", O_RDONLY | O_DIRECTORY);
        if (!listed) {
            return;
        }
        const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed.get()));
        if (!dir) {
            return;
        }
        static_cast<void>(listed.release());
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.size() != kMadeLength || !name.starts_with(stem) || name[kStemLength] != '.') {
                continue;
            }
            const char kind = name[kStemLength + 1];
            if (kind != static_cast<char>(Kind::Work) && kind != static_cast<char>(Kind::Copy) &&
                kind != static_cast<char>(Kind::Named)) {
                continue;
            }
            const Fd fd = openAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != ::geteuid() || heldBySaver(fd.get())) {
                continue;
            }
            if (kind == static_cast<char>(Kind::Work)) {
                if (removeLeftovers) {
                    removeLeftover(folder, name);
                }
                continue;
            }
            Fd held = duplicate(folder);
            if (held) {
                entries_.push_back(
                    {std::move(held), shown, name, static_cast<Kind>(kind), st.st_mtim});
            }
        }
    }

    std::vector<Entry> entries_;
};

// ---- The file a save goes to ----

struct Target {
    Place place;
    Fd fd; // the existing file, open for reading (or only writing) and locked; empty for a new file
    bool readable = false;
    struct stat st {};
};

// Opened for a look only, so that a save that renames leaves no write on the old file that
// someone watching it would take for a change, and locked shared: that keeps every save that
// writes in place off it (those lock it exclusively), while two saves that each put a whole new
// file at the name cannot mix.
FileResult openTarget(const std::string& path, Target& target) {
    constexpr int kTries = 64;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (const int error = findPlace(path, target.place); error != 0) {
            return failed(FileStatus::OpenFailed, error);
        }
        const int folder = target.place.folder.get();
        const std::string& name = target.place.name;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? FileResult{} : failed(FileStatus::OpenFailed, errno);
        }
        // Not even opened: opening a device can do something, and a FIFO can wait for a reader.
        if (!S_ISREG(st.st_mode)) {
            return failed(FileStatus::NotRegular, 0);
        }
        const int flags = O_NONBLOCK | O_NOFOLLOW;
        target.fd = openAt(folder, name, O_RDONLY | flags);
        target.readable = static_cast<bool>(target.fd);
        if (!target.fd && errno == EACCES) {
            target.fd = openAt(folder, name, O_WRONLY | flags);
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
        if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
            return failed(FileStatus::OpenFailed, errno);
        }
        if (!lockWhole(target.fd.get(), target.readable ? F_RDLCK : F_WRLCK)) {
            return failed(FileStatus::OpenFailed, errno);
        }
        // Another save may have put a new file at the name while this one waited.
        if (stillAtName(target.place, target.st)) {
            return {};
        }
        target.fd.reset();
    }
    return failed(FileStatus::OpenFailed, ESTALE);
}

// The same file as the look saw, open for reading and writing.
Fd openForWriting(const Target& target) {
    Fd fd = openAt(target.place.folder.get(), target.place.name, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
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

// What a save gets when another one changed the file under it before it wrote a byte: it
// starts again.
bool raced(const FileResult& result) {
    return result.status == FileStatus::WriteFailed && result.error == ESTALE;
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

FileResult makePlan(const std::string& path, Plan& plan) {
    if (const FileResult opened = openTarget(path, plan.target); !opened.ok()) {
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
        if (done != 0) {
            return failed(FileStatus::WriteFailed, errno == EEXIST ? ESTALE : errno);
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
// per-user folder; written under a working name and renamed when whole, so that a copy found
// after a kill always holds the whole old text.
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
    std::string shown;
    const Fd state = openStateFolder(true, shown);
    const std::string stem = stateStem(place);
    if (!state || stem.empty()) {
        return std::nullopt;
    }
    return keepIn(state.get(), shown, stem);
}

// A whole copy of the old content, on disk where a folder takes it, else in memory.
struct OldCopy {
    std::optional<BesideFile> file;
    std::string memory;
    off_t size = 0;

    Content content() const {
        return file ? Content::inFile(file->fd(), size) : Content::inMemory(memory);
    }
};

FileResult keepCopy(int fd, const Place& place, off_t size, OldCopy& copy) {
    copy.size = size;
    copy.file = keepOldText(place, fd, size);
    if (copy.file) {
        return {};
    }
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
std::string keepInTemporaryFolder(const Place& place, const Content& old) {
    const std::string folder = temporaryFolder();
    const Fd opened = openFile(folder, O_PATH | O_DIRECTORY);
    if (!opened) {
        return {};
    }
    std::optional<BesideFile> saved =
        createIn(opened.get(), folder, besideStem(place), Kind::Copy, S_IRUSR | S_IWUSR);
    if (saved && writeContent(saved->fd(), old) && syncFile(saved->fd())) {
        return saved->release();
    }
    return {};
}

// Puts the old content back after the write failed with error, and checks it is there.
FileResult restoreOld(int fd, const Place& place, OldCopy& old, int error) {
    const Content content = old.content();
    if (writeContent(fd, content) && ::ftruncate(fd, old.size) == 0 && syncFile(fd) &&
        holdsContent(fd, content)) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    result.keptCopy = old.file ? old.file->release() : keepInTemporaryFolder(place, content);
    return result;
}

// Writes the text into the existing file in place, keeping a whole copy of the old content
// until the new text is on disk.
FileResult writeInPlace(Target& target, const Content& text) {
    if (!target.readable) {
        return failed(FileStatus::WriteFailed, EACCES);
    }
    const Fd file = openForWriting(target);
    if (!file) {
        return failed(FileStatus::WriteFailed, errno);
    }
    const int fd = file.get();
    // The shared lock gives way to an exclusive one on the descriptor that writes; it is let go
    // first, or two such saves would each wait for the other's.
    lockWhole(target.fd.get(), F_UNLCK);
    if (!lockWhole(fd, F_WRLCK)) {
        return failed(FileStatus::WriteFailed, errno);
    }
    if (!stillAtName(target.place, target.st)) {
        return failed(FileStatus::WriteFailed, ESTALE);
    }
    // From here on a signal waits until the file holds the whole new text or the old one again
    // (and the copy is gone): cut off in the middle, the write would leave it half new.
    const detail::HeldSignals held;
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        return failed(FileStatus::WriteFailed, errno);
    }
    OldCopy old;
    if (const FileResult kept = keepCopy(fd, target.place, before.st_size, old); !kept.ok()) {
        return kept;
    }
    const Xattrs xattrs = xattrsOf(fd);
    if (const int error = reserveRoom(fd, text.size, before.st_size); error != 0) {
        return failed(FileStatus::WriteFailed, error);
    }
    if (!writeText(fd, text, before.st_size)) {
        return restoreOld(fd, target.place, old, errno);
    }
    keepAttributes(fd, before, xattrs);
    return {};
}

FileResult saveOnce(const std::string& path, std::string_view bytes) {
    Plan plan;
    if (const FileResult planned = makePlan(path, plan); !planned.ok()) {
        return planned;
    }
    FileResult result;
    bool renameRefused = false;
    if (plan.fresh) {
        // No room is taken first: a write that fails here touches only the fresh file.
        if (!posix::writeAt(plan.fresh->fd(), bytes, 0)) {
            result = failed(FileStatus::WriteFailed, errno);
        } else {
            result = putInPlace(plan, renameRefused);
        }
        if (renameRefused) {
            plan.fresh.reset();
        }
    }
    if (!plan.fresh && (plan.way == Way::InPlace || renameRefused)) {
        result = writeInPlace(plan.target, Content::inMemory(bytes));
    }
    if (!raced(result)) {
        settle(plan, result);
    }
    return result;
}

// ---- Output of unknown length ----

// The pieces gather in the fresh file, in a spool file beside the target or in the temporary
// folder, and are written out in pieces of kPiece; in memory only where no file can be made.
class PosixSaver final : public detail::SaverWork {
public:
    FileResult prepare(const std::string& path) override {
        path_ = path;
        // Signals are not held here: the plan may wait for another save's lock. A signal before
        // the fresh file is marked leaves a leftover that the next save removes.
        const FileResult planned = makePlan(path, plan_);
        markGathering();
        if (planned.ok() && plan_.way == Way::InPlace) {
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
        FileResult result = putGathered();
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
            if (spool_->fd() < 0) {
                return put;
            }
        }
        if (spool_) {
            return writeGathered(Content::inFile(spool_->fd(), written_));
        }
        return writeGathered(Content::inMemory(memory_));
    }

    // Another save may put a new file at the name while this one waits for its turn to write
    // in place; the gathered text then goes into that one.
    FileResult writeGathered(const Content& text) {
        constexpr int kTries = 16;
        FileResult result;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            result = writeInPlace(plan_.target, text);
            if (!raced(result)) {
                break;
            }
            plan_.target = Target{};
            if (const FileResult opened = openTarget(path_, plan_.target); !opened.ok()) {
                return opened;
            }
            if (!plan_.target.fd) {
                return failed(FileStatus::WriteFailed, ENOENT);
            }
        }
        return result;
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
    Place place;
    if (const int error = findPlace(path, place); error != 0) {
        return error == ENOENT || error == ENOTDIR ? failed(FileStatus::Missing, error)
                                                   : failed(FileStatus::OpenFailed, error);
    }
    struct stat st {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? failed(FileStatus::Missing, errno)
                               : failed(FileStatus::OpenFailed, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(FileStatus::NotRegular, 0);
    }
    // O_NONBLOCK: a FIFO swapped in after the look opens at once instead of waiting.
    const Fd fd = openAt(place.folder.get(), place.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        if (errno == ELOOP || errno == ENXIO) {
            return failed(FileStatus::NotRegular, errno);
        }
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

FileResult saveFile(const std::string& path, std::string_view bytes) {
    constexpr int kTries = 16;
    FileResult result;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        result = saveOnce(path, bytes);
        if (!raced(result)) {
            break;
        }
    }
    return result;
}

} // namespace parvelin
