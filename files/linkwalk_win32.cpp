// SPDX-License-Identifier: GPL-3.0-or-later
// A path walked a part at a time, looking at each part itself rather than where it leads.
#include "linkwalk_win32.h"

#include "linkrule.h"

#include <aclapi.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sddl.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace parvelin::detail {

namespace {

// Windows gives up after 63 reparse points on one path.
constexpr int kMaxLinks = 63;

class OpenPart {
public:
    OpenPart() = default;
    explicit OpenPart(const std::wstring& path) {
        // The part itself, a link or junction not followed; a folder needs backup semantics to
        // be opened at all. Reading the owner may be refused where the attributes are not.
        constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
        constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        handle_ = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                                nullptr, OPEN_EXISTING, kFlags, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            handle_ = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, kFlags, nullptr);
        }
    }
    ~OpenPart() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    OpenPart(OpenPart&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    OpenPart& operator=(OpenPart&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    OpenPart(const OpenPart&) = delete;
    OpenPart& operator=(const OpenPart&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A security descriptor's owner and access list, freed with it.
class Security {
public:
    explicit Security(HANDLE handle) {
        ok_ = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_,
                                nullptr, &dacl_, nullptr, &descriptor_) == ERROR_SUCCESS;
    }
    ~Security() { ::LocalFree(descriptor_); }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;

    bool ok() const { return ok_ && owner_ != nullptr; }
    PSID owner() const { return owner_; }
    // Null for a null access list, which lets everyone do everything.
    PACL dacl() const { return dacl_; }

private:
    bool ok_ = false;
    PSID owner_ = nullptr;
    PACL dacl_ = nullptr;
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

std::wstring sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text) || text == nullptr) {
        return {};
    }
    std::wstring copy(text);
    ::LocalFree(text);
    return copy;
}

// The user and the owner the user's new files get (Administrators, for an elevated one).
struct Me {
    std::vector<std::byte> user;
    std::vector<std::byte> owner;

    Me() {
        HANDLE token = nullptr;
        if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
            !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        user = copySid(token, TokenUser);
        owner = copySid(token, TokenOwner);
        ::CloseHandle(token);
    }

    bool is(PSID sid) const { return matches(user, sid) || matches(owner, sid); }

private:
    static std::vector<std::byte> copySid(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
        DWORD size = 0;
        ::GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<std::byte> info(size);
        if (size == 0 || !::GetTokenInformation(token, kind, info.data(), size, &size)) {
            return {};
        }
        // Both start with the SID's pointer.
        PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                     : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
        std::vector<std::byte> copy(::GetLengthSid(sid));
        ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
        return copy;
    }
    static bool matches(const std::vector<std::byte>& mine, PSID sid) {
        return !mine.empty() && ::EqualSid(const_cast<std::byte*>(mine.data()), sid);
    }
};

bool isSystem(PSID sid) {
    // TrustedInstaller owns most of Windows' own folders.
    static constexpr std::wstring_view kTrustedInstaller =
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || sidText(sid) == kTrustedInstaller;
}

bool openToOthers(const Security& folder, const Me& me) {
    if (folder.dacl() == nullptr) {
        return true;
    }
    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(folder.dacl(), &size, sizeof size, AclSizeInformation)) {
        return true;
    }
    // Reserved whole, so that the entries' views of the trustees stay valid.
    std::vector<std::string> trustees;
    trustees.reserve(size.AceCount);
    std::vector<FolderAccess> entries;
    for (DWORD index = 0; index < size.AceCount; ++index) {
        void* ace = nullptr;
        if (!::GetAce(folder.dacl(), index, &ace)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        FolderAccess entry;
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
            entry.kind = FolderAccess::Kind::Allow;
            break;
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            entry.kind = FolderAccess::Kind::Deny;
            break;
        default:
            // Object entries are for directory services, not files.
            continue;
        }
        // These four share the layout of an allowed entry: header, mask, then the SID.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        const ACCESS_MASK mask = allowed->Mask;
        auto* sid = const_cast<DWORD*>(&allowed->SidStart);
        constexpr ACCESS_MASK kAnyWrite = GENERIC_WRITE | GENERIC_ALL;
        entry.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        entry.addsFiles = (mask & (FILE_ADD_FILE | kAnyWrite)) != 0;
        entry.addsFolders = (mask & (FILE_ADD_SUBDIRECTORY | kAnyWrite)) != 0;
        entry.everyone = ::IsWellKnownSid(sid, WinWorldSid) != 0;
        // Creator Owner and Owner Rights stand for the owner of the folder or of what is made.
        entry.trusted = me.is(sid) || ::EqualSid(sid, folder.owner()) || isSystem(sid) ||
                        ::IsWellKnownSid(sid, WinCreatorOwnerSid) ||
                        ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
        const std::wstring text = sidText(sid);
        entry.trustee = trustees.emplace_back(text.begin(), text.end()); // a SID's text is ASCII
        entries.push_back(entry);
    }
    return parvelin::folderOpenToOthers(entries);
}

// The reparse data of a symbolic link or a junction, as the system lays it out.
struct LinkData {
    DWORD tag;
    WORD length;
    WORD reserved;
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
};
constexpr ULONG kSymlinkRelative = 1;

