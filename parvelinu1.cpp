// SPDX-License-Identifier: GPL-3.0-or-later
#include "parvelinu1.h"

#include "fileerror.h"
#include "inifile.h"
#include "layout.h"
#include "messages.h"
#include "pane.h"
#include "panefile.h"
#include "panetext.h"
#include "settingsfile.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QRect>
#include <QResizeEvent>
#include <Qsci/qsciscintilla.h>
#include <string_view>

TParvelinf1* Parvelinf1 = nullptr;

namespace {

// Where the stored form puts the window before its settings move it.
constexpr int kDesignLeft = 618;
constexpr int kDesignTop = 221;

constexpr std::string_view sSection = "WindowProperties";
constexpr std::string_view sHeight = "Height";
constexpr std::string_view sWidth = "Width";
constexpr std::string_view sTop = "Top";
constexpr std::string_view sLeft = "Left";
// A first run opens here.
constexpr int kDefaultHeight = 340;
constexpr int kDefaultWidth = 480;
constexpr int kDefaultTop = 10;
constexpr int kDefaultLeft = 10;

const QString sNoSuchFile = QStringLiteral("There is no file with that name in that directory");
const QString sDidNotSave = QStringLiteral("Did not save.");
const QString sCouldNotSave = QStringLiteral("Could not save.");
const QString sOldContentKept = QStringLiteral("The old content is kept in \"%1\".");

QRect toQRect(const parvelin::Rect& r) {
    return {r.left, r.top, r.width, r.height};
}

parvelin::IniFile parseSettings(const QByteArray& bytes) {
    return parvelin::IniFile::parse({bytes.constData(), static_cast<std::size_t>(bytes.size())});
}

} // namespace

TParvelinf1::TParvelinf1(QWidget* parent)
    : QWidget(parent), OpenDialog1(new QFileDialog(this, QStringLiteral("Open existing file"))),
      SaveDialog1(new QFileDialog(this, QStringLiteral("Save file as"))) {
    Parvelinf1 = this;
    setupUi(this);
    move(kDesignLeft, kDesignTop);
    for (QsciScintilla* pane : {mePlain, meEncry}) {
        parvelin::setupPane(*pane);
        parvelin::setPaneBytes(*pane, pane->objectName().toStdString());
    }

    // Qt's own dialogs behave alike everywhere: no filter, no added extension, no question
    // before replacing a file and no check that a typed name exists.
    for (QFileDialog* dialog : {OpenDialog1, SaveDialog1}) {
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setModal(true);
    }
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);

    const auto bind = [this](QPushButton* button, void (TParvelinf1::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this,
                [this, button, handler] { RunHandler([&] { (this->*handler)(button); }); });
    };
    bind(buDecrypt, &TParvelinf1::buDecryptClick);
    bind(buEncrypt, &TParvelinf1::buEncryptClick);
    bind(buLoadEncry, &TParvelinf1::buLoadEncryClick);
    bind(buLoadPlain, &TParvelinf1::buLoadPlainClick);
    bind(buQuit, &TParvelinf1::buQuitClick);
    bind(buSaveEncry, &TParvelinf1::buSaveEncryClick);
    bind(buSavePlain, &TParvelinf1::buSavePlainClick);

    // Qt 6 closes every window before it quits; see eventFilter.
    QCoreApplication::instance()->installEventFilter(this);

    RunHandler([this] { FormCreate(this); });
}

TParvelinf1::~TParvelinf1() {
    if (Parvelinf1 == this) {
        Parvelinf1 = nullptr;
    }
}

void TParvelinf1::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::bad_alloc&) {
        // Its own message is a type name.
        parvelin::showErrorReport(this, parvelin::kNotEnoughMemory);
    } catch (const std::exception& failure) {
        parvelin::showErrorReport(this, failure.what());
    } catch (...) {
        parvelin::showErrorReport(this, {});
    }
}

void TParvelinf1::FormCreate(QObject* /*Sender*/) {
    setWindowTitle(sPrgmName + QStringLiteral(", version ") + sVers);
    QApplication::setApplicationName(sPrgmName);
    mePlain->setWrapMode(QsciScintilla::WrapNone);
    meEncry->setWrapMode(QsciScintilla::WrapNone);

    // A part that could be read still counts: the keys it holds are used, the rest default.
    const parvelin::IniFile dfIniFile =
        parseSettings(parvelin::readSettingsFile(parvelin::settingsFileName(sIniFileName)).bytes);
    // The values are used as they stand, even off every screen; the window system has the
    // last word on where the window goes.
    resize(width(), dfIniFile.readInteger(sSection, sHeight, kDefaultHeight));
    resize(dfIniFile.readInteger(sSection, sWidth, kDefaultWidth), height());
    move(x(), dfIniFile.readInteger(sSection, sTop, kDefaultTop));
    move(dfIniFile.readInteger(sSection, sLeft, kDefaultLeft), y());
}

