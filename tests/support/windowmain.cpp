// SPDX-License-Identifier: GPL-3.0-or-later
// The main of every program of window tests: one application object for all of them.
#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char* argv[]) {
    // Headless unless the caller chose a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    return RUN_ALL_TESTS();
}
