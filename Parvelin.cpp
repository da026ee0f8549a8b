// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"
#include "parvelinu1.h"

#include <exception>
#include <new>
#include <QApplication>

namespace {

// The last net: a failure that escaped a handler's own guard still gets the report.
class TParvelinApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::bad_alloc&) {
            parvelin::showErrorReport(Parvelinf1, parvelin::kNotEnoughMemory);
        } catch (const std::exception& failure) {
            parvelin::showErrorReport(Parvelinf1, failure.what());
        } catch (...) {
            parvelin::showErrorReport(Parvelinf1, {});
        }
        return false;
    }
};

} // namespace

int main(int argc, char* argv[]) {
    TParvelinApplication application(argc, argv);
    TParvelinf1 window;
    window.show();
    return application.exec();
}
