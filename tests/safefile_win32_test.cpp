// SPDX-License-Identifier: GPL-3.0-or-later
// What the file layer does with what only Windows has: device names, names Windows trims,
// alternate data streams, the read-only attribute and the others a replaced file keeps, access
// lists, files another program holds open without sharing, long paths, names beyond ASCII, and
// the per-user folder for the old text where the file's own folder takes no new file.
#include "childtest_win32.h"
#include "fileidentity.h"
#include "safefile.h"
#include "windowstest_win32.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace {

namespace fs = std::filesystem;
using parvelin::FileStatus;
using parvelin::test::underWine;
using parvelin::test::utf8;

// The whole file, read with the system's own calls rather than the layer under test.
std::optional<std::string> contents(const fs::path& path) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    ::CloseHandle(file);
    return bytes;
}

bool put(const fs::path& path, std::string_view bytes) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD done = 0;
    const bool ok =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) != 0 &&
        done == bytes.size();
    ::CloseHandle(file);
    return ok;
}

std::string readAll(const fs::path& path, parvelin::FileResult& result) {
    std::string bytes;
    result = parvelin::readFile(utf8(path), [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Wine gives process numbers again: a name of its own, whatever a run before left.
        folder_ = fs::temp_directory_path() /
                  ("parvelin-win-" + std::to_string(std::random_device{}()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(fs::create_directories(folder_));
    }
    void TearDown() override {
        // The long form reaches past 260 characters.
        const fs::path whole(L"\\\\?\\" + fs::absolute(folder_).wstring());
        std::error_code ignored;
        for (auto entry = fs::recursive_directory_iterator(whole, ignored);
             entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
            ::SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        fs::remove_all(whole, ignored);
    }
    // What the folder holds, by name.
    std::vector<std::wstring> names() const {
        std::vector<std::wstring> found;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            found.push_back(entry.path().filename().wstring());
        }
        return found;
    }

    fs::path folder_;
};

// A device answers any name in any folder, with or without an extension: it is no file, so it
// is neither read (NUL would give nothing, CON would wait for typing) nor written.
TEST_F(WindowsFiles, DeviceNamesAreRefusedLikeDevices) {
    for (const char* name : {"CON", "NUL", "COM1", "LPT1", "nul.txt", "Con.ini", "aux"}) {
        SCOPED_TRACE(name);
        const fs::path path = folder_ / name;
        parvelin::FileResult read;
        EXPECT_EQ(readAll(path, read), "");
        EXPECT_EQ(read.status, FileStatus::NotRegular);
        EXPECT_EQ(parvelin::saveFile(utf8(path), "text").status, FileStatus::NotRegular);
        parvelin::FileSaver saver(utf8(path));
        saver.append("text");
        EXPECT_FALSE(saver.commit().ok());
        EXPECT_TRUE(names().empty());
    }
}

// Windows drops a trailing dot or space from a name: "notes." would be saved as "notes". A save
// under such a name is refused rather than writing another file than the one named.
TEST_F(WindowsFiles, NamesWindowsWouldTrimAreRefused) {
    ASSERT_TRUE(put(folder_ / "notes", "mine"));
    for (const char* name : {"notes.", "notes ", "notes. .", "notes..."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parvelin::saveFile(utf8(folder_ / name), "other").ok());
        parvelin::FileResult read;
        readAll(folder_ / name, read);
        EXPECT_FALSE(read.ok());
        EXPECT_EQ(contents(folder_ / "notes"), "mine");
        EXPECT_EQ(names(), std::vector<std::wstring>{L"notes"});
    }
}

// A file marked read-only is not changed: the save fails and the file stays whole.
TEST_F(WindowsFiles, AReadOnlyFileIsNotReplaced) {
    const fs::path path = folder_ / "kept.txt";
    ASSERT_TRUE(put(path, "old\r\n"));
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    const parvelin::FileResult saved = parvelin::saveFile(utf8(path), "new");
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(contents(path), "old\r\n");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"kept.txt"}) << "nothing left beside it";
    EXPECT_NE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0U);
}

