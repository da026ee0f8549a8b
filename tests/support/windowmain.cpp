// SPDX-License-Identifier: GPL-3.0-or-later
// The main of every program of window tests: one application object for all of them.
#include "filedialog.h"
#include "highaddresses.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

int main(int argc, char* argv[]) {
    // Before anything is allocated for the application: its heaps then lie where Windows puts
    // them.
    parvelin::test::reserveAddressSpaceBelow4GiB();
    // Headless unless the caller chose a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The per-user settings file lives in the user's configuration, where Qt's file dialogs
    // would also record the folders they saw: the tests keep to a folder of their own, and one
    // of them checks that it stays empty of dialog records.
    const QTemporaryDir configuration;
    if (!qEnvironmentVariableIsSet("XDG_CONFIG_HOME") && configuration.isValid()) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configuration.path()));
    }
    QApplication application(argc, argv);
    // As the program's start-up does, so that the dialog tests see what the user's dialogs do.
    parvelin::keepFileDialogsFromRecordingFolders();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    return RUN_ALL_TESTS();
}
