// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include "errorreport.h"
#include "waitcursor.h"

#include <cstdlib>
#include <QMessageBox>
#include <QWidget>

namespace parvelin {

namespace {
const QString sTitle = QStringLiteral("Parvelin");
} // namespace

void showMessage(QWidget* parent, const QString& text) {
    const NormalCursor normal;
    QMessageBox box(QMessageBox::NoIcon, sTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

void showErrorReport(QWidget* parent, std::string_view message) {
    const NormalCursor normal;
    QMessageBox box(QMessageBox::Critical, sTitle, QString::fromStdString(errorReportText(message)),
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    if (box.exec() == QMessageBox::Cancel) {
        // Ending at once means no close handler and no settings written.
        std::quick_exit(EXIT_FAILURE);
    }
}

} // namespace parvelin