// Another program that holds the file open without sharing writes keeps it as it is.
TEST_F(WindowsFiles, AFileHeldOpenWithoutSharingIsNotChanged) {
    const fs::path path = folder_ / "held.txt";
    ASSERT_TRUE(put(path, "old text"));
    for (const DWORD sharing : {DWORD{0}, DWORD{FILE_SHARE_READ}}) {
        SCOPED_TRACE(sharing);
        const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(parvelin::saveFile(utf8(path), "new").ok());
        ::CloseHandle(held);
        EXPECT_EQ(contents(path), "old text");
        EXPECT_EQ(names(), std::vector<std::wstring>{L"held.txt"});
    }
}

// The file's access list as the system gives it back: whether it inherits from the folder, then
// each entry's type, flags (inherited or the file's own), rights and trustee, in order.
std::string accessList(const fs::path& path) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "unreadable";
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::string text = (control & SE_DACL_PROTECTED) != 0 ? "protected" : "inheriting";
    for (DWORD index = 0; list != nullptr && index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(list, index, &entry)) {
            text += " unreadable";
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        wchar_t* sid = nullptr;
        ::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid);
        std::ostringstream one;
        one << ' ' << int{allowed->Header.AceType} << '/' << int{allowed->Header.AceFlags} << '/'
            << allowed->Mask << '/' << utf8(sid == nullptr ? L"?" : sid);
        text += one.str();
        ::LocalFree(sid);
    }
    ::LocalFree(descriptor);
    return text;
}

// Everyone may change the file: an entry of the file's own that wine can store too (as the
// file's mode).
bool letEveryoneChange(const fs::path& path) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const std::string before = accessList(path);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL changed = nullptr;
    const bool set = ::SetEntriesInAclW(1, &access, list, &changed) == ERROR_SUCCESS &&
                     ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION, nullptr, nullptr, changed,
                                             nullptr) == ERROR_SUCCESS;
    ::LocalFree(changed);
    ::LocalFree(descriptor);
    ::FreeSid(everyone);
    // Kept where the list reads back changed.
    return set && accessList(path) != before;
}

constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::string attributes(const fs::path& path) {
    return std::to_string(::GetFileAttributesW(path.c_str()) & kKeptAttributes);
}

bool markAttributes(const fs::path& path, const DWORD marks) {
    return ::SetFileAttributesW(path.c_str(), marks) &&
           (::GetFileAttributesW(path.c_str()) & marks) == marks;
}

// 1 January 2001, in the system's ticks: not the time of any file a test makes.
constexpr std::uint64_t kLongAgo = 126227808000000000ULL;

std::string creationTime(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return "unreadable";
    }
    return std::to_string((static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32U) |
                          data.ftCreationTime.dwLowDateTime);
}

bool setLongAgo(const fs::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILETIME created{static_cast<DWORD>(kLongAgo), static_cast<DWORD>(kLongAgo >> 32U)};
    const bool set = ::SetFileTime(file, &created, nullptr, nullptr) != 0;
    ::CloseHandle(file);
    return set && creationTime(path) == std::to_string(kLongAgo);
}

// What a file with one name has that a new file beside it would not: given to the old file
// (false where the system does not store it), and looked at before and after the save.
struct KeptRow {
    const char* what;
    bool (*give)(const fs::path&);
    std::string (*look)(const fs::path&);
    const char* notStored; // why the system may not keep it
};

class KeptByAReplace : public WindowsFiles, public ::testing::WithParamInterface<KeptRow> {};

