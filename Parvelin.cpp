// SPDX-License-Identifier: GPL-3.0-or-later
#include "filedialog.h"
#include "messages.h"
#include "parvelinu1.h"

#include <QApplication>

namespace parvelin {
namespace {

// The last net: a failure that escaped a handler's own guard still gets the report.
class Application final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            reportCurrentException(Parvelinf1);
        }
        return false;
    }
};

} // namespace
} // namespace parvelin

int main(int argc, char* argv[]) {
    parvelin::Application application(argc, argv);
    parvelin::keepFileDialogsFromRecordingFolders();
    TParvelinf1 window;
    window.show();
    return application.exec();
}
