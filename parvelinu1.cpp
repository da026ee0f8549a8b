// SPDX-License-Identifier: GPL-3.0-or-later
#include "parvelinu1.h"

#include "errorreport.h"
#include "inifile.h"
#include "layout.h"
#include "panetext.h"

#include <cstdlib>
#include <exception>
#include <QByteArray>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QRect>
#include <QResizeEvent>
#include <QSaveFile>
#include <Qsci/qsciscintilla.h>
#include <stdexcept>
#include <string_view>
#include <utility>

TParvelinf1* Parvelinf1 = nullptr;

namespace {

// Where the stored form puts the window before its settings move it.
constexpr int kDesignLeft = 618;
constexpr int kDesignTop = 221;

// Small enough to stay in the cache while it is converted.
constexpr std::size_t kReadPiece = std::size_t{256} * 1024;

const QString sNoSuchFile = QStringLiteral("There is no file with that name in that directory");
const QString sDidNotSave = QStringLiteral("Did not save.");
const QString sCouldNotSave = QStringLiteral("Could not save.");

void showMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, sPrgmName, text, QMessageBox::Ok, parent);
    box.exec();
}

std::runtime_error fileError(std::string_view what, const QString& name) {
    return std::runtime_error(std::string(what) + " \"" + name.toStdString() + "\"");
}

void setupPane(QsciScintilla& pane) {
    pane.setUtf8(true);
    pane.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    for (int margin = 0; margin < pane.margins(); ++margin) {
        pane.setMarginWidth(margin, 0);
    }
    pane.SendScintilla(QsciScintillaBase::SCI_SETMARGINLEFT, 0UL, 0L);
    pane.SendScintilla(QsciScintillaBase::SCI_SETMARGINRIGHT, 0UL, 0L);
    pane.setEolMode(QsciScintilla::EolWindows);
    pane.SendScintilla(QsciScintillaBase::SCI_SETPASTECONVERTENDINGS, 1UL);
    // The horizontal scroll bar follows the widest line shown instead of a fixed width.
    pane.SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTH, 1UL);
    pane.SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTHTRACKING, 1UL);
    pane.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pane.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// Puts bytes in place through a save file that is not open yet. The explicit flush matters:
// commit() does not notice a write that fails (a full disk) while it flushes the buffer itself,
// and would put a short or empty file in place.
bool WriteWhole(QSaveFile& file, std::string_view bytes) {
    const auto size = static_cast<qint64>(bytes.size());
    return file.open(QIODevice::WriteOnly) && file.write(bytes.data(), size) == size &&
           file.flush() && file.commit();
}

// Only a regular file is opened: a FIFO, a device or a socket would block the window or never
// end, and none of them holds a text.
void openForReading(QFile& file) {
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly)) {
        throw fileError("Unable to open file", file.fileName());
    }
}

QRect toQRect(const parvelin::Rect& r) {
    return {r.left, r.top, r.width, r.height};
}

} // namespace

void ShowErrorReport(QWidget* parent, std::string_view message) {
    QMessageBox box(QMessageBox::Critical, sPrgmName,
                    QString::fromStdString(parvelin::errorReportText(message)),
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    if (box.exec() == QMessageBox::Cancel) {
        // Ending at once means no close handler and no settings written.
        std::quick_exit(EXIT_FAILURE);
    }
}

std::string_view PaneBytes(const QsciScintilla& pane) {
    const auto length =
        static_cast<std::size_t>(pane.SendScintilla(QsciScintillaBase::SCI_GETLENGTH));
    const auto* bytes = static_cast<const char*>(
        pane.SendScintillaPtrResult(QsciScintillaBase::SCI_GETCHARACTERPOINTER));
    return {bytes, length};
}

void SetPaneBytes(QsciScintilla& pane, std::string_view text) {
    pane.SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 0UL);
    pane.SendScintilla(QsciScintillaBase::SCI_CLEARALL);
    pane.SendScintilla(QsciScintillaBase::SCI_ADDTEXT, static_cast<unsigned long>(text.size()),
                       text.data());
    pane.SendScintilla(QsciScintillaBase::SCI_EMPTYUNDOBUFFER);
    pane.SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 1UL);
    pane.SendScintilla(QsciScintillaBase::SCI_GOTOPOS, 0UL);
}

void ReadFileIntoPane(QsciScintilla& pane, const QString& name) {
    QFile file(name);
    openForReading(file);
    // Read in pieces, so that the file's bytes are never held whole beside the pane text.
    parvelin::PaneTextBuilder text(static_cast<std::size_t>(file.size()));
    std::string piece(kReadPiece, '\0');
    for (;;) {
        const qint64 got = file.read(piece.data(), static_cast<qint64>(piece.size()));
        if (got < 0) {
            throw fileError("Unable to read file", name);
        }
        if (got == 0) {
            break;
        }
        text.append({piece.data(), static_cast<std::size_t>(got)});
    }
    SetPaneBytes(pane, text.take());
}

