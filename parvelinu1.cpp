// SPDX-License-Identifier: GPL-3.0-or-later
#include "parvelinu1.h"

#include "filedialog.h"
#include "formcontrols.h"
#include "geometry.h"
#include "layout.h"
#include "memoryfit.h"
#include "messages.h"
#include "pane.h"
#include "paneconvert.h"
#include "panedrop.h"
#include "panefile.h"
#include "panekeys.h"
#include "panetext.h"
#include "qtrect.h"
#include "settingsfile.h"
#include "textroom.h"
#include "waitcursor.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <Qsci/qsciscintilla.h>
#include <QScreen>
#include <QTimer>
#include <string>
#include <string_view>
#include <vector>

TParvelinf1* Parvelinf1 = nullptr;

namespace {

// The parts of the screens that windows may cover, task bars and docks left out.
std::vector<parvelin::Rect> availableScreens() {
    std::vector<parvelin::Rect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect r = screen->availableGeometry();
        screens.push_back({r.x(), r.y(), r.width(), r.height()});
    }
    return screens;
}

bool isPaneOrViewport(const QObject* watched, const QsciScintilla& pane) {
    return watched == &pane || watched == pane.viewport();
}

} // namespace

TParvelinf1::TParvelinf1(QWidget* parent)
    : QWidget(parent), OpenDialog1(new parvelin::FileDialog(*this, tr("Open existing file"),
                                                            QFileDialog::AcceptOpen)),
      SaveDialog1(new parvelin::FileDialog(*this, tr("Save file as"), QFileDialog::AcceptSave)) {
    Parvelinf1 = this;
    setupUi(this);
    // The form sets only the window's size; where it stands at first is the design's too.
    move(parvelin::kDesignWindow.left, parvelin::kDesignWindow.top);
    for (QsciScintilla* pane : {mePlain, meEncry}) {
        parvelin::setupPane(*pane);
        parvelin::setPaneBytes(*pane, pane->objectName().toStdString());
    }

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

    // Qt 6 closes every window before it quits, and the panes would keep Tab for themselves;
    // see eventFilter.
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
    } catch (...) {
        parvelin::reportCurrentException(this);
    }
}

void TParvelinf1::FormCreate(QObject* /*Sender*/) {
    setWindowTitle(tr("%1, version %2").arg(sPrgmName, sVers));
    QApplication::setApplicationName(sPrgmName);
    // Wayland compositors match a window with its desktop entry, and so its icon, by this name
    // (the app_id), which Qt sends when the window is first shown.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(
        parvelin::kDesktopId.data(), static_cast<qsizetype>(parvelin::kDesktopId.size())));

    const parvelin::Rect stored = parvelin::loadWindowGeometry(sIniFileName);
    // A size of nothing or a place off every screen would hide the window for good: it never
    // gets to close and store better values.
    const parvelin::Rect place = parvelin::reachableGeometry(stored, availableScreens());
    // On Windows' own platform a place given before the window exists is that of a frame Qt has
    // not measured yet: a window left of the screen opened a border's width right of it, and the
    // close stored that, run after run. Made first, the window is moved by the frame the close
    // reads back.
    if (QGuiApplication::platformName() == QLatin1String("windows")) {
        create();
    }
    resize(place.width, place.height);
    move(place.left, place.top);
}