// A save that replaces the file gives the new one what the old one had, as ReplaceFileW would,
// and marks it changed for backups, as a write in place would.
TEST_P(KeptByAReplace, TheNewFileHasWhatTheOldOneHad) {
    const KeptRow& row = GetParam();
    const fs::path path = folder_ / "kept.txt";
    ASSERT_TRUE(put(path, "old text"));
    if (!row.give(path)) {
        GTEST_SKIP() << row.notStored;
    }
    const std::string before = row.look(path);
    const std::optional<Identity> old = identity(path);
    const parvelin::FileResult saved = parvelin::saveFile(utf8(path), "new text");
    ASSERT_TRUE(saved.ok()) << saved.error.message();
    EXPECT_EQ(contents(path), "new text");
    EXPECT_NE(identity(path), old) << "replaced, not written in place: the row proves nothing";
    EXPECT_EQ(row.look(path), before);
    EXPECT_NE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_ARCHIVE, 0U);
    EXPECT_EQ(names(), std::vector<std::wstring>{L"kept.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeptByAReplace,
    ::testing::Values(
        KeptRow{"HiddenAndSystem",
                [](const fs::path& path) {
                    return markAttributes(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
                },
                attributes, "the system keeps no hidden or system mark"},
        KeptRow{"NotContentIndexed",
                [](const fs::path& path) {
                    return markAttributes(path, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
                },
                attributes,
                "wine keeps no not-content-indexed mark (it reads back as the archive mark)"},
        KeptRow{"AnEntryOfTheFilesOwnAccessList", letEveryoneChange, accessList,
                "the system keeps no access-list entry of the file's own"},
        KeptRow{"TheCreationTime", setLongAgo, creationTime,
                "wine keeps no creation time: SetFileTime says yes and it reads back as the last "
                "change"}),
    [](const ::testing::TestParamInfo<KeptRow>& info) { return std::string(info.param.what); });

// A named data stream is the old file's alone: a file that has one is written in place, and
// keeps it.
TEST_F(WindowsFiles, AFileWithANamedStreamKeepsIt) {
    const fs::path path = folder_ / "streams.txt";
    const fs::path stream = folder_ / "streams.txt:side";
    ASSERT_TRUE(put(path, "old text"));
    if (!put(stream, "the stream's own") || names() != std::vector<std::wstring>{L"streams.txt"}) {
        GTEST_SKIP() << "the system makes no named stream: wine makes a file named "
                        "\"streams.txt:side\" beside the file";
    }
    const std::optional<Identity> old = identity(path);
    const parvelin::FileResult saved = parvelin::saveFile(utf8(path), "new text");
    ASSERT_TRUE(saved.ok()) << saved.error.message();
    EXPECT_EQ(contents(path), "new text");
    EXPECT_EQ(contents(stream), "the stream's own");
    EXPECT_EQ(identity(path), old) << "written in place";
    EXPECT_EQ(names(), std::vector<std::wstring>{L"streams.txt"});
}

// Another program holds the file open, sharing reading and writing but not deleting: the file
// cannot be replaced, and takes the text in place. Shared for deleting too, it is replaced where
// the system can replace an open file (Windows 10 1709 and later, on NTFS); wine cannot, and
// writes it in place.
TEST_F(WindowsFiles, AFileHeldOpenWithoutDeleteSharingIsWrittenInPlace) {
    struct Row {
        const char* what;
        DWORD sharing;
        bool inPlace;
    };
    const Row rows[] = {
        {"shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"shared for everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
         underWine()},
    };
    const fs::path path = folder_ / "held.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(put(path, "old text"));
        const std::optional<Identity> old = identity(path);
        const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, row.sharing, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // Where the rename is tried again while the file is held, for no longer than this.
        const parvelin::FileResult saved =
            parvelin::FileSaver(utf8(path), std::chrono::milliseconds{300}).commitFrom("new text");
        ::CloseHandle(held);
        EXPECT_TRUE(saved.ok()) << saved.error.message();
        EXPECT_EQ(contents(path), "new text");
        if (row.inPlace) {
            EXPECT_EQ(identity(path), old) << "written in place";
        }
        EXPECT_EQ(names(), std::vector<std::wstring>{L"held.txt"});
    }
}

// A lock another program holds on the file is waited for, and only for as long as the saver was
// told; then the save fails with that reason and the file stays whole. A shared lock keeps off a
// save that writes in place (the file has a second name), as on Linux.
TEST_F(WindowsFiles, ALockAnotherProgramHoldsIsWaitedForABoundedTime) {
    struct Row {
        const char* what;
        bool exclusive;
        bool twoNames;
    };
    const Row rows[] = {
        {"an exclusive lock, one name", true, false},
        {"an exclusive lock, two names", true, true},
        {"a shared lock, two names", false, true},
    };
    const fs::path path = folder_ / "locked.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(put(path, "old text"));
        std::vector<std::wstring> expected{L"locked.txt"};
        if (row.twoNames && !fs::exists(folder_ / "other.txt")) {
            ASSERT_TRUE(::CreateHardLinkW((folder_ / "other.txt").c_str(), path.c_str(), nullptr));
        }
        if (row.twoNames) {
            expected.push_back(L"other.txt");
        }
        const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        OVERLAPPED whole{};
        ASSERT_TRUE(::LockFileEx(held, row.exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD,
                                 MAXDWORD, &whole));
        const auto start = std::chrono::steady_clock::now();
        parvelin::FileSaver saver(utf8(path), std::chrono::milliseconds{300});
        const parvelin::FileResult saved = saver.commitFrom("new text");
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(saved.ok());
        EXPECT_TRUE(saved.error.is(parvelin::LayerError::LockHeld)) << saved.error.message();
        EXPECT_GE(waited, std::chrono::milliseconds{300});
        OVERLAPPED unlock{};
        ::UnlockFileEx(held, 0, MAXDWORD, MAXDWORD, &unlock);
        ::CloseHandle(held);
        EXPECT_EQ(contents(path), "old text");
        std::vector<std::wstring> found = names();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << "nothing left beside it";
        // Once the lock is gone the same save goes through.
        EXPECT_TRUE(parvelin::saveFile(utf8(path), "new text").ok());
        EXPECT_EQ(contents(path), "new text");
    }
}

// What the killed save's child saves: one of two whole texts, so that anything else in the
// file is a text cut in two.
// The second is twice as long: the room a save takes for it before writing shows from outside.
std::string killText(const int which) {
    return which == 0 ? std::string(8 * 1024 * 1024, 'a') + "end a"
                      : std::string(16 * 1024 * 1024, 'b') + "end b";
}

std::int64_t sizeOf(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

constexpr const char* kKillFile = "PARVELIN_KILL_FILE";
constexpr const char* kEndingFile = "PARVELIN_ENDING_FILE";

// The file a table's child works on, named by variable; nothing where it runs on its own.
std::optional<std::string> childsFile(const char* variable) {
    char name[4096];
    const DWORD length = ::GetEnvironmentVariableA(variable, name, sizeof name);
    if (length == 0 || length >= sizeof name) {
        return std::nullopt;
    }
    return std::string(name, length);
}

// This test program again, running the one test named, on the file variable names.
PROCESS_INFORMATION startChild(const wchar_t* test, const char* variable, const fs::path& file) {
    EXPECT_TRUE(::SetEnvironmentVariableA(variable, utf8(file).c_str()));
    const PROCESS_INFORMATION child = parvelin::test::startChildTest(test);
    ::SetEnvironmentVariableA(variable, nullptr);
    return child;
}

// Until the file has just grown to the longer kill text's length, the moment a save in place
// has taken the room for it and begins to write; a bounded look.
void waitForTheRoomOfTheLongerText(const fs::path& path) {
    const auto longer = static_cast<std::int64_t>(killText(1).size());
    std::int64_t before = sizeOf(path);
    for (int look = 0; look < 200000; ++look) {
        const std::int64_t size = sizeOf(path);
        if (size == longer && before != longer) {
            return;
        }
        before = size;
    }
}

void end(const PROCESS_INFORMATION& child) {
    ::TerminateProcess(child.hProcess, 1);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
}

// Saves the file the killed save's test names, in place (it has two names), over and over,
// until the test ends the process; it marks the file it is told of once the first save is done.
TEST(WindowsFilesChild, SavesInPlaceUntilEnded) {
    const std::optional<std::string> named = childsFile(kKillFile);
    const std::optional<std::string> mark = childsFile("PARVELIN_STARTED_FILE");
    if (!named || !mark) {
        GTEST_SKIP() << "the killed save's child; it does nothing on its own";
    }
    for (int round = 1;; ++round) {
        parvelin::saveFile(*named, killText(round % 2));
        if (round == 1) {
            put(fs::u8path(*mark), "");
        }
    }
}

// Gathers a text beside the file the table names, then ends as the converter's console control
// handler ends it: the saver's files removed, and no destructor run.
TEST(WindowsFilesChild, EndsWhileGathering) {
    const std::optional<std::string> named = childsFile(kEndingFile);
    if (!named) {
        GTEST_SKIP() << "the ending table's child; it does nothing on its own";
    }
    parvelin::FileSaver saver(*named);
    saver.append(std::string(1024 * 1024, 'x'));
    parvelin::removeUnfinishedSaves();
    ::ExitProcess(3);
}

// A program that ends while a saver gathers its text beside the file (the converter on Ctrl+C,
// Ctrl+Break or its console closed) leaves the file as it was and nothing beside it.
TEST_F(WindowsFiles, AnEndWhileGatheringLeavesNothingBeside) {
    const fs::path path = folder_ / "out.txt";
    ASSERT_TRUE(put(path, "old text"));
    const PROCESS_INFORMATION child =
        startChild(L"WindowsFilesChild.EndsWhileGathering", kEndingFile, path);
    ASSERT_NE(child.hProcess, nullptr);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_EQ(status, 3U) << "the child ended where it was told to";
    EXPECT_EQ(contents(path), "old text");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"out.txt"});
}