void TParvelinf1::FormClose(QObject* /*Sender*/, QCloseEvent* /*CloseAction*/) {
    const QString name = parvelin::settingsFileName(sIniFileName);
    parvelin::IniFile dfIniFile;
    // Something other than a file at the name is not read; the write reports that it cannot
    // put the file there.
    if (QFileInfo(name).isFile()) {
        const parvelin::SettingsBytes current = parvelin::readSettingsFile(name);
        // Writing back a part would lose the rest of the user's file.
        if (!current.whole) {
            throw parvelin::fileError("Unable to read file", name);
        }
        dfIniFile = parseSettings(current.bytes);
    }
    dfIniFile.writeInteger(sSection, sHeight, height());
    dfIniFile.writeInteger(sSection, sWidth, width());
    dfIniFile.writeInteger(sSection, sTop, y());
    dfIniFile.writeInteger(sSection, sLeft, x());
    // One rewrite holds all four values.
    parvelin::writeSettingsFile(name, dfIniFile.serialize());
}

void TParvelinf1::closeEvent(QCloseEvent* event) {
    // A failed FormClose has been reported; the window still closes, so that a settings file
    // that cannot be written does not keep the user from leaving.
    RunHandler([this, event] { FormClose(this, event); });
    QWidget::closeEvent(event);
}

bool TParvelinf1::eventFilter(QObject* watched, QEvent* event) {
    // Qt quits at the session's end (log off, shutdown) by first closing every window. The
    // program just ends then, without FormClose, so the settings file stays as it was.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        QCoreApplication::exit(EXIT_SUCCESS);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TParvelinf1::resizeEvent(QResizeEvent* event) {
    const parvelin::WindowLayout layout = parvelin::layoutFor(width(), height());
    buLoadPlain->setGeometry(toQRect(layout.buLoadPlain));
    buEncrypt->setGeometry(toQRect(layout.buEncrypt));
    buDecrypt->setGeometry(toQRect(layout.buDecrypt));
    buLoadEncry->setGeometry(toQRect(layout.buLoadEncry));
    buSavePlain->setGeometry(toQRect(layout.buSavePlain));
    buQuit->setGeometry(toQRect(layout.buQuit));
    buSaveEncry->setGeometry(toQRect(layout.buSaveEncry));
    mePlain->setGeometry(toQRect(layout.mePlain));
    meEncry->setGeometry(toQRect(layout.meEncry));
    QWidget::resizeEvent(event);
}

std::string TParvelinf1::ShiftLine(std::string_view line, parvelin::Cipher cipher) {
    std::string result = parvelin::shiftLine(cipher, line);
    if (!line.empty()) {
        bTmp = static_cast<std::uint8_t>(line.back());
        chTmp = result.back();
    }
    return result;
}

std::string TParvelinf1::sEncrypt(std::string_view sSourceL) {
    return ShiftLine(sSourceL, parvelin::Cipher::Encrypt);
}

std::string TParvelinf1::sDecrypt(std::string_view sSourceL) {
    return ShiftLine(sSourceL, parvelin::Cipher::Decrypt);
}

void TParvelinf1::ConvertPane(const QsciScintilla& source, QsciScintilla& target,
                              parvelin::Cipher cipher) {
    parvelin::setPaneBytes(target, parvelin::convertPane(parvelin::paneBytes(source), cipher));
}

void TParvelinf1::buEncryptClick(QObject* /*Sender*/) {
    ConvertPane(*mePlain, *meEncry, parvelin::Cipher::Encrypt);
}

void TParvelinf1::buDecryptClick(QObject* /*Sender*/) {
    ConvertPane(*meEncry, *mePlain, parvelin::Cipher::Decrypt);
}

void TParvelinf1::buQuitClick(QObject* /*Sender*/) {
    close();
}

void TParvelinf1::buLoadPlainClick(QObject* /*Sender*/) {
    LoadMemo(kPlain);
}

void TParvelinf1::buLoadEncryClick(QObject* /*Sender*/) {
    LoadMemo(kEncry);
}

void TParvelinf1::buSavePlainClick(QObject* /*Sender*/) {
    SaveMemo(kPlain);
}

void TParvelinf1::buSaveEncryClick(QObject* /*Sender*/) {
    SaveMemo(kEncry);
}

void TParvelinf1::LoadMemo(std::uint8_t bWhich) {
    meTmp = bWhich == kPlain ? mePlain : meEncry;
    if (OpenDialog1->exec() == QDialog::Accepted) {
        sTmp = OpenDialog1->selectedFiles().value(0);
    }
    const QFileInfo info(sTmp);
    if (sTmp.isEmpty() || !info.exists() || info.isDir()) {
        parvelin::showMessage(this, sNoSuchFile);
        return;
    }
    // The file may have gone since the look.
    if (!parvelin::readFileIntoPane(*meTmp, sTmp)) {
        parvelin::showMessage(this, sNoSuchFile);
    }
}

void TParvelinf1::SaveMemo(std::uint8_t bWhich) {
    meTmp = bWhich == kPlain ? mePlain : meEncry;
    if (SaveDialog1->exec() != QDialog::Accepted) {
        parvelin::showMessage(this, sDidNotSave);
        return;
    }
    const parvelin::FileResult saved =
        parvelin::writePaneToFile(*meTmp, SaveDialog1->selectedFiles().value(0));
    if (saved.ok()) {
        return;
    }
    // Only when the old text could not be put back either does the user need more than this.
    parvelin::showMessage(this, saved.keptCopy.empty()
                                    ? sCouldNotSave
                                    : sCouldNotSave + QLatin1Char('\n') +
                                          sOldContentKept.arg(QFile::decodeName(
                                              QByteArray::fromStdString(saved.keptCopy))));
}