void TParvelinf1::FormClose(QObject* /*Sender*/, QCloseEvent* /*CloseAction*/) {
    parvelin::storeWindowGeometry(sIniFileName, {x(), y(), width(), height()});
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
    // A pane would type Tab into its text; it moves the focus on instead, as in every other
    // control. The key reaches the pane or its viewport, wherever the focus sits.
    if (event->type() == QEvent::KeyPress &&
        (isPaneOrViewport(watched, *mePlain) || isPaneOrViewport(watched, *meEncry))) {
        const parvelin::FocusMove move = parvelin::paneFocusMove(*static_cast<QKeyEvent*>(event));
        if (move != parvelin::FocusMove::None) {
            focusNextPrevChild(move == parvelin::FocusMove::Next);
            return true;
        }
    }
    for (QsciScintilla* pane : {mePlain, meEncry}) {
        if (watched == pane->viewport() && DropOnPane(*pane, *event)) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TParvelinf1::DropOnPane(QsciScintilla& pane, QEvent& event) {
    const auto type = event.type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
        return false;
    }
    auto& drop = static_cast<QDropEvent&>(event);
    const QMimeData& data = *drop.mimeData();
    const std::optional<QString> name = parvelin::droppedFileName(data);
    if (!name || (drop.possibleActions() & Qt::CopyAction) == 0) {
        if (data.hasFormat(QStringLiteral("text/plain"))) {
            return false; // the pane takes text as text
        }
        // The pane would take anything else and do nothing with it.
        drop.ignore();
        return true;
    }
    // Only ever a copy: a file manager removes the file it is told was moved.
    drop.setDropAction(Qt::CopyAction);
    drop.accept();
    if (type == QEvent::Drop) {
        const std::uint8_t bWhich = &pane == mePlain ? kPlain : kEncry;
        // The load may show a message; the drop is finished first, so that the program the
        // file came from is not kept waiting behind it.
        QTimer::singleShot(0, this, [this, bWhich, name] {
            RunHandler([this, bWhich, &name] { LoadMemo(bWhich, name); });
        });
    }
    return true;
}

void TParvelinf1::resizeEvent(QResizeEvent* event) {
    const parvelin::WindowLayout layout = parvelin::layoutFor(width(), height());
    for (const parvelin::LaidOutControl& control : parvelin::kLaidOutControls) {
        findChild<QWidget*>(QLatin1String(control.name), Qt::FindDirectChildrenOnly)
            ->setGeometry(parvelin::toQRect(layout.*control.place));
    }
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
    const std::string_view sourceText = parvelin::paneBytes(source);
    parvelin::requireRoomForText(parvelin::TextWork::Convert, sourceText.size());
    const parvelin::WaitCursor wait;
    parvelin::fillConverted(sourceText, target, cipher);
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
    LoadMemo(bWhich, std::nullopt);
}

void TParvelinf1::LoadMemo(std::uint8_t bWhich, const std::optional<QString>& sGiven) {
    meTmp = bWhich == kPlain ? mePlain : meEncry;
    if (sGiven) {
        // The open dialog offers the name that a dismissal would load again.
        parvelin::rememberFileName(*OpenDialog1, *sGiven);
        sTmp = *sGiven;
    } else if (const std::optional<QString> chosen = parvelin::chooseFileName(*OpenDialog1)) {
        sTmp = *chosen;
    }
    const QFileInfo info(sTmp);
    if (sTmp.isEmpty() || !info.exists() || info.isDir()) {
        parvelin::showMessage(this, tr("There is no file with that name in that directory"));
        return;
    }
    parvelin::requireRoomForText(
        parvelin::TextWork::Load,
        parvelin::loadedBytesAtMost(static_cast<std::uint64_t>(std::max<qint64>(0, info.size()))));
    const std::uint64_t atMost = parvelin::roomForFileBytes();
    const parvelin::WaitCursor wait;
    // The file may have gone since the look.
    std::string earlierText;
    if (!parvelin::readFileIntoPane(*meTmp, sTmp, earlierText, atMost)) {
        parvelin::showMessage(this, tr("There is no file with that name in that directory"));
    } else if (!earlierText.empty()) {
        parvelin::showMessage(this, parvelin::earlierTextKept(earlierText));
    }
}

void TParvelinf1::SaveMemo(std::uint8_t bWhich) {
    meTmp = bWhich == kPlain ? mePlain : meEncry;
    const std::optional<QString> chosen = parvelin::chooseFileName(*SaveDialog1);
    if (!chosen) {
        parvelin::showMessage(this, tr("Did not save."));
        return;
    }
    const parvelin::WaitCursor wait;
    const parvelin::FileResult saved = parvelin::writePaneToFile(*meTmp, *chosen);
    // A copy that an interrupted save of this file kept is named once, whatever this one did.
    if (!saved.earlierText.empty()) {
        parvelin::showMessage(this, parvelin::earlierTextKept(saved.earlierText));
    }
    if (saved.ok()) {
        return;
    }
    // Only when the old text could not be put back either does the user need more than this.
    QString message = tr("Could not save.");
    if (!saved.keptCopy.empty()) {
        message += QLatin1Char('\n') +
                   tr("The old content is kept in \"%1\".")
                       .arg(QFile::decodeName(QByteArray::fromStdString(saved.keptCopy)));
    }
    parvelin::showMessage(this, message);
}
