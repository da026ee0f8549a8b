// SPDX-License-Identifier: GPL-3.0-or-later
// The main of every program of window tests: one application object for all of them.
#include "filedialog.h"
#include "highaddresses.h"

#include <cstddef>
#include <cstdio>
#include <gtest/gtest.h>
#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QMessageLogContext>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace {

// The offscreen platform says this of every window that is shown: it is no fault of the test's.
// Everything else is printed as Qt's own handler prints it (Qt ends the program after a fatal
// message itself).
void dropTheOffscreenPlatformsNotice(QtMsgType type, const QMessageLogContext& context,
                                     const QString& message) {
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) {
        return;
    }
    const QByteArray line = (qFormatLogMessage(type, context, message) + u'\n').toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything is allocated for the application: its heaps then lie where Windows puts
    // them.
    parvelin::test::reserveAddressSpaceBelow4GiB();
    // Headless unless the caller chose a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qInstallMessageHandler(dropTheOffscreenPlatformsNotice);
    // Run as root, or with no login session, there is no runtime folder, and Qt warns as it
    // makes one of its own in /tmp: the tests use a private one.
    const QTemporaryDir runtime;
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && runtime.isValid()) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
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
