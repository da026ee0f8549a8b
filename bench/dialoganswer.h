// SPDX-License-Identifier: GPL-3.0-or-later
// The window benchmarks' user at a file dialog.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QObject>
#include <QString>
#include <QTimer>

// Answers the next file dialog with name, as a user typing it would.
inline void answerNextFileDialog(const QString& name) {
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, name] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialog->selectFile(name);
            // QDialog makes accept() public; the file dialog takes the name from there.
            static_cast<QDialog*>(dialog)->accept();
            poll->deleteLater();
        }
    });
    poll->start(1);
}
