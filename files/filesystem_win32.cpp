// SPDX-License-Identifier: GPL-3.0-or-later
// The save engine's calls on Windows: an open file, the target opened and locked, the files a
// save makes beside it or in %LOCALAPPDATA%, the replacing of the old file, and the copies that
// interrupted saves left.
#include "filesystem.h"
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <windows.h>

namespace parvelin {

namespace detail {

namespace {

HANDLE handleOf(const File& file) {
    return reinterpret_cast<HANDLE>(file.get());
}

File fileOf(const HANDLE handle) {
    return File(reinterpret_cast<std::intptr_t>(handle));
}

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

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool missingError(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool seekTo(HANDLE handle, std::int64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != 0;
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
    return tryFor(wait, [handle, flags]() -> std::optional<FileError> {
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

// The volume and the file's index tell one file from another whatever its name.
void noteIdentity(const BY_HANDLE_FILE_INFORMATION& info, FileFacts& facts) {
    facts.device = info.dwVolumeSerialNumber;
    facts.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) | info.nFileIndexLow;
}

enum class AtName { Nothing, Same, Other, Unknown };

// What stands at path: nothing, the file the facts were taken from, or another.
AtName whatIsAt(const std::wstring& path, const FileFacts& facts) {
    const File now = fileOf(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!now) {
        return missingError(::GetLastError()) ? AtName::Nothing : AtName::Unknown;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handleOf(now), &info)) {
        return AtName::Unknown;
    }
    FileFacts seen;
    noteIdentity(info, seen);
    return seen.device == facts.device && seen.inode == facts.inode ? AtName::Same : AtName::Other;
}

std::string joinPath(const std::string& folder, const std::string_view name) {
    return folder.ends_with('/') || folder.ends_with('\\') ? folder + std::string(name)
                                                           : folder + '\\' + std::string(name);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Windows takes names in any case: the stems are drawn from them in one.
std::string folded(const std::wstring& text) {
    std::wstring lower = text;
    if (!lower.empty()) {
        ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    }
    return narrowPath(lower);
}

// In the per-user folder the file's whole path tells it from others.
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

// The target, opened for reading and writing and locked shared.
FileResult openWinTarget(const std::string& path, const std::chrono::milliseconds lockWait,
                         Target& target) {
    if (const std::optional<FileResult> refused = refusedName(path)) {
        return *refused;
    }
    target.path = path;
    target.folder = Folder{File(), folderOf(path)};
    target.name = nameOf(path);
    target.lockWait = lockWait;
    const std::wstring wide = widePath(path);
    if (wide.empty()) {
        return failed(FileStatus::OpenFailed, ERROR_INVALID_NAME);
    }
    if (const int error = checkLinksOnTheWay(wide); error != 0) {
        return failed(FileStatus::OpenFailed, error);
    }
    // A save closes its new file to put it in place, and leaves the name empty for a moment:
    // what savers left is removed only where no other save holds the file.
    target.alone = false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failed(FileStatus::NotRegular, 0);
    }
    // Marked read-only: not to be changed, even where the system would let us (wine as root).
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return failed(FileStatus::OpenFailed, ERROR_ACCESS_DENIED);
    }
    target.file = fileOf(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target.file) {
        return failed(FileStatus::OpenFailed, lastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!isDiskFile(handleOf(target.file)) ||
        !::GetFileInformationByHandle(handleOf(target.file), &info)) {
        return failed(FileStatus::NotRegular, 0);
    }
    target.facts.links = info.nNumberOfLinks;
    noteIdentity(info, target.facts);
    target.alone = !lockWhole(handleOf(target.file), true, {});
    if (target.alone) {
        unlockWhole(handleOf(target.file));
    }
    if (const FileError locked = lockWhole(handleOf(target.file), false, lockWait)) {
        return failed(FileStatus::OpenFailed, locked);
    }
    return {};
}

// A new file of the kind in folder; sharing says what others may do with it meanwhile (a file a
// saver works on is shared for no deleting, so that the next save leaves it alone).
std::optional<MadeFile> createIn(const std::string& folder, std::string_view stem, const Kind kind,
                                 const DWORD sharing) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = MadeName::make(stem, kind);
        const std::wstring path = widePath(joinPath(folder, name));
        File file =
            fileOf(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, sharing,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) {
            return MadeFile(Folder{File(), folder}, std::move(name), std::move(file));
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

File openForReading(const std::string& path, const DWORD sharing) {
    return fileOf(::CreateFileW(widePath(path).c_str(), GENERIC_READ, sharing, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

} // namespace

// ---- An open file ----

bool File::reset() {
    if (native_ == -1) {
        return true;
    }
    return ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1))) != 0;
}

Folder copyOf(const Folder& folder) {
    return Folder{File(), folder.shown};
}

std::string pathIn(const Folder& folder, const std::string_view name) {
    return joinPath(folder.shown, name);
}

int lastError() {
    return static_cast<int>(::GetLastError());
}

int noRoomError() {
    return ERROR_DISK_FULL;
}

int noMemoryError() {
    return ERROR_NOT_ENOUGH_MEMORY;
}

bool readAt(const File& file, char* data, std::size_t size, const std::int64_t offset) {
    const HANDLE handle = handleOf(file);
    if (!seekTo(handle, offset)) {
        return false;
    }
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

std::int64_t readSome(const File& file, char* const data, const std::size_t size) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(size, kPiece));
    if (!::ReadFile(handleOf(file), data, want, &got, nullptr)) {
        return -1;
    }
    return got;
}

bool writeAt(const File& file, std::string_view bytes, const std::int64_t offset) {
    const HANDLE handle = handleOf(file);
    if (!seekTo(handle, offset)) {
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

bool sizeOf(const File& file, std::int64_t& size) {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(handleOf(file), &length)) {
        return false;
    }
    size = length.QuadPart;
    return true;
}

bool setLength(const File& file, const std::int64_t size) {
    return seekTo(handleOf(file), size) && ::SetEndOfFile(handleOf(file)) != 0;
}

// The length set first makes a full disk fail before the old text is touched.
int reserve(const File& file, const std::int64_t size) {
    return setLength(file, size) ? 0 : lastError();
}

bool syncFile(const File& file) {
    return ::FlushFileBuffers(handleOf(file)) != 0;
}

// ---- The file a save or a read goes to ----

FileResult openTarget(const std::string& path, const std::chrono::milliseconds lockWait,
                      Target& target) {
    return openWinTarget(path, lockWait, target);
}

FileResult openToRead(const std::string& path, Target& target, std::int64_t& size) {
    if (const std::optional<FileResult> refused = refusedName(path)) {
        return *refused;
    }
    target.path = path;
    target.folder = Folder{File(), folderOf(path)};
    target.name = nameOf(path);
    const std::wstring wide = widePath(path);
    if (const int error = checkLinksOnTheWay(wide); error != 0) {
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
    target.file = fileOf(::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!target.file) {
        const DWORD error = ::GetLastError();
        return failed(missingError(error) ? FileStatus::Missing : FileStatus::OpenFailed,
                      static_cast<int>(error));
    }
    if (!isDiskFile(handleOf(target.file))) {
        return failed(FileStatus::NotRegular, 0);
    }
    if (!sizeOf(target.file, size)) {
        return failed(FileStatus::OpenFailed, lastError());
    }
    return {};
}

// ---- Files a save makes ----

void MadeFile::remove() {
    // Closed first: a file open for no deleting cannot be deleted.
    file_.reset();
    if (!name_.empty()) {
        ::DeleteFileW(widePath(path()).c_str());
        name_.clear();
    }
}

std::optional<MadeFile> makeIn(const Folder& folder, const std::string_view stem, const Use use) {
    // The copy of an old text is read by the next save, but not removed while this one works.
    return createIn(folder.shown, stem, Kind::Work, use == Use::OldText ? FILE_SHARE_READ : 0);
}

std::optional<MadeFile> makeBeside(const Target& target, const Use use) {
    return makeIn(target.folder, besideStem(target), use);
}

// ReplaceFileW gives the new file the old one's ACL, attributes and streams; only a file with
// more names than one stays where it is.
std::optional<MadeFile> makeStandIn(const Target& target) {
    if (target.facts.links != 1) {
        return std::nullopt;
    }
    return makeBeside(target, Use::NewText);
}

std::optional<MadeFile> makeSpool(const Target& target) {
    return makeBeside(target, Use::OwnerOnly);
}

// A file open for no deleting cannot be renamed either: it is closed, renamed and opened again,
// shared for reading only, so that another save neither names nor removes it meanwhile.
bool becomes(MadeFile& made, const Kind kind) {
    if (!syncFile(made.file())) {
        return false;
    }
    made.file().reset();
    std::string renamed = MadeName::as(made.name(), kind);
    if (!::MoveFileExW(widePath(made.path()).c_str(),
                       widePath(pathIn(made.folder(), renamed)).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    made.rename(std::move(renamed));
    made.file() = openForReading(made.path(), FILE_SHARE_READ);
    return static_cast<bool>(made.file());
}

// Another save may put its file at the name between this one's look and its put: the name then
// holds another file, or for a moment none, and the save starts again with what stands there.
FileResult putAtName(Target& target, MadeFile& made, bool& refused) {
    refused = false;
    if (!syncFile(made.file())) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    made.file().reset();
    const std::wstring wide = widePath(target.path);
    const std::wstring fresh = widePath(made.path());
    if (!target.file) {
        if (::MoveFileExW(fresh.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH)) {
            made.release();
            return {};
        }
        const int error = lastError();
        // What appeared at the name meanwhile is not replaced, but looked at as any file.
        if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return failed(FileStatus::WriteFailed, error);
        }
        made.file() = openForReading(made.path(), 0);
        return made.file() ? failed(FileStatus::WriteFailed, LayerError::Raced)
                           : failed(FileStatus::WriteFailed, lastError());
    }
    // The old file is moved aside to a name of ours, removed with it: without one, wine's
    // ReplaceFileW makes a name of its own, and leaves that file where the old one was gone.
    // The name is a copy's, never a leftover's: where ReplaceFileW moves the old file aside
    // before it puts the new one in (wine does), a save ended between the two leaves the old
    // text there, which the next save names instead of removing it.
    std::optional<MadeFile> aside = makeBeside(target, Use::OwnerOnly);
    if (!aside) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    aside->file().reset();
    if (!::DeleteFileW(widePath(aside->path()).c_str())) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    aside->rename(MadeName::as(aside->name(), Kind::Copy));
    const std::wstring old = widePath(aside->path());
    // The old file stays locked, through a handle that only reads, until the new one is put:
    // another save then leaves the closed new file alone.
    File hold = fileOf(::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hold && lockWhole(handleOf(hold), false, {})) {
        hold.reset();
    }
    target.file.reset();
    // ReplaceFileW keeps the old file's ACL, attributes and streams on the new one.
    if (::ReplaceFileW(wide.c_str(), fresh.c_str(), old.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr)) {
        made.release();
        return {};
    }
    const int error = lastError();
    hold.reset();
    // Moved aside and the new file not put in: the old one goes back where nothing else stands.
    if (whatIsAt(wide, target.facts) == AtName::Nothing &&
        whatIsAt(old, target.facts) == AtName::Same &&
        ::MoveFileExW(old.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH)) {
        aside->release();
    }
    const AtName now = whatIsAt(wide, target.facts);
    if (now == AtName::Unknown) {
        return failed(FileStatus::WriteFailed, error);
    }
    if (now != AtName::Same) {
        made.file() = openForReading(made.path(), 0);
        return made.file() ? failed(FileStatus::WriteFailed, LayerError::Raced)
                           : failed(FileStatus::WriteFailed, lastError());
    }
    target.file = fileOf(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    refused = target.file && isDiskFile(handleOf(target.file));
    if (refused) {
        made.file() = openForReading(made.path(), 0);
        if (!made.file()) {
            return failed(FileStatus::WriteFailed, lastError());
        }
    }
    return failed(FileStatus::WriteFailed, error);
}

bool markUnfinished(UnfinishedFile& mark, const MadeFile& made) {
    return made.file() && mark.mark(handleOf(made.file()));
}

// ---- Writing in place ----

// The shared lock gives way to an exclusive one; it is let go first, or two such saves would
// each wait for the other's.
FileError takeForWriting(Target& target) {
    const HANDLE old = handleOf(target.file);
    unlockWhole(old);
    return lockWhole(old, true, target.lockWait);
}

// A write in place keeps the file's ACL, attributes and streams as they are.
Attributes attributesOf(const File&) {
    return {};
}

void restoreAttributes(const File&, const Attributes&) {}

// ---- What interrupted saves left ----

// Beside the file its name tells it from its neighbours.
std::string besideStem(const Target& target) {
    return MadeName::stemOf(folded(widePath(target.name)));
}

std::vector<CopyPlace> otherCopyPlaces(const Target& target, const bool create) {
    std::vector<CopyPlace> places;
    std::string folder = stateFolder(create);
    std::string stem = stateStem(target.path);
    if (!folder.empty() && !stem.empty()) {
        places.push_back({Folder{File(), std::move(folder)}, std::move(stem)});
    }
    return places;
}

// Only files with one name count, and none that a saver still holds.
std::vector<MadeEntry> listMade(const Folder& folder, const std::string& stem,
                                const bool removeLeftovers) {
    std::vector<MadeEntry> found;
    WIN32_FIND_DATAW entry{};
    const HANDLE search =
        ::FindFirstFileW(widePath(joinPath(folder.shown, stem + ".*")).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        const std::string name = narrowPath(entry.cFileName);
        const std::optional<Kind> kind = MadeName::kindOf(name, stem);
        if (!kind || (entry.dwFileAttributes &
                      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            continue;
        }
        const std::wstring wide = widePath(joinPath(folder.shown, name));
        // A saver at work holds its files shared for no deleting: they cannot be opened for
        // it, nor removed.
        if (*kind == Kind::Work) {
            if (removeLeftovers) {
                ::DeleteFileW(wide.c_str());
            }
            continue;
        }
        const File probe =
            fileOf(::CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!probe || !::GetFileInformationByHandle(handleOf(probe), &info) ||
            info.nNumberOfLinks != 1) {
            continue;
        }
        found.push_back(
            {name, *kind,
             static_cast<std::int64_t>(
                 (static_cast<std::uint64_t>(entry.ftLastWriteTime.dwHighDateTime) << 32U) |
                 entry.ftLastWriteTime.dwLowDateTime)});
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return found;
}

bool renameIn(const Folder& folder, const std::string& from, const std::string& to) {
    return ::MoveFileExW(widePath(joinPath(folder.shown, from)).c_str(),
                         widePath(joinPath(folder.shown, to)).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

void removeIn(const Folder& folder, const std::string& name) {
    ::DeleteFileW(widePath(joinPath(folder.shown, name)).c_str());
}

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

bool folderTakesNewFile(const std::string& folder) {
    const std::wstring probe = detail::widePath(detail::joinPath(
        folder, detail::MadeName::make(detail::MadeName::stemOf({}), detail::Kind::Work)));
    const detail::File made =
        detail::fileOf(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return static_cast<bool>(made);
}

FileResult makeFolders(const std::string& path) {
    const std::wstring wide = detail::widePath(path);
    if (wide.empty()) {
        return detail::failed(FileStatus::WriteFailed, ERROR_INVALID_NAME);
    }
    // A drive or a share on the way cannot be made and needs not be: only the whole path counts.
    for (std::size_t slash = wide.find_first_of(L"/\\", 1); slash != std::wstring::npos;
         slash = wide.find_first_of(L"/\\", slash + 1)) {
        ::CreateDirectoryW(wide.substr(0, slash).c_str(), nullptr);
    }
    if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return detail::failed(FileStatus::WriteFailed, detail::lastError());
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return detail::failed(FileStatus::NotRegular, ERROR_DIRECTORY);
    }
    return {};
}

} // namespace parvelin
