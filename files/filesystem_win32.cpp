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
// After windows.h, which it needs.
#include <aclapi.h>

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
    // A save closes the copy of an old text to give it a copy's name once whole, and it stands
    // under a working name meanwhile: what savers left is removed only where no other save
    // holds the file.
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

// What a new file takes from the old one to stand in for it, as ReplaceFileW would have given it:
// the attributes that can be set, the creation time, and the access list's own entries. The
// entries the old file inherited from the folder the new one inherits already, being made there;
// copied, they would become the file's own and stay when the folder's change.
struct Carried {
    DWORD attributes = 0;
    LARGE_INTEGER created{};
    bool protectedList = false; // inherits nothing from the folder
    std::vector<DWORD> entries; // an ACL of the explicit entries; DWORDs for its alignment
};

// Set with SetFileInformationByHandle; the rest (compressed, encrypted, sparse, a reparse point, a
// file of the cloud not yet here...) is the file system's and only the old file can keep it.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// False where the file may have a named data stream: one it has, or no way to tell.
bool onlyTheTextStream(HANDLE file, const std::wstring& path) {
    DWORD flags = 0;
    if (::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_NAMED_STREAMS) == 0) {
        return true;
    }
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = ::FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // No stream at all: an empty file on some systems.
        return ::GetLastError() == ERROR_HANDLE_EOF;
    }
    bool only = true;
    do {
        only = std::wstring_view(stream.cStreamName) == L"::$DATA";
    } while (only && ::FindNextStreamW(search, &stream));
    if (only && ::GetLastError() != ERROR_HANDLE_EOF) {
        only = false;
    }
    ::FindClose(search);
    return only;
}

