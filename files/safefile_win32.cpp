// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer on Windows.
#include "linkwalk_win32.h"
#include "program.h"
#include "safefile.h"
#include "safefile_shared.h"
#include "unfinished.h"
#include "widepath_win32.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <windows.h>

namespace parvelin {

namespace {

using detail::failed;
using detail::folderOf;
using detail::Kind;
using detail::kPiece;
using detail::MadeName;
using detail::narrowPath;
using detail::widePath;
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

// Names that Windows does not take as they are written. A device name (CON, NUL, COM1, ...)
// stands for the device in every folder and with any extension: it is refused as devices are
// elsewhere. Windows drops a trailing dot or space, so that "notes." would write "notes": such a
// name is refused rather than writing another file than the one named.
std::optional<FileResult> refusedName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    if (name.back() == '.' || name.back() == ' ') {
        return failed(FileStatus::OpenFailed, ERROR_INVALID_NAME);
    }
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    std::transform(base.begin(), base.end(), base.begin(), [](const char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    });
    static constexpr std::string_view kDevices[] = {"CON", "PRN",    "AUX",
                                                    "NUL", "CONIN$", "CONOUT$"};
    const bool numbered = base.size() == 4 &&
                          (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
                          base[3] <= '9';
    if (numbered ||
        std::find(std::begin(kDevices), std::end(kDevices), base) != std::end(kDevices)) {
        return failed(FileStatus::NotRegular, 0);
    }
    return std::nullopt;
}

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

// All of the bytes at the handle's position, or false.
bool writeAll(HANDLE handle, std::string_view bytes) {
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

bool writeWhole(HANDLE handle, std::string_view bytes) {
    return seekTo(handle, 0) && writeAll(handle, bytes);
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

// A lock on the whole file through handle, shared or exclusive, tried again until wait has
// passed. Windows' locks bind every other handle: a shared one keeps every write off, so two
// saves that each replace the file cannot mix with one that writes in place.
FileError lockWhole(HANDLE handle, const bool exclusive, const std::chrono::milliseconds wait) {
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return detail::tryFor(wait, [handle, flags]() -> std::optional<FileError> {
        OVERLAPPED whole{};
        if (::LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
            return FileError{};
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            return std::nullopt;
        }
        return FileError::system(static_cast<int>(error));
    });
}

void unlockWhole(HANDLE handle) {
    OVERLAPPED whole{};
    ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') || folder.ends_with('\\') ? folder + name : folder + '\\' + name;
}

// A new file of the kind in folder; sharing says what others may do with it meanwhile (a file a
// saver works on is shared for no deleting, so that the next save leaves it alone).
std::optional<std::pair<std::wstring, Handle>> createIn(const std::string& folder,
                                                        std::string_view stem, const Kind kind,
                                                        const DWORD sharing = 0) {
    for (int attempt = 0; attempt < detail::kNameTries; ++attempt) {
        std::wstring path = widePath(joinPath(folder, MadeName::make(stem, kind)));
        Handle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, sharing,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle) {
            return std::make_pair(std::move(path), std::move(handle));
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Windows takes names in any case: the stems are drawn from them in one.
std::string folded(const std::wstring& text) {
    std::wstring lower = text;
    if (!lower.empty()) {
        ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    }
    return narrowPath(lower);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Beside the file its name tells it from its neighbours.
std::string besideStem(const std::string& path) {
    return MadeName::stemOf(folded(widePath(nameOf(path))));
}

// In the per-user folder its whole path does.
std::string stateStem(const std::string& path) {
    const std::wstring wide = widePath(path);
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return {};
    }
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) {
        return {};
    }
    full.resize(written);
    return MadeName::stemOf(folded(full));
}

// Where a copy goes when the file's folder takes no new file: %LOCALAPPDATA%\Parvelin, made on
// first use; empty where there is none.
std::string stateFolder(const bool create) {
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::wstring base(length, L'\0');
    const DWORD written = ::GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), length);
    if (written == 0 || written >= length) {
        return {};
    }
    base.resize(written);
    const std::wstring folder = base + L'\\' + widePath(std::string(kProgramName));
    if (create && !::CreateDirectoryW(folder.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return {};
    }
    return narrowPath(folder);
}

struct WinTarget {
    std::string path;
    std::wstring wide;
    std::string folder;
    bool exists = false;
    Handle old; // the existing file, open for reading and writing, and locked shared
    DWORD links = 1;
    std::chrono::milliseconds lockWait = kSaveLockWait;
};

FileResult openWinTarget(const std::string& path, const std::chrono::milliseconds lockWait,
                         WinTarget& target) {
    if (const std::optional<FileResult> refused = refusedName(path)) {
        return *refused;
    }
    target.path = path;
    target.wide = widePath(path);
    if (target.wide.empty()) {
        return failed(FileStatus::OpenFailed, ERROR_INVALID_NAME);
    }
    if (const int error = detail::checkLinksOnTheWay(target.wide); error != 0) {
        return failed(FileStatus::OpenFailed, error);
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
    // Marked read-only: not to be changed, even where the system would let us (wine as root).
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return failed(FileStatus::OpenFailed, ERROR_ACCESS_DENIED);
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
    target.lockWait = lockWait;
    if (const FileError locked = lockWhole(target.old.get(), false, lockWait)) {
        return failed(FileStatus::OpenFailed, locked);
    }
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

std::optional<Fresh> createFresh(const WinTarget& target) {
    auto made = createIn(target.folder, besideStem(target.path), Kind::Work);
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

// Exactly size bytes, or false.
bool readExactly(HANDLE handle, char* data, std::size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const auto want = static_cast<DWORD>(std::min(size, kPiece));
        if (!::ReadFile(handle, data, want, &done, nullptr) || done == 0) {
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

// Copies the first size bytes of from over the start of to, a piece at a time.
bool copyContent(HANDLE from, HANDLE to, const std::int64_t size) {
    if (!seekTo(from, 0) || !seekTo(to, 0)) {
        return false;
    }
    std::string piece(kPiece, '\0');
    for (std::int64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - at));
        if (!readExactly(from, piece.data(), want)) {
            return false;
        }
        if (!writeAll(to, std::string_view(piece.data(), want))) {
            return false;
        }
        at += static_cast<std::int64_t>(want);
    }
    return true;
}

// Whether both hold the same first size bytes.
bool sameContent(HANDLE one, HANDLE other, const std::int64_t size) {
    if (!seekTo(one, 0) || !seekTo(other, 0)) {
        return false;
    }
    std::string a(kPiece, '\0');
    std::string b(kPiece, '\0');
    for (std::int64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - at));
        if (!readExactly(one, a.data(), want) || !readExactly(other, b.data(), want) ||
            a.compare(0, want, b, 0, want) != 0) {
            return false;
        }
        at += static_cast<std::int64_t>(want);
    }
    return true;
}

// A whole copy of the old text, beside the file or, where its folder takes no new file, in the
// per-user folder; written under a working name and renamed when whole, so that a copy found
// after a kill always holds the whole old text. Held open until the save ends, shared for no
// deleting, so that another save neither names nor removes it meanwhile. error receives the
// reason the file's own folder gave where no place takes it.
std::optional<Fresh> keepOldText(const WinTarget& target, const std::int64_t size, int& error) {
    const std::pair<std::string, std::string> places[] = {
        {target.folder, besideStem(target.path)},
        {stateFolder(true), stateStem(target.path)},
    };
    error = 0;
    const auto keep = [&error](int reason) {
        if (error == 0) {
            error = reason != 0 ? reason : ERROR_DISK_FULL;
        }
    };
    for (const auto& [folder, stem] : places) {
        if (folder.empty() || stem.empty()) {
            continue;
        }
        auto made = createIn(folder, stem, Kind::Work, FILE_SHARE_READ);
        if (!made) {
            keep(lastError());
            continue;
        }
        Fresh copy(std::move(made->first), std::move(made->second));
        if (!copyContent(target.old.get(), copy.handle.get(), size) ||
            !::FlushFileBuffers(copy.handle.get())) {
            keep(lastError());
            continue;
        }
        copy.handle.reset();
        const std::wstring kept =
            widePath(joinPath(folder, MadeName::as(nameOf(narrowPath(copy.path)), Kind::Copy)));
        if (!::MoveFileExW(copy.path.c_str(), kept.c_str(), MOVEFILE_WRITE_THROUGH)) {
            keep(lastError());
            continue;
        }
        copy.path = kept;
        copy.handle = Handle(::CreateFileW(kept.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (copy.handle) {
            return copy;
        }
        keep(lastError());
    }
    return std::nullopt;
}

// Writes the text into the existing file in place, keeping a whole copy of the old content on
// disk until the new text is there, and putting it back and checking it on any failure.
// The text comes from memory, or where from is a file, from its first fromSize bytes.
FileResult writeInPlace(const WinTarget& target, std::string_view bytes,
                        const HANDLE from = INVALID_HANDLE_VALUE, const std::int64_t fromSize = 0) {
    const bool inFile = from != INVALID_HANDLE_VALUE;
    const HANDLE old = target.old.get();
    // The shared lock gives way to an exclusive one; it is let go first, or two such saves
    // would each wait for the other's.
    unlockWhole(old);
    if (const FileError locked = lockWhole(old, true, target.lockWait)) {
        return failed(FileStatus::WriteFailed, locked);
    }
    LARGE_INTEGER oldSize{};
    if (!::GetFileSizeEx(old, &oldSize)) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    // Never the only old copy in memory: a kill would lose it with the process.
    int keepError = 0;
    std::optional<Fresh> copy = keepOldText(target, oldSize.QuadPart, keepError);
    if (!copy) {
        return failed(FileStatus::WriteFailed, keepError);
    }
    const std::int64_t newSize = inFile ? fromSize : static_cast<std::int64_t>(bytes.size());
    // Taking the room first makes a full disk fail before the old text is touched.
    if (newSize > oldSize.QuadPart && !setLength(old, newSize)) {
        const int error = lastError();
        setLength(old, oldSize.QuadPart);
        return failed(FileStatus::WriteFailed, error);
    }
    if ((inFile ? copyContent(from, old, newSize) : writeWhole(old, bytes)) &&
        setLength(old, newSize) && ::FlushFileBuffers(old) != 0) {
        return {};
    }
    const int error = lastError();
    if (copyContent(copy->handle.get(), old, oldSize.QuadPart) &&
        setLength(old, oldSize.QuadPart) && ::FlushFileBuffers(old) != 0 &&
        sameContent(old, copy->handle.get(), oldSize.QuadPart)) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    result.keptCopy = narrowPath(copy->path);
    copy->path.clear();
    return result;
}

// The copies of old texts that earlier saves of one file kept, beside it and in the per-user
// folder: only files with one name count, and none that a saver still holds.
class EarlierCopies {
public:
    // A save also removes what savers that are gone left half written.
    void find(const std::string& path, const bool removeLeftovers) {
        collect(folderOf(path), besideStem(path), removeLeftovers);
        const std::string state = stateFolder(false);
        const std::string stem = stateStem(path);
        if (!state.empty() && !stem.empty()) {
            collect(state, stem, removeLeftovers);
        }
    }

    // The newest copy for the user to be told of (with unnamedOnly, only one never named
    // before), marked as named from now on.
    std::string name(const bool unnamedOnly) {
        Entry* newest = detail::copyToName(entries_, unnamedOnly);
        if (newest == nullptr) {
            return {};
        }
        if (newest->kind == Kind::Copy) {
            std::string renamed = MadeName::as(newest->name, Kind::Named);
            if (::MoveFileExW(widePath(joinPath(newest->folder, newest->name)).c_str(),
                              widePath(joinPath(newest->folder, renamed)).c_str(),
                              MOVEFILE_WRITE_THROUGH)) {
                newest->name = std::move(renamed);
            }
        }
        return joinPath(newest->folder, newest->name);
    }

    // After a successful save: the copies that were named before it are of no more use.
    void removeNamed() const {
        for (const Entry& entry : entries_) {
            if (entry.kind == Kind::Named) {
                ::DeleteFileW(widePath(joinPath(entry.folder, entry.name)).c_str());
            }
        }
    }

private:
    struct Entry {
        std::string folder;
        std::string name;
        Kind kind;
        std::uint64_t changed; // the last write, in 100 ns
    };

    void collect(const std::string& folder, const std::string& stem, const bool removeLeftovers) {
        WIN32_FIND_DATAW found{};
        const HANDLE search =
            ::FindFirstFileW(widePath(joinPath(folder, stem + ".*")).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return;
        }
        do {
            const std::string name = narrowPath(found.cFileName);
            const std::optional<Kind> kind = MadeName::kindOf(name, stem);
            if (!kind || (found.dwFileAttributes &
                          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
                continue;
            }
            const std::wstring wide = widePath(joinPath(folder, name));
            // A saver at work holds its files shared for no deleting: they cannot be opened
            // for it, nor removed.
            if (*kind == Kind::Work) {
                if (removeLeftovers) {
                    ::DeleteFileW(wide.c_str());
                }
                continue;
            }
            const Handle probe(::CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
            BY_HANDLE_FILE_INFORMATION info{};
            if (!probe || !::GetFileInformationByHandle(probe.get(), &info) ||
                info.nNumberOfLinks != 1) {
                continue;
            }
            entries_.push_back(
                {folder, name, *kind,
                 (static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32U) |
                     found.ftLastWriteTime.dwLowDateTime});
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }

    std::vector<Entry> entries_;
};

// The pieces gather in a fresh file beside the target where it can be replaced, else in memory.
class WinSaver final : public detail::SaverWork {
public:
    FileResult prepare(const std::string& path) override {
        FileResult opened = openWinTarget(path, lockWait, target_);
        if (opened.ok()) {
            earlier_.find(path, true);
        }
        if (!opened.ok()) {
            return opened;
        }
        if (target_.exists && target_.links != 1) {
            // Written in place; a big text must not gather in memory meanwhile.
            if (!textHeld) {
                if (std::optional<Fresh> made = createFresh(target_)) {
                    spool_.emplace(std::move(*made));
                    unfinished_.mark(spool_->handle.get());
                }
            }
            return opened;
        }
        if (std::optional<Fresh> made = createFresh(target_)) {
            fresh_.emplace(std::move(*made));
            unfinished_.mark(fresh_->handle.get());
        } else if (!target_.exists) {
            return failed(FileStatus::OpenFailed, lastError());
        }
        return {};
    }

    FileResult gather(std::string_view piece) override {
        if (Fresh* file = gathering()) {
            if (!writeAll(file->handle.get(), piece)) {
                return failed(FileStatus::WriteFailed, lastError());
            }
            written_ += static_cast<std::int64_t>(piece.size());
            return {};
        }
        try {
            memory_.append(piece);
        } catch (const std::bad_alloc&) {
            return failed(FileStatus::WriteFailed, ERROR_NOT_ENOUGH_MEMORY);
        }
        return {};
    }

    FileResult hold(std::string_view text) override {
        if (gathering() != nullptr) {
            return gather(text);
        }
        held_ = text;
        return {};
    }

    // Tells of a copy that an earlier, interrupted save kept, and once this one succeeded,
    // removes the copies that were named before it.
    FileResult put() override {
        // A console control event waits until the text is in place, or the old one back.
        const detail::HeldSignals held;
        unfinished_.clear();
        FileResult result = putGathered();
        result.earlierText = earlier_.name(true);
        if (result.ok()) {
            earlier_.removeNamed();
        }
        return result;
    }

private:
    Fresh* gathering() { return fresh_ ? &*fresh_ : spool_ ? &*spool_ : nullptr; }

    FileResult putGathered() {
        if (fresh_) {
            bool refused = false;
            FileResult put = putFresh(target_, *fresh_, refused);
            if (!refused) {
                return put;
            }
            // The old file could not be replaced: the gathered text goes into it in place.
            spool_.emplace(std::move(*fresh_));
            fresh_.reset();
            spool_->handle = Handle(::CreateFileW(spool_->path.c_str(), GENERIC_READ, 0, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!spool_->handle) {
                return failed(FileStatus::WriteFailed, lastError());
            }
        }
        if (spool_) {
            return writeInPlace(target_, {}, spool_->handle.get(), written_);
        }
        return writeInPlace(target_, textHeld ? held_ : std::string_view(memory_));
    }

    // First, so that it is cleared after the files it names are removed.
    detail::UnfinishedFile unfinished_;
    WinTarget target_;
    EarlierCopies earlier_;
    std::optional<Fresh> fresh_; // the new file that replaces the target
    std::optional<Fresh> spool_; // the text gathered for a write in place
    std::int64_t written_ = 0;
    std::string memory_; // where the folder takes no spool
    std::string_view held_;
};

} // namespace

namespace detail {

std::unique_ptr<SaverWork> makeSaverWork() {
    return std::make_unique<WinSaver>();
}

} // namespace detail

FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink) {
    if (const std::optional<FileResult> refused = refusedName(path)) {
        return *refused;
    }
    const std::wstring wide = widePath(path);
    if (const int error = detail::checkLinksOnTheWay(wide); error != 0) {
        return failed(FileStatus::OpenFailed, error);
    }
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
    FileResult result;
    EarlierCopies earlier;
    earlier.find(path, false);
    result.earlierText = earlier.name(false);
    return result;
}

bool folderTakesNewFile(const std::string& folder) {
    const std::wstring probe =
        widePath(joinPath(folder, MadeName::make(MadeName::stemOf({}), Kind::Work)));
    const Handle made(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return static_cast<bool>(made);
}

FileResult makeFolders(const std::string& path) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) {
        return failed(FileStatus::WriteFailed, ERROR_INVALID_NAME);
    }
    // A drive or a share on the way cannot be made and needs not be: only the whole path counts.
    for (std::size_t slash = wide.find_first_of(L"/\\", 1); slash != std::wstring::npos;
         slash = wide.find_first_of(L"/\\", slash + 1)) {
        ::CreateDirectoryW(wide.substr(0, slash).c_str(), nullptr);
    }
    if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return failed(FileStatus::NotRegular, ERROR_DIRECTORY);
    }
    return {};
}

namespace detail {

std::string systemMessage(const int error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return "Windows error " + std::to_string(error);
    }
    std::wstring words(text, length);
    ::LocalFree(text);
    // The system's sentences end with a full stop and a line break.
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' ||
                              words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    return narrowPath(words);
}

} // namespace detail

} // namespace parvelin