// Names are UTF-16 on the disk: what arrives as UTF-8 is stored and found again, letter for
// letter, beyond the code page and beyond the Basic Multilingual Plane.
TEST_F(WindowsFiles, NamesBeyondAsciiKeepEveryLetter) {
    const std::wstring name = L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600 \u0436.txt";
    const fs::path path = folder_ / name;
    ASSERT_TRUE(parvelin::saveFile(utf8(path), "text\r\n").ok());
    EXPECT_EQ(names(), std::vector<std::wstring>{name});
    EXPECT_EQ(contents(path), "text\r\n");
    parvelin::FileResult read;
    EXPECT_EQ(readAll(path, read), "text\r\n");
    EXPECT_TRUE(read.ok());
    // A name that is no UTF-8 at all cannot name a file.
    EXPECT_FALSE(parvelin::saveFile(utf8(folder_) + "\\bad\xff.txt", "x").ok());
    EXPECT_EQ(names(), std::vector<std::wstring>{name});
}

// Paths longer than the old limit of 260 characters save and read like any other.
TEST_F(WindowsFiles, PathsOverTheOldLimitWork) {
    fs::path deep = folder_;
    while (deep.wstring().size() < 300) {
        deep /= std::wstring(40, L'd');
    }
    ASSERT_TRUE(fs::create_directories(deep));
    const fs::path path = deep / "long.txt";
    ASSERT_GT(path.wstring().size(), 260U);
    ASSERT_TRUE(parvelin::saveFile(utf8(path), "first").ok());
    ASSERT_TRUE(parvelin::saveFile(utf8(path), "second, longer").ok());
    parvelin::FileResult read;
    EXPECT_EQ(readAll(path, read), "second, longer");
    EXPECT_TRUE(read.ok());
}

