// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include "errorreport.h"
#include "program.h"
#include "waitcursor.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <QByteArray>
#include <QFile>
#include <QMessageBox>
#include <QWidget>

namespace parvelin {

namespace {
// Shows the program's modal boxes: plain messages and the report for failures. A caught exception
// is sorted by type, so that a text found too large beforehand gets a plain message and other
// failures get the report, whose Cancel ends the process. String views are converted with explicit
// lengths, as a view need not end in a NUL.
const QString kTitle =
    QString::fromUtf8(kProgramName.data(), static_cast<qsizetype>(kProgramName.size()));
} // namespace

QString earlierTextKept(const std::string& copy) {
    return QString::fromUtf8(kEarlierTextKept.data(),
                             static_cast<qsizetype>(kEarlierTextKept.size()))
        .arg(QFile::decodeName(QByteArray::fromStdString(copy)));
}

void showMessage(QWidget* parent, const QString& text) {
    const NormalCursor normal;
    QMessageBox box(QMessageBox::NoIcon, kTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

void reportCurrentException(QWidget* parent) {
    try {
        // Rethrowing with no exception being handled would call std::terminate. The handlers go
        // from the most derived type to the least, or std::bad_alloc would also take
        // NotEnoughMemory.
        throw;
    } catch (const NotEnoughMemory&) {
        showMessage(parent, QString::fromUtf8(kNotEnoughMemory.data(),
                                              static_cast<qsizetype>(kNotEnoughMemory.size())));
    } catch (const std::bad_alloc&) {
        // Its own message is a type name.
        showErrorReport(parent, kNotEnoughMemory);
    } catch (const std::exception& failure) {
        showErrorReport(parent, failure.what());
    } catch (...) {
        showErrorReport(parent, {});
    }
}

void showErrorReport(QWidget* parent, std::string_view message) {
    const NormalCursor normal;
    QMessageBox box(QMessageBox::Critical, kTitle, QString::fromStdString(errorReportText(message)),
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    // Escape or closing the box also counts as Cancel, so it ends the process too.
    if (box.exec() == QMessageBox::Cancel) {
        // Ending at once means no close handler and no settings written.
        std::_Exit(EXIT_FAILURE);
    }
}

} // namespace parvelin
