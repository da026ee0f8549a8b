// SPDX-License-Identifier: GPL-3.0-or-later
// Symbolic links and junctions on the way to a file on Windows: another user's, in a folder
// others may add to, is not followed. Rows wine cannot show say why and skip there.
#include "linkwalk_win32.h"
#include "safefile.h"
#include "windowstest_win32.h"

#include <aclapi.h>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <random>
#include <sddl.h>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace {

namespace fs = std::filesystem;
using parvelin::FileStatus;
using parvelin::test::underWine;
using parvelin::test::utf8;

std::wstring mySid() {
    HANDLE token = nullptr;
    std::wstring text;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return text;
    }
    std::vector<std::byte> info(256);
    DWORD size = 0;
    wchar_t* sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()),
                              &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

// An access list in SDDL, with ME for the user, put on path alone (nothing inherited).
bool setAccess(const fs::path& path, std::wstring sddl) {
    for (std::size_t at = sddl.find(L"ME"); at != std::wstring::npos; at = sddl.find(L"ME")) {
        sddl.replace(at, 2, mySid());
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    std::wstring name = path.wstring();
    const bool ok =
        ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return ok;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class LinkFolder : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("parvelin-links-" + std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directories(base_));
    }
    void TearDown() override {
        std::error_code ignored;
        // A junction is removed as a folder, without what it leads to.
        ::RemoveDirectoryW((base_ / "shared" / "link").c_str());
        fs::remove_all(base_, ignored);
    }
    fs::path base_;
};

// What the folder's access list gives to whom; everyone else has no entry.
constexpr const wchar_t* kPrivate = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)";
constexpr const wchar_t* kEveryoneReads =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;OICI;0x1200a9;;;WD)";
constexpr const wchar_t* kEveryoneChanges =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;OICI;0x1301ff;;;WD)";
// As C:\ and C:\ProgramData: Users may add folders, and own what they make.
constexpr const wchar_t* kUsersAddFolders =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;;0x100004;;;BU)(A;OICIIO;FA;;;CO)";
constexpr const wchar_t* kEveryoneDeniedAdding =
    L"D:P(D;;0x6;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;OICI;0x1301ff;;;WD)";

// Wine keeps no access list: it makes one from the file's mode, which says only what the owner,
// the group and everyone may read, write and run.
constexpr const char* kModeOnly =
    "wine keeps no access list, only what the file's mode can say (owner, group, everyone)";

struct AccessRow {
    const char* name;
    const wchar_t* sddl;
    bool open;
    const char* wineCannot;
};

class FolderAccessList : public LinkFolder, public ::testing::WithParamInterface<AccessRow> {};

TEST_P(FolderAccessList, IsOpenWhereSomeoneElseMayAddToIt) {
    const AccessRow& row = GetParam();
    if (row.wineCannot != nullptr && underWine()) {
        GTEST_SKIP() << row.wineCannot;
    }
    const fs::path folder = base_ / "folder";
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_TRUE(setAccess(folder, row.sddl));
    EXPECT_EQ(parvelin::detail::folderOpenToOthers(folder.wstring()), row.open);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FolderAccessList,
    ::testing::Values(AccessRow{"Private", kPrivate, false, nullptr},
                      AccessRow{"EveryoneReads", kEveryoneReads, false, nullptr},
                      AccessRow{"EveryoneChanges", kEveryoneChanges, true, nullptr},
                      AccessRow{"UsersAddFolders", kUsersAddFolders, true, kModeOnly},
                      AccessRow{"EveryoneDeniedAdding", kEveryoneDeniedAdding, false, kModeOnly}),
    [](const ::testing::TestParamInfo<AccessRow>& info) { return std::string(info.param.name); });

// A junction from link to target, made as mklink /J makes one: any user may, in a folder they
// may add to.
DWORD makeJunction(const fs::path& link, const fs::path& target) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) {
        return ::GetLastError();
    }
    const HANDLE handle =
        ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return ::GetLastError();
    }
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    // Tag, length, reserved; then the names' offsets and lengths, and both names ended by nul.
    std::vector<WORD> words(8 + substitute.size() + 1 + print.size() + 1, 0);
    const auto bytes = [](std::size_t letters) {
        return static_cast<WORD>(letters * 2);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(words.data(), &tag, sizeof tag);
    words[2] = bytes(words.size() - 4);
    words[4] = 0;
    words[5] = bytes(substitute.size());
    words[6] = bytes(substitute.size() + 1);
    words[7] = bytes(print.size());
    std::memcpy(&words[8], substitute.c_str(), bytes(substitute.size() + 1));
    std::memcpy(&words[8 + substitute.size() + 1], print.c_str(), bytes(print.size() + 1));
    DWORD done = 0;
    const bool made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, words.data(),
                                        bytes(words.size()), nullptr, 0, &done, nullptr) != 0;
    const DWORD error = made ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    return error;
}

