// SPDX-License-Identifier: GPL-3.0-or-later
// The window's CPU time while nothing happens in it but a folder its dialogs showed changes:
// a file is loaded and a text saved through the dialogs in one folder, then another process
// makes and removes files there for the stated time while the window sits idle.
#include "dialoganswer.h"
#include "parvelinu1.h"

#include <cstdio>
#include <cstdlib>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <string_view>
#include <sys/resource.h>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    const QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("text.txt"));
    QFile file(text);
    constexpr std::string_view bytes = "some text\n";
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), bytes.size()) != static_cast<qint64>(bytes.size())) {
        std::fprintf(stderr, "could not write the file to load\n");
        return 1;
    }
    file.close();

    TParvelinf1 window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    answerNextFileDialog(text);
    QTest::mouseClick(window.buLoadPlain, Qt::LeftButton);
    answerNextFileDialog(dir.filePath(QStringLiteral("saved.txt")));
    QTest::mouseClick(window.buSaveEncry, Qt::LeftButton);
    QTest::qWait(1000);

    // Another process, so that its work is not counted here: 50 files made and removed a second.
    QProcess busy;
    busy.setWorkingDirectory(dir.path());
    busy.start(QStringLiteral("sh"),
               {QStringLiteral("-c"),
                QStringLiteral("i=0; while :; do i=$((i+1)); : > f$i; sleep 0.01; rm -f f$i; "
                               "sleep 0.01; done")});
    if (!busy.waitForStarted()) {
        std::fprintf(stderr, "could not start the folder's changes\n");
        return 1;
    }
    // A plain event loop: QTest::qWait would wake it every few milliseconds.
    QEventLoop idle;
    QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
    const double before = cpuSeconds();
    idle.exec();
    const double used = cpuSeconds() - before;
    busy.kill();
    busy.waitForFinished();
    std::printf("idle for %d s while a shown folder changed: %.1f ms of CPU (%.3f %%)\n", seconds,
                used * 1e3, used * 100.0 / seconds);
    return 0;
}