// A folder that takes no new file, not even from root: before the tests the host makes one for
// each, named as the test, in the folder PARVELIN_NO_NEW_FILE_FOLDER names, and makes it refuse
// new files with chattr +i; it holds notes.txt, also named second.txt, so that a save of it is
// written in place. Wine as root writes everywhere else.
class WindowsFilesNoNewFile : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t host[4096];
        const DWORD length =
            ::GetEnvironmentVariableW(L"PARVELIN_NO_NEW_FILE_FOLDER", host, std::size(host));
        if (length == 0 || length >= std::size(host)) {
            GTEST_SKIP() << "needs a folder that the host made take no new file";
        }
        // Wine's drive Z: is the host's root.
        folder_ = fs::path(L"Z:" + std::wstring(host, length)) /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const fs::path probe = folder_ / "probe.txt";
        if (put(probe, "")) {
            fs::remove(probe);
            GTEST_SKIP() << "the folder takes new files: only root can make it refuse them";
        }
        ASSERT_TRUE(put(target(), "old text")) << "its files can still be written";
        userFolder_ = fs::temp_directory_path() /
                      ("parvelin-local-" + std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directories(userFolder_));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", userFolder_.c_str()));
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
        std::error_code ignored;
        fs::remove_all(userFolder_, ignored);
    }
    fs::path target() const { return folder_ / "notes.txt"; }
    // What the per-user folder for copies holds.
    std::vector<std::wstring> copies() const {
        std::vector<std::wstring> found;
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(userFolder_ / "Parvelin", missing)) {
            found.push_back(entry.path().filename().wstring());
        }
        return found;
    }

    fs::path folder_;
    fs::path userFolder_;
};