bool isJunction(const fs::path& path) {
    const HANDLE handle =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool got = handle != INVALID_HANDLE_VALUE &&
                     ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    return got && tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Gives the link another owner, as if another user had made it: Windows lets only a process
// holding SeRestorePrivilege (an elevated one) name an owner other than itself.
bool giveToAnother(const fs::path& link) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    const bool enabled =
        ::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
        ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
        ::GetLastError() == ERROR_SUCCESS;
    ::CloseHandle(token);
    PSID other = nullptr;
    if (!enabled ||
        !::ConvertStringSidToSidW(L"S-1-5-21-1004336348-1177238915-682003330-1001", &other)) {
        return false;
    }
    const HANDLE handle =
        ::CreateFileW(link.c_str(), WRITE_OWNER | READ_CONTROL, 7, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool given = false;
    if (handle != INVALID_HANDLE_VALUE) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Read back: wine says yes and keeps none.
        given = ::SetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, other,
                                  nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                ::EqualSid(owner, other);
        ::LocalFree(descriptor);
        ::CloseHandle(handle);
    }
    ::LocalFree(other);
    return given;
}

struct JunctionRow {
    const char* name;
    const wchar_t* sharedAccess;
    bool anotherUsers;
    bool followed;
};

class PlantedJunction : public LinkFolder, public ::testing::WithParamInterface<JunctionRow> {};

// A load, a save and a saver (the converter's -o) through shared\link, a junction to a private
// folder: followed, or refused with the target's folder as it was.
TEST_P(PlantedJunction, IsFollowedOnlyByTheRule) {
    const JunctionRow& row = GetParam();
    const fs::path shared = base_ / "shared";
    const fs::path target = base_ / "target";
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_TRUE(fs::create_directory(target));
    { std::ofstream(target / "kept.txt", std::ios::binary) << "old"; }
    if (const DWORD error = makeJunction(shared / "link", target); error != 0) {
        GTEST_SKIP() << "no junction could be made (error " << error
                     << "): wine 8 has no reparse points (FSCTL_SET_REPARSE_POINT fails with "
                        "ERROR_NOT_SUPPORTED, CreateSymbolicLinkW makes nothing)";
    }
    ASSERT_TRUE(isJunction(shared / "link"));
    if (row.anotherUsers && !giveToAnother(shared / "link")) {
        GTEST_SKIP() << "naming another user as the link's owner needs SeRestorePrivilege (an "
                        "elevated run); wine keeps no owner but the file's user";
    }
    ASSERT_TRUE(setAccess(shared, row.sharedAccess));

    std::string loaded;
    const parvelin::FileResult load = parvelin::readFile(
        utf8(shared / "link" / "kept.txt"), [&](std::string_view piece) { loaded.append(piece); });
    const parvelin::FileResult save = parvelin::saveFile(utf8(shared / "link" / "new.txt"), "new");
    parvelin::FileSaver saver(utf8(shared / "link" / "kept.txt"));
    saver.append("changed");
    const parvelin::FileResult saved = saver.commit();

    EXPECT_EQ(load.ok(), row.followed);
    EXPECT_EQ(save.ok(), row.followed);
    EXPECT_EQ(saved.ok(), row.followed);
    if (row.followed) {
        EXPECT_EQ(loaded, "old");
        EXPECT_EQ(contents(target / "new.txt"), "new");
        EXPECT_EQ(contents(target / "kept.txt"), "changed");
    } else {
        EXPECT_EQ(load.status, FileStatus::OpenFailed);
        EXPECT_EQ(save.status, FileStatus::OpenFailed);
        EXPECT_EQ(saved.status, FileStatus::OpenFailed);
        EXPECT_FALSE(fs::exists(target / "new.txt"));
        EXPECT_EQ(contents(target / "kept.txt"), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedJunction,
    ::testing::Values(JunctionRow{"TheUsersOwnInAnOpenFolder", kEveryoneChanges, false, true},
                      JunctionRow{"AnotherUsersInAPrivateFolder", kPrivate, true, true},
                      JunctionRow{"AnotherUsersInAnOpenFolder", kEveryoneChanges, true, false},
                      JunctionRow{"AnotherUsersWhereUsersAddFolders", kUsersAddFolders, true,
                                  false}),
    [](const ::testing::TestParamInfo<JunctionRow>& info) { return std::string(info.param.name); });

// Every part of an ordinary path is walked and passed: relative, with dots, long, and missing.
TEST_F(LinkFolder, APathWithoutLinksPasses) {
    const fs::path deep = base_ / std::wstring(120, L'd') / std::wstring(120, L'e') / L"λ";
    ASSERT_TRUE(fs::create_directories(L"\\\\?\\" + deep.wstring()));
    const std::wstring paths[] = {
        base_.wstring(),
        (base_ / "missing" / "file.txt").wstring(),
        (deep / "file.txt").wstring(),
        (base_ / "." / ".." / base_.filename() / "file.txt").wstring(),
        L"relative.txt",
    };
    for (const std::wstring& path : paths) {
        EXPECT_EQ(parvelin::detail::checkLinksOnTheWay(path), 0) << utf8(path);
    }
}

} // namespace