// What the old file has that a new one must be given; nothing where something cannot be carried
// or read.
std::optional<Carried> carriedFrom(HANDLE old, const std::wstring& path) {
    Carried carried;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & ~(kCarriedAttributes | FILE_ATTRIBUTE_NORMAL)) != 0 ||
        !onlyTheTextStream(old, path)) {
        return std::nullopt;
    }
    carried.attributes = basic.FileAttributes & kCarriedAttributes;
    carried.created = basic.CreationTime;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(old, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                          nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ACL_SIZE_INFORMATION size{};
    // No list at all lets everyone in, which an empty one would not say: not carried.
    bool read = list != nullptr &&
                ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                ::GetAclInformation(list, &size, sizeof size, AclSizeInformation);
    if (read) {
        carried.protectedList = (control & SE_DACL_PROTECTED) != 0;
        carried.entries.assign((size.AclBytesInUse + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
        auto* const own = reinterpret_cast<PACL>(carried.entries.data());
        read = ::InitializeAcl(own, static_cast<DWORD>(carried.entries.size() * sizeof(DWORD)),
                               list->AclRevision);
        for (DWORD index = 0; read && index < size.AceCount; ++index) {
            void* entry = nullptr;
            read = ::GetAce(list, index, &entry) != 0;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (read && (header->AceFlags & INHERITED_ACE) == 0) {
                read = ::AddAce(own, list->AclRevision, MAXDWORD, entry, header->AceSize) != 0;
            }
        }
    }
    ::LocalFree(descriptor);
    if (!read) {
        return std::nullopt;
    }
    return carried;
}

// The new file is written, so it is marked changed for backups, as a write in place marks it.
bool giveCarried(HANDLE fresh, Carried& carried) {
    auto* const own = reinterpret_cast<PACL>(carried.entries.data());
    if ((own->AceCount != 0 || carried.protectedList) &&
        ::SetSecurityInfo(fresh, SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION |
                              (carried.protectedList ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION),
                          nullptr, nullptr, own, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    FILE_BASIC_INFO basic{};
    basic.CreationTime = carried.created;
    basic.FileAttributes = carried.attributes | FILE_ATTRIBUTE_ARCHIVE;
    return ::SetFileInformationByHandle(fresh, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Not in mingw-w64's headers for the Windows 10 they target by default.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Gives the open file the name path in one step, over what stands there where replace says so.
// With posix, what stands there may be open, shared for deleting (Windows 10 1709 and later, on
// NTFS); without, Windows refuses to replace a file that anything holds open.
bool renameOver(HANDLE file, const std::wstring& path, const bool replace, const bool posix) {
    const std::size_t bytes = path.size() * sizeof(wchar_t);
    std::vector<DWORD> buffer(
        (offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t) + sizeof(DWORD) - 1) /
        sizeof(DWORD));
    auto* const info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (posix) {
        info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS |
                      (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : DWORD{0});
    } else {
        info->ReplaceIfExists = replace ? TRUE : FALSE;
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(path.begin(), path.end(), info->FileName);
    return ::SetFileInformationByHandle(file, posix ? kFileRenameInfoEx : FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD))) != 0;
}

// The answers of a system or a volume that has no POSIX-semantics rename (wine says the first).
bool noPosixRename(const DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// A new file of the kind in folder; sharing says what others may do with it meanwhile (a file a
// saver works on is shared for no deleting, so that the next save leaves it alone).
std::optional<MadeFile> createIn(const std::string& folder, std::string_view stem, const Kind kind,
                                 const DWORD sharing) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = MadeName::make(stem, kind);
        const std::wstring path = widePath(joinPath(folder, name));
        File file =
            fileOf(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                 sharing, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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
    // None is removed while this save works. The copy of an old text is read by the next save;
    // a new text is renamed to the file's name while still open, and whoever opens the file
    // then may read and write it as any file before this save lets go of it.
    DWORD sharing = 0;
    switch (use) {
    case Use::NewText:
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    case Use::OwnerOnly:
        break;
    case Use::OldText:
        sharing = FILE_SHARE_READ;
        break;
    }
    return createIn(folder.shown, stem, Kind::Work, sharing);
}

std::optional<MadeFile> makeBeside(const Target& target, const Use use) {
    return makeIn(target.folder, besideStem(target), use);
}

// The new file is given the old one's attributes, creation time and access list at the put; a
// file with more names than one, or with what cannot be carried (a named stream, an attribute
// only the file system sets, an access list that cannot be read), stays where it is.
std::optional<MadeFile> makeStandIn(const Target& target) {
    if (target.facts.links != 1 ||
        !carriedFrom(handleOf(target.file), widePath(target.path)).has_value()) {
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

// The new file stays open, shared for no deleting, until it has the name: no other save's sweep
// can take it meanwhile. Another save may put its file at the name between this one's look and its
// put: the name then holds another file, and the save starts again with what stands there.
FileResult putAtName(Target& target, MadeFile& made, bool& refused) {
    refused = false;
    const HANDLE fresh = handleOf(made.file());
    const std::wstring wide = widePath(target.path);
    if (!target.file) {
        // What appeared at the name meanwhile is not replaced, but looked at as any file.
        if (syncFile(made.file()) && renameOver(fresh, wide, false, false)) {
            made.file().reset();
            made.release();
            return {};
        }
        const int error = lastError();
        return ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES
                   ? failed(FileStatus::WriteFailed, error)
                   : failed(FileStatus::WriteFailed, LayerError::Raced);
    }
    std::optional<Carried> carried = carriedFrom(handleOf(target.file), wide);
    if (!carried || !giveCarried(fresh, *carried) || !syncFile(made.file())) {
        // Whatever the new file cannot be given, the old one keeps when written in place.
        refused = true;
        return failed(FileStatus::WriteFailed, carried ? lastError() : ERROR_NOT_SUPPORTED);
    }
    // The old file stays open and locked until the new one has its name, where the system can
    // replace an open file; where it cannot, the old file is let go first.
    bool put = renameOver(fresh, wide, true, true);
    int error = lastError();
    if (!put && noPosixRename(static_cast<DWORD>(error))) {
        target.file.reset();
        // Refused while another handle holds the old file: as a rule another save's, which lets
        // go of it at its own put. Tried again for as long as a lock is waited for.
        const FileError renamed = tryFor(target.lockWait, [&]() -> std::optional<FileError> {
            if (renameOver(fresh, wide, true, false)) {
                return FileError{};
            }
            error = lastError();
            if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
                whatIsAt(wide, target.facts) == AtName::Same) {
                return std::nullopt;
            }
            return FileError::system(error);
        });
        put = !renamed;
    }
    if (put) {
        made.file().reset();
        made.release();
        target.file.reset();
        return {};
    }
    switch (whatIsAt(wide, target.facts)) {
    case AtName::Same:
        break;
    case AtName::Unknown:
        return failed(FileStatus::WriteFailed, error);
    case AtName::Nothing:
    case AtName::Other:
        return failed(FileStatus::WriteFailed, LayerError::Raced);
    }
    // Another program holds the old file open without sharing it for deleting: it takes the
    // text in place.
    if (!target.file) {
        target.file = fileOf(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!target.file) {
        // Another save's new file, put there after the look above, is held for no sharing
        // for a moment: the save looks again, and a program that keeps the file so is named
        // then.
        return failed(FileStatus::WriteFailed, LayerError::Raced);
    }
    refused = isDiskFile(handleOf(target.file));
    return failed(FileStatus::WriteFailed, error);
}

bool markUnfinished(UnfinishedFile& mark, const MadeFile& made) {
    return made.file() && mark.mark(handleOf(made.file()));
}

// ---- Writing in place ----

// The shared lock gives way to an exclusive one; it is let go first, or two such saves would
// each wait for the other's. Meanwhile another save may have put its file at the name, and
// this one's handle then holds a file that has none.
FileError takeForWriting(Target& target) {
    const HANDLE old = handleOf(target.file);
    unlockWhole(old);
    if (const FileError locked = lockWhole(old, true, target.lockWait)) {
        return locked;
    }
    switch (whatIsAt(widePath(target.path), target.facts)) {
    case AtName::Same:
        return {};
    case AtName::Unknown:
        return FileError::system(lastError());
    case AtName::Nothing:
    case AtName::Other:
        break;
    }
    return FileError::layer(LayerError::Raced);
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
