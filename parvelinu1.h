// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"
#include "forms/ui_parvelinu1.h"
#include "program.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

class QCloseEvent;
class QEvent;
class QResizeEvent;
class QsciScintilla;
namespace parvelin {
class FileDialog;
}

inline const QString sPrgmName = QString::fromUtf8(
    parvelin::kProgramName.data(), static_cast<qsizetype>(parvelin::kProgramName.size()));
inline const QString sVers =
    QStringLiteral("25 Jan 19.. may have changes other than this from the published zip");
inline constexpr std::uint8_t kPlain = 0;
inline constexpr std::uint8_t kEncry = 1;
inline const QString sIniFileName = sPrgmName + QStringLiteral("ini.txt");

class TParvelinf1 : public QWidget, public Ui::TParvelinf1 {
    Q_OBJECT

public:
    explicit TParvelinf1(QWidget* parent = nullptr);
    ~TParvelinf1() override;

    parvelin::FileDialog* OpenDialog1;
    parvelin::FileDialog* SaveDialog1;

    void buDecryptClick(QObject* Sender);
    void buEncryptClick(QObject* Sender);
    void buLoadEncryClick(QObject* Sender);
    void buLoadPlainClick(QObject* Sender);
    void buQuitClick(QObject* Sender);
    void buSaveEncryClick(QObject* Sender);
    void buSavePlainClick(QObject* Sender);
    void FormClose(QObject* Sender, QCloseEvent* CloseAction);
    void FormCreate(QObject* Sender);

    std::string sEncrypt(std::string_view sSourceL);
    std::string sDecrypt(std::string_view sSourceL);

    // Every handler is entered through here, so that a failure reaches the error report
    // instead of unwinding through Qt.
    void RunHandler(const std::function<void()>& handler);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void LoadMemo(std::uint8_t bWhich);
    // A name given here stands for the open dialog's answer, as when a file is dropped.
    void LoadMemo(std::uint8_t bWhich, const std::optional<QString>& sGiven);
    bool DropOnPane(QsciScintilla& pane, QEvent& event);
    void SaveMemo(std::uint8_t bWhich);

    // Fills target with what passing each line of source through sEncrypt (Encrypt) or sDecrypt
    // (Decrypt) gives, in one vectorised pass over the whole text. Proved equal by the tests
    // Window.ConvertPaneGivesWhatTheLineMembersGiveLineByLine and
    // ConvertPane.GivesWhatConvertingLineByLineGives, and by the fuzz target fuzz_panetext.
    void ConvertPane(const QsciScintilla& source, QsciScintilla& target, parvelin::Cipher cipher);
    // The body of sEncrypt and sDecrypt: the line shifted, its last byte and result kept.
    std::string ShiftLine(std::string_view line, parvelin::Cipher cipher);

    QString sTmp;
    QsciScintilla* meTmp = nullptr;
    std::uint8_t bTmp = 0;
    char chTmp = 0;
};

// The one window of the program.
extern TParvelinf1* Parvelinf1;