// Where the link leads: a full path, or one relative to folder.
std::optional<std::wstring> linkTarget(HANDLE link, const std::wstring& folder, int& error) {
    std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &got, nullptr)) {
        error = static_cast<int>(::GetLastError());
        return std::nullopt;
    }
    LinkData head{};
    if (got < sizeof head) {
        error = ERROR_INVALID_REPARSE_DATA;
        return std::nullopt;
    }
    std::memcpy(&head, data.data(), sizeof head);
    // A symbolic link's names follow a flags word that a junction does not have.
    std::size_t names = sizeof head;
    ULONG flags = 0;
    if (head.tag == IO_REPARSE_TAG_SYMLINK) {
        if (got < names + sizeof flags) {
            error = ERROR_INVALID_REPARSE_DATA;
            return std::nullopt;
        }
        std::memcpy(&flags, data.data() + names, sizeof flags);
        names += sizeof flags;
    } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        error = ERROR_CANT_RESOLVE_FILENAME;
        return std::nullopt;
    }
    const std::size_t start = names + head.substituteOffset;
    if (start + head.substituteLength > got || head.substituteLength == 0) {
        error = ERROR_INVALID_REPARSE_DATA;
        return std::nullopt;
    }
    std::wstring target(head.substituteLength / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), data.data() + start, target.size() * sizeof(wchar_t));
    if ((flags & kSymlinkRelative) != 0) {
        return folder.ends_with(L'\\') ? folder + target : folder + L'\\' + target;
    }
    // The system's own namespace: \??\C:\... is C:\..., \??\UNC\host\share a share,
    // \??\Volume{...}\ a volume that has no letter.
    constexpr std::wstring_view kObjects = L"\\??\\";
    if (target.starts_with(kObjects)) {
        target.replace(0, kObjects.size(), L"\\\\?\\");
    }
    return target;
}

std::optional<std::wstring> fullPath(const std::wstring& path) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return std::nullopt;
    }
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) {
        return std::nullopt;
    }
    full.resize(written);
    return full;
}

// How much of a full path is its root: C:\, \\host\share\, \\?\C:\, \\?\UNC\host\share\,
// \\?\Volume{...}\. None for a device (\\.\), which is no file to walk to.
std::optional<std::size_t> rootLength(std::wstring_view full) {
    const auto afterParts = [full](std::size_t from, int parts) -> std::optional<std::size_t> {
        for (; parts > 0; --parts) {
            const std::size_t slash = full.find(L'\\', from);
            if (slash == std::wstring_view::npos) {
                return parts == 1 ? std::optional(full.size()) : std::nullopt;
            }
            from = slash + 1;
        }
        return from;
    };
    if (full.starts_with(L"\\\\.\\")) {
        return std::nullopt;
    }
    if (full.starts_with(L"\\\\?\\")) {
        const std::wstring_view rest = full.substr(4);
        if (rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\') {
            return 7;
        }
        if (rest.starts_with(L"UNC\\")) {
            return afterParts(8, 2);
        }
        return afterParts(4, 1);
    }
    if (full.starts_with(L"\\\\")) {
        return afterParts(2, 2);
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return 3;
    }
    return std::nullopt;
}

} // namespace

std::optional<bool> folderOpenToOthers(const std::wstring& folder) {
    const OpenPart part(folder);
    if (!part) {
        return std::nullopt;
    }
    const Security security(part.get());
    if (!security.ok()) {
        return std::nullopt;
    }
    return openToOthers(security, Me{});
}

int checkLinksOnTheWay(const std::wstring& path) {
    const Me me;
    std::wstring next = path;
    for (int links = 0;; ++links) {
        if (links > kMaxLinks) {
            return ERROR_CANT_RESOLVE_FILENAME;
        }
        const std::optional<std::wstring> full = fullPath(next);
        const std::optional<std::size_t> root = full ? rootLength(*full) : std::nullopt;
        if (!root) {
            return 0;
        }
        std::wstring walked = full->substr(0, *root);
        OpenPart folder(walked);
        if (!folder) {
            return 0;
        }
        bool followed = false;
        for (std::size_t at = *root; at < full->size() && !followed;) {
            const std::size_t slash = std::min(full->find(L'\\', at), full->size());
            const std::wstring_view name = std::wstring_view(*full).substr(at, slash - at);
            at = slash + 1;
            if (name.empty()) {
                continue;
            }
            const std::wstring folderPath = walked;
            if (!walked.ends_with(L'\\')) {
                walked += L'\\';
            }
            walked += name;
            OpenPart part(walked);
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (!part || !::GetFileInformationByHandleEx(part.get(), FileAttributeTagInfo, &tag,
                                                         sizeof tag)) {
                // What is missing or closed to the user cannot lead elsewhere.
                return 0;
            }
            LinkOnTheWay facts;
            facts.standsForAnotherName = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                                         IsReparseTagNameSurrogate(tag.ReparseTag);
            if (!facts.standsForAnotherName) {
                folder = std::move(part);
                continue;
            }
            // Whose the link is, and for another's who may add to its folder, or it is not
            // followed: the user's own link needs no look at a folder the user may not read.
            const Security link(part.get());
            if (!link.ok()) {
                return ERROR_ACCESS_DENIED;
            }
            facts.ownedByUser = me.is(link.owner());
            facts.ownedBySystem = isSystem(link.owner());
            if (!facts.ownedByUser && !facts.ownedBySystem) {
                const Security around(folder.get());
                if (!around.ok()) {
                    return ERROR_ACCESS_DENIED;
                }
                facts.ownedByFolderOwner = ::EqualSid(link.owner(), around.owner()) != 0;
                facts.folderOpenToOthers = openToOthers(around, me);
            }
            if (!mayFollowLink(facts)) {
                return ERROR_ACCESS_DENIED;
            }
            int error = 0;
            const std::optional<std::wstring> target = linkTarget(part.get(), folderPath, error);
            if (!target) {
                return error;
            }
            // Walked again from the start, so that the links the target passes are looked at too.
            next = *target;
            if (at < full->size()) {
                next += L'\\';
                next += std::wstring_view(*full).substr(at);
            }
            followed = true;
        }
        if (!followed) {
            return 0;
        }
    }
}

} // namespace parvelin::detail
