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
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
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

// On Windows' own platform a window has a frame: what the close stores must open the window at
// that place again, exactly, run after run, wherever it stands.
class WindowsFrame : public ::testing::TestWithParam<QRect> {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("windows")) {
            GTEST_SKIP() << "no frames on the " << QGuiApplication::platformName().toStdString()
                         << " platform";
        }
        QFile::remove(name());
    }
    void TearDown() override { QFile::remove(name()); }

    static QString name() {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/Parvelinini.txt");
    }
};

std::string geometryFile(const QRect& r) {
    return "[WindowProperties]\r\nHeight=" + std::to_string(r.height()) +
           "\r\nWidth=" + std::to_string(r.width()) + "\r\nTop=" + std::to_string(r.y()) +
           "\r\nLeft=" + std::to_string(r.x()) + "\r\n";
}

TEST_P(WindowsFrame, TheStoredGeometryComesBackRunAfterRun) {
    const std::string file = geometryFile(GetParam());
    ASSERT_TRUE(writeFile(name(), file));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        auto window = openWindow();
        EXPECT_EQ(liveGeometry(*window), GetParam());
        window->close();
        EXPECT_EQ(fileBytes(name()), file);
    }
}

INSTANTIATE_TEST_SUITE_P(Places, WindowsFrame,
                         ::testing::Values(QRect(-100, 50, 480, 340), QRect(200, 120, 500, 360),
                                           QRect(-40, -20, 480, 340)));

} // namespace