// The old text of a save in place goes to %LOCALAPPDATA%\Parvelin when the file's folder takes
// no copy, and is gone once the new text is whole; with no such place the file is not written.
TEST_F(WindowsFilesNoNewFile, ASaveInPlaceKeepsTheOldTextInTheUserFolder) {
    struct Row {
        const char* name;
        // What LOCALAPPDATA names: the test's folder, one inside the folder that takes no new
        // file, or nothing.
        enum { Usable, Refusing, Unset } place;
        bool saved;
    };
    const Row rows[] = {
        {"a usable per-user folder", Row::Usable, true},
        {"a per-user folder that cannot be made", Row::Refusing, false},
        {"no LOCALAPPDATA", Row::Unset, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(put(target(), "old text"));
        if (row.place == Row::Refusing) {
            ::SetEnvironmentVariableW(L"LOCALAPPDATA", (folder_ / "local").c_str());
        } else if (row.place == Row::Unset) {
            ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
        }
        const parvelin::FileResult saved = parvelin::saveFile(utf8(target()), "new text");
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", userFolder_.c_str());
        const char* const expected = row.saved ? "new text" : "old text";
        EXPECT_EQ(saved.ok(), row.saved) << saved.error.message();
        EXPECT_EQ(contents(target()), expected);
        EXPECT_EQ(contents(folder_ / "second.txt"), expected) << "written in place";
        EXPECT_EQ(copies(), std::vector<std::wstring>{}) << "no copy left once the save ended";
    }
}

// A save in place there, ended at any moment, loses nothing without telling: the next load
// names the whole old text in the per-user folder, and the save after removes it.
TEST_F(WindowsFilesNoNewFile, AKilledSaveLeavesTheOldTextInTheUserFolderNamedAtTheNextLoad) {
    ASSERT_TRUE(put(target(), killText(0)));
    const fs::path started = userFolder_ / "started";
    int named = 0;
    constexpr int kKills = 6;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(::SetEnvironmentVariableW(L"PARVELIN_STARTED_FILE", started.c_str()));
        const PROCESS_INFORMATION child =
            startChild(L"WindowsFilesChild.SavesInPlaceUntilEnded", kKillFile, target());
        ::SetEnvironmentVariableW(L"PARVELIN_STARTED_FILE", nullptr);
        ASSERT_NE(child.hProcess, nullptr);
        for (int wait = 0; wait < 6000 && !fs::exists(started); ++wait) {
            ::Sleep(5);
        }
        // The copy of the old text is whole by then, and the file is about to be overwritten.
        waitForTheRoomOfTheLongerText(target());
        end(child);
        ASSERT_TRUE(fs::exists(started)) << "the child saved at least once";
        fs::remove(started);

        const std::optional<std::string> now = contents(target());
        ASSERT_TRUE(now.has_value());
        parvelin::FileResult read;
        readAll(target(), read);
        EXPECT_TRUE(read.ok());
        if (*now != killText(0) && *now != killText(1)) {
            EXPECT_FALSE(read.earlierText.empty()) << "a cut text is told of";
        }
        if (!read.earlierText.empty()) {
            ++named;
            const fs::path kept = fs::u8path(read.earlierText);
            EXPECT_TRUE(fs::equivalent(kept.parent_path(), userFolder_ / "Parvelin"))
                << read.earlierText;
            const std::optional<std::string> old = contents(kept);
            ASSERT_TRUE(old.has_value()) << read.earlierText;
            EXPECT_TRUE(*old == killText(0) || *old == killText(1)) << "the copy is whole";
        }
        const parvelin::FileResult saved = parvelin::saveFile(utf8(target()), killText(0));
        EXPECT_TRUE(saved.ok()) << saved.error.message();
        EXPECT_EQ(copies(), std::vector<std::wstring>{}) << "the named copy is removed";
        EXPECT_EQ(contents(folder_ / "second.txt"), killText(0));
    }
    EXPECT_GT(named, 0) << "a kill as the file grows comes after the copy is whole";
}

} // namespace
