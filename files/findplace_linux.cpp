// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a file a folder at a time, following links only as the kernel's rule would.
#include "linkrule.h"
#include "posixio.h"
#include "safefile_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace parvelin::detail {

using posix::openFile;
using posix::syncFile;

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

namespace {

// The kernel's protected_symlinks rule, for every link on the way: in a sticky folder that
// anyone may write, a link is followed only when it is the user's own or the folder owner's,
// so that a link another user planted there cannot send a save or a load elsewhere.
bool mayFollow(const struct stat& folder, const struct stat& link) {
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    LinkOnTheWay facts;
    facts.standsForAnotherName = true;
    facts.folderOpenToOthers = (folder.st_mode & kShared) == kShared;
    facts.ownedByUser = link.st_uid == ::geteuid();
    facts.ownedByFolderOwner = link.st_uid == folder.st_uid;
    return mayFollowLink(facts);
}

// A folder on the way to a private one: only its user and root may change what it holds, or
// it is sticky, where nobody may rename or remove what another owns.
bool guardsItsEntries(int folder) {
    struct stat st {};
    return ::fstat(folder, &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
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

} // namespace

namespace {

// Where a relative path starts: the folder a link stands in, or the working folder.
struct Start {
    int folder = AT_FDCWD;
    std::string shown;
};

int walk(std::string_view path, const Start& start, Place& place, bool trustedOnly,
         bool magicAllowed);

// The links of /proc (and /dev/fd, which leads there) stand for an open file, whatever their
// text says: for a file since removed or one that never had a name (a memfd), the text names
// something else or nothing. Such a link is followed by its text only where the text reaches
// the very file the kernel's open would.
bool inProc(int folder) {
    struct statfs fs {};
    return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

int checkMagicLink(int folder, const std::string& shown, const std::string& part,
                   const std::string& text, const bool trustedOnly) {
    const Fd kernels = openAt(folder, part, O_PATH);
    struct stat opened {};
    if (!kernels || ::fstat(kernels.get(), &opened) != 0) {
        return EACCES;
    }
    Place byText;
    struct stat named {};
    if (walk(text, Start{folder, shown}, byText, trustedOnly, false) != 0 ||
        ::fstatat(byText.folder.get(), byText.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return EACCES;
    }
    return 0;
}

// Walks to the folder of path's last part, following symbolic links by hand where mayFollow
// lets it; the last part need not exist. Returns 0 or the system's error number. With
// trustedOnly, every folder on the way (a link's target too) must be one that no one but the
// user and root may change (EPERM otherwise). A link of /proc met while checking another
// (magicAllowed false) is refused.
int walk(std::string_view path, const Start& start, Place& place, const bool trustedOnly,
         const bool magicAllowed) {
    constexpr int kMaxLinks = 40;
    if (path.empty()) {
        return ENOENT;
    }
    const std::string root = "/";
    Fd folder = path.starts_with('/') ? openFile(root, O_PATH | O_DIRECTORY)
                                      : openAt(start.folder, ".", O_PATH | O_DIRECTORY);
    if (!folder) {
        return errno;
    }
    if (trustedOnly && !guardsItsEntries(folder.get())) {
        return EPERM;
    }
    std::string shown = path.starts_with('/') ? root : start.shown;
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
            if (inProc(folder.get())) {
                if (!magicAllowed) {
                    return EACCES;
                }
                if (const int error = checkMagicLink(folder.get(), shown, part, link, trustedOnly);
                    error != 0) {
                    return error;
                }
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
        if (trustedOnly && !guardsItsEntries(folder.get())) {
            return EPERM;
        }
        shown = shown.empty() ? part : shown.ends_with('/') ? shown + part : shown + '/' + part;
    }
    return ENOENT;
}

} // namespace

int findPlace(std::string_view path, Place& place, const bool trustedOnly) {
    return walk(path, Start{}, place, trustedOnly, true);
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

} // namespace parvelin::detail