bool WritePaneToFile(const QsciScintilla& pane, const QString& name) {
    // Written beside the old file and renamed over it, so that a failed save keeps the old one.
    QSaveFile file(name);
    file.setDirectWriteFallback(true);
    return WriteWhole(file, PaneBytes(pane));
}

TParvelinf1::TParvelinf1(QWidget* parent)
    : QWidget(parent), OpenDialog1(new QFileDialog(this, QStringLiteral("Open existing file"))),
      SaveDialog1(new QFileDialog(this, QStringLiteral("Save file as"))) {
    Parvelinf1 = this;
    setupUi(this);
    move(kDesignLeft, kDesignTop);
    for (QsciScintilla* pane : {mePlain, meEncry}) {
        setupPane(*pane);
        SetPaneBytes(*pane, pane->objectName().toStdString());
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
    } catch (const std::exception& failure) {
        ShowErrorReport(this, failure.what());
    } catch (...) {
        ShowErrorReport(this, {});
    }
}

namespace {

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

QString SettingsFileName() {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + sIniFileName;
}

struct SettingsBytes {
    QByteArray bytes;
    bool whole = true; // false when reading stopped part way
};

// A missing settings file reads as an empty one.
SettingsBytes ReadSettingsFile(const QString& name) {
    if (!QFileInfo::exists(name)) {
        return {};
    }
    QFile file(name);
    openForReading(file);
    QByteArray bytes = file.readAll();
    return {std::move(bytes), file.error() == QFileDevice::NoError};
}

parvelin::IniFile ParseSettings(const QByteArray& bytes) {
    return parvelin::IniFile::parse({bytes.constData(), static_cast<std::size_t>(bytes.size())});
}

} // namespace

void WriteSettingsFile(const QString& name, std::string_view bytes) {
    const QString directory = QFileInfo(name).absolutePath();
    if (!QDir().mkpath(directory)) {
        throw fileError("Could not create directory", directory);
    }
    // Renaming over a FIFO or a socket would replace it, and a directory cannot be replaced.
    const QFileInfo info(name);
    if (info.exists() && !info.isFile()) {
        throw fileError("Unable to create file", name);
    }
    // Written beside the old file and renamed over it, so that a failure keeps the user's
    // other sections and comments.
    QSaveFile file(name);
    if (!WriteWhole(file, bytes)) {
        throw fileError("Unable to create file", name);
    }
}

void TParvelinf1::FormCreate(QObject* /*Sender*/) {
    setWindowTitle(sPrgmName + QStringLiteral(", version ") + sVers);
    QApplication::setApplicationName(sPrgmName);
    mePlain->setWrapMode(QsciScintilla::WrapNone);
    meEncry->setWrapMode(QsciScintilla::WrapNone);

    // A part that could be read still counts: the keys it holds are used, the rest default.
    const parvelin::IniFile dfIniFile = ParseSettings(ReadSettingsFile(SettingsFileName()).bytes);
    // The values are used as they stand, even off every screen; the window system has the
    // last word on where the window goes.
    resize(width(), dfIniFile.readInteger(sSection, sHeight, kDefaultHeight));
    resize(dfIniFile.readInteger(sSection, sWidth, kDefaultWidth), height());
    move(x(), dfIniFile.readInteger(sSection, sTop, kDefaultTop));
    move(dfIniFile.readInteger(sSection, sLeft, kDefaultLeft), y());
}

void TParvelinf1::FormClose(QObject* /*Sender*/, QCloseEvent* /*CloseAction*/) {
    const QString name = SettingsFileName();
    parvelin::IniFile dfIniFile;
    // Something other than a file at the name is not read; the write reports that it cannot
    // put the file there.
    if (QFileInfo(name).isFile()) {
        const SettingsBytes current = ReadSettingsFile(name);
        // Writing back a part would lose the rest of the user's file.
        if (!current.whole) {
            throw fileError("Unable to read file", name);
        }
        dfIniFile = ParseSettings(current.bytes);
    }
    dfIniFile.writeInteger(sSection, sHeight, height());
    dfIniFile.writeInteger(sSection, sWidth, width());
    dfIniFile.writeInteger(sSection, sTop, y());
    dfIniFile.writeInteger(sSection, sLeft, x());
    // One rewrite holds all four values.
    WriteSettingsFile(name, dfIniFile.serialize());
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
    SetPaneBytes(target, parvelin::convertPane(PaneBytes(source), cipher));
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
        showMessage(this, sNoSuchFile);
        return;
    }
    ReadFileIntoPane(*meTmp, sTmp);
}

void TParvelinf1::SaveMemo(std::uint8_t bWhich) {
    meTmp = bWhich == kPlain ? mePlain : meEncry;
    if (SaveDialog1->exec() != QDialog::Accepted) {
        showMessage(this, sDidNotSave);
        return;
    }
    if (!WritePaneToFile(*meTmp, SaveDialog1->selectedFiles().value(0))) {
        showMessage(this, sCouldNotSave);
    }
}
