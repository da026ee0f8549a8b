// SPDX-License-Identifier: GPL-3.0-or-later
#include "parvelinu1.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <optional>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <string>
#include <string_view>

namespace {

QString settingsName() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Parvelinini.txt");
}

std::string storedSettings() {
    QFile file(settingsName());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll().toStdString();
}

void storeSettings(std::string_view bytes) {
    QFile file(settingsName());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
              static_cast<qint64>(bytes.size()));
}

std::string geometryFile(const QRect& r) {
    return "[WindowProperties]\r\nHeight=" + std::to_string(r.height()) +
           "\r\nWidth=" + std::to_string(r.width()) + "\r\nTop=" + std::to_string(r.y()) +
           "\r\nLeft=" + std::to_string(r.x()) + "\r\n";
}

QRect liveGeometry(const QWidget& window) {
    return {window.x(), window.y(), window.width(), window.height()};
}

class StoredGeometry : public ::testing::Test {
protected:
    void SetUp() override {
        QFile::remove(settingsName());
        // The rows below are worked out for the one screen the offscreen platform offers.
        ASSERT_EQ(QGuiApplication::screens().size(), 1);
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 800));
    }
    void TearDown() override { QFile::remove(settingsName()); }
};

// Whatever the file says, the window opens where it can be seen and grabbed, and what the
// close stores is where it really was, so the next start opens the same way.
TEST_F(StoredGeometry, TheWindowAlwaysOpensWhereItCanBeReached) {
    struct Row {
        const char* what;
        QRect stored; // left, top, client width, client height
        QRect opened;
    };
    const Row table[] = {
        {"zero size", QRect(10, 10, 0, 0), QRect(10, 10, 100, 50)},
        {"negative size", QRect(10, 10, -480, -340), QRect(10, 10, 100, 50)},
        {"below the minimum", QRect(40, 40, 99, 49), QRect(40, 40, 100, 50)},
        {"far off to the right", QRect(9000, 10, 480, 340), QRect(320, 10, 480, 340)},
        {"far off to the left", QRect(-9000, 10, 480, 340), QRect(0, 10, 480, 340)},
        {"far off above", QRect(10, -9000, 480, 340), QRect(10, 0, 480, 340)},
        {"far off below", QRect(10, 9000, 480, 340), QRect(10, 460, 480, 340)},
        {"zero size far off", QRect(-9000, 9000, 0, 0), QRect(0, 750, 100, 50)},
        {"larger than the screen", QRect(10, 10, 5000, 3000), QRect(0, 0, 800, 800)},
        {"partly off the left stays", QRect(-200, 30, 640, 400), QRect(-200, 30, 640, 400)},
        {"partly off the bottom stays", QRect(10, 600, 480, 340), QRect(10, 600, 480, 340)},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        storeSettings(geometryFile(row.stored));
        auto window = openWindow();
        EXPECT_EQ(liveGeometry(*window), row.opened);
        EXPECT_TRUE(window->isVisible());
        window->close();
        EXPECT_EQ(storedSettings(), geometryFile(row.opened));

        auto again = openWindow();
        EXPECT_EQ(liveGeometry(*again), row.opened);
        again->close();
    }
}

// The user can still make the window small, or move it partly away, and it reopens that way.
TEST_F(StoredGeometry, TheCloseStoresTheWindowAsItIs) {
    auto window = openWindow();
    window->resize(120, 60);
    window->move(700, 760);
    QCoreApplication::processEvents();
    const QRect before = liveGeometry(*window);
    ASSERT_EQ(before, QRect(700, 760, 120, 60));
    window->close();
    EXPECT_EQ(storedSettings(), geometryFile(before));

    auto again = openWindow();
    EXPECT_EQ(liveGeometry(*again), before);
    again->close();
}

} // namespace
