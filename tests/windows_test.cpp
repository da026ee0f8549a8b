// SPDX-License-Identifier: GPL-3.0-or-later
// What only Windows shows of the window: where its memory lies, and what it leaves in the
// registry.
#include "filebytes.h"
#include "pane.h"
#include "windowharness.h"

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <Qsci/qsciscintilla.h>
#include <QTest>
#include <string>
#include <vector>
#include <windows.h>

namespace {

#if defined(_WIN64)
constexpr std::uintptr_t kFourGiB = std::uintptr_t{1} << 32;

// The window tests' main keeps the low addresses out of use; without that, a pointer cut to 32
// bits would pass every test here.
TEST(HighAddresses, NewMemoryLiesAbove4GiB) {
    const auto block = std::make_unique<char[]>(std::size_t{16} << 20);
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(block.get()), kFourGiB);
}

TEST_F(WindowTest, APaneFilledAbove4GiBHoldsItsText) {
    const std::string text = "line one\r\nline two\r\n" + std::string(std::size_t{8} << 20, 'x');
    parvelin::setPaneBytes(*window->mePlain, text);
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(parvelin::paneBytes(*window->mePlain).data()),
              kFourGiB);
    EXPECT_EQ(parvelin::paneBytes(*window->mePlain), text);
}
#endif

// When a registry key was last written, or nothing where there is no such key.
std::optional<std::uint64_t> lastWritten(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    const LONG opened = ::RegOpenKeyExW(root, path, 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    EXPECT_EQ(opened, ERROR_SUCCESS) << "the key cannot be read";
    FILETIME written{};
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, &written);
    ::RegCloseKey(key);
    return (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
}

// Qt's dialogs keep what they saw in QSettings, which is the registry on Windows, shared by
// every program built on Qt; a key that stood there before, another program's, stays untouched.
TEST_F(WindowWithFilesTest, TheFileDialogsWriteNothingToTheRegistry) {
    const struct {
        HKEY root;
        const wchar_t* path;
    } keys[] = {
        {HKEY_CURRENT_USER, L"Software\\QtProject\\OrganizationDefaults"},
        {HKEY_CURRENT_USER, L"Software\\QtProject\\OrganizationDefaults\\FileDialog"},
        // What stands in for the user's registry while a dialog is made and goes.
        {HKEY_LOCAL_MACHINE, L"HARDWARE\\Software"},
    };
    std::vector<std::optional<std::uint64_t>> before;
    for (const auto& key : keys) {
        before.push_back(lastWritten(key.root, key.path));
    }
    ASSERT_TRUE(writeFile(path("in.txt"), "text"));
    {
        ModalScript script({answerFileDialog(path("in.txt"))});
        QTest::mouseClick(window->buLoadPlain, Qt::LeftButton);
    }
    {
        ModalScript script({answerFileDialog(path("out.txt"))});
        QTest::mouseClick(window->buSaveEncry, Qt::LeftButton);
    }
    ASSERT_EQ(fileBytes(path("out.txt")), "meEncry");
    // The dialogs write as they go, with the window.
    window.reset();
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(lastWritten(keys[i].root, keys[i].path), before[i]) << "key " << i;
    }
}

} // namespace
