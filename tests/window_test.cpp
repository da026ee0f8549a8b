// SPDX-License-Identifier: GPL-3.0-or-later
#include "formcontrols.h"
#include "layout.h"
#include "oracles.h"
#include "parvelinu1.h"
#include "qtrect.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <memory>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <Qsci/qsciscintilla.h>
#include <QString>
#include <QTest>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

using Window = WindowTest;

// Walks the layout table, where each entry pairs a control's object name with a pointer to the
// WindowLayout member that holds its place, so a control added to the table is checked without a
// change here. Only direct children are looked up. A missing control ends this helper alone, at
// its ASSERT; the calling test goes on.
void expectControlsAt(const QWidget& form, const parvelin::WindowLayout& layout) {
    for (const parvelin::LaidOutControl& control : parvelin::kLaidOutControls) {
        SCOPED_TRACE(control.name);
        const auto* widget =
            form.findChild<QWidget*>(QLatin1String(control.name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), parvelin::toQRect(layout.*control.place));
    }
}

TEST_F(Window, StartsWithItsCaptionNamesAndTexts) {
    EXPECT_EQ(window->windowTitle().toStdString(),
              "Parvelin, version 25 Jan 19.. may have changes other than this from the "
              "published zip");
    EXPECT_EQ(QApplication::applicationName(), "Parvelin");
    EXPECT_EQ(Parvelinf1, window.get());

    for (QPushButton* button :
         {window->buLoadEncry, window->buSavePlain, window->buLoadPlain, window->buSaveEncry,
          window->buEncrypt, window->buQuit, window->buDecrypt}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_EQ(button->text(), button->objectName());
        EXPECT_TRUE(button->isVisible());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), button->text());
    }
    // Each pane starts with its own object name as text. The conversion tests below count on these
    // words when they press a button without filling a pane first.
    EXPECT_EQ(paneText(*window->mePlain), "mePlain");
    EXPECT_EQ(paneText(*window->meEncry), "meEncry");
    for (QsciScintilla* pane : {window->mePlain, window->meEncry}) {
        SCOPED_TRACE(pane->objectName().toStdString());
        EXPECT_FALSE(pane->isReadOnly());
        EXPECT_EQ(pane->wrapMode(), QsciScintilla::WrapNone);
        // With the caret's line alone, a long line is laid out again at every paint.
        EXPECT_EQ(pane->SendScintilla(QsciScintillaBase::SCI_GETLAYOUTCACHE),
                  QsciScintillaBase::SC_CACHE_PAGE);
        EXPECT_EQ(pane->eolMode(), QsciScintilla::EolWindows);
        EXPECT_EQ(pane->lexer(), nullptr);
        EXPECT_FALSE(pane->isUndoAvailable());
        for (int margin = 0; margin < pane->margins(); ++margin) {
            EXPECT_EQ(pane->marginWidth(margin), 0) << "margin " << margin;
        }
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pane);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), pane->objectName());
        ASSERT_NE(accessible->textInterface(), nullptr);
        // The whole text is asked for, from 0 to the character count, so a reader of the
        // accessible text gets the same content the pane shows.
        EXPECT_EQ(
            accessible->textInterface()->text(0, accessible->textInterface()->characterCount()),
            pane->objectName());
    }
}

// Compares neighbours in the expected order pair by pair; the step from the last control back to
// the first is not checked.
TEST_F(Window, TabOrderFollowsTheStoredForm) {
    const std::vector<QWidget*> expected = tabOrder(*window);
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        const QWidget* next = expected[i]->nextInFocusChain();
        // A pane's viewport and scroll bars sit between it and its successor.
        while (expected[i]->isAncestorOf(next)) {
            next = next->nextInFocusChain();
        }
        EXPECT_EQ(next, expected[i + 1]) << expected[i]->objectName().toStdString();
    }
}

TEST_F(Window, LaysOutTheControlsAtEverySize) {
    for (const QSize size :
         {QSize(480, 343), QSize(480, 340), QSize(801, 600), QSize(1600, 1200)}) {
        SCOPED_TRACE(::testing::Message() << size.width() << " x " << size.height());
        window->resize(size);
        QCoreApplication::processEvents();
        // The expected layout is worked out from the requested size, so a window that took another
        // size would make the comparisons below meaningless.
        ASSERT_EQ(window->size(), size);
        const parvelin::WindowLayout layout = parvelin::layoutFor(size.width(), size.height());
        expectControlsAt(*window, layout);
    }
}

// The form is drawn, not read: moving a control in it must show here.
TEST(Form, IsDrawnAsTheLayoutPlacesTheControlsAtTheDesignSize) {
    // A bare widget stands in for the window class, so the geometry compared is what setupUi gives
    // and no resize code of the window has touched it.
    QWidget form;
    Ui::TParvelinf1 ui;
    ui.setupUi(&form);
    EXPECT_EQ(form.size(), parvelin::toQRect(parvelin::kDesignWindow).size());
    expectControlsAt(
        form, parvelin::layoutFor(parvelin::kDesignWindow.width, parvelin::kDesignWindow.height));
}

TEST_F(Window, EncryptAndDecryptRightAfterStart) {
    click(window->buEncrypt);
    EXPECT_EQ(paneText(*window->meEncry), "nfQmbjo\r\n");
    EXPECT_EQ(paneText(*window->mePlain), "mePlain") << "the source stays as it was";
    // A second click converts the same source again, so the result must replace the pane's text;
    // appending would show the line twice.
    click(window->buEncrypt);
    EXPECT_EQ(paneText(*window->meEncry), "nfQmbjo\r\n");
    // The encrypted line already ends in CR LF, and decrypting gives one line end back, not a
    // second one.
    click(window->buDecrypt);
    EXPECT_EQ(paneText(*window->mePlain), "mePlain\r\n");
}

// Printable characters move by one place and wrap within space to tilde: "m" becomes "n", while
// "~" (0x7E) becomes a space (0x20) instead of 0x7F, and decrypting a space gives "~" again.
TEST_F(Window, LineCipherMembers) {
    EXPECT_EQ(window->sEncrypt("mePlain"), "nfQmbjo");
    EXPECT_EQ(window->sDecrypt("meEncry"), "ldDmbqx");
    EXPECT_EQ(window->sEncrypt("~"), " ");
    EXPECT_EQ(window->sDecrypt(" "), "~");
    EXPECT_EQ(window->sEncrypt(""), "");
    // Outside the printable range a byte simply drops by one, with 0x00 wrapping to 0xFF. Both
    // 0x7F and 0x20 give 0x7E, so decrypting is not one to one. The s suffix keeps the length; a
    // plain literal would end at its leading NUL.
    EXPECT_EQ(window->sDecrypt("\x00\x01\x7F\x20\x80"s), "\xFF\x00\x7E\x7E\x7F"s);
}

TEST_F(Window, ConvertPaneGivesWhatTheLineMembersGiveLineByLine) {
    const std::string sources[] = {
        "",
        "mePlain",
        "a\r\n\r\nb\tc\r\n",
        "\x7F\x1F ~\r\r\n\n\xC3\xA9\xFF\x01\r\n\r\n"s,
    };
    // The pane's conversion is held against the single-line members, applied by convertLineByLine.
    // The last source mixes lone CR, lone LF, CR LF and bytes that are not valid UTF-8, where
    // splitting into lines is easiest to get wrong.
    for (const std::string& source : sources) {
        SCOPED_TRACE(::testing::PrintToString(source));
        setPaneText(*window->mePlain, source);
        click(window->buEncrypt);
        EXPECT_EQ(paneText(*window->meEncry), convertLineByLine(source, [&](std::string_view line) {
                      return window->sEncrypt(line);
                  }));
        // The encrypted pane gets the raw source too, not the result of the step before, so
        // decrypting is tested on the same awkward bytes.
        setPaneText(*window->meEncry, source);
        click(window->buDecrypt);
        EXPECT_EQ(paneText(*window->mePlain), convertLineByLine(source, [&](std::string_view line) {
                      return window->sDecrypt(line);
                  }));
    }
}

TEST_F(Window, DecryptRightAfterStart) {
    click(window->buDecrypt);
    EXPECT_EQ(paneText(*window->mePlain), "ldDmbqx\r\n");
}

TEST_F(Window, ConversionKeepsLinesAndBytesAsAPaneHoldsThem) {
    struct Row {
        std::string plain;
        std::string encrypted;
        // Differs from plain where the conversion ended an unfinished last line with CR LF, or
        // where bytes were lost on the way.
        std::string decryptedBack;
    };
    // An empty pane stays empty, and a text that already ends in CR LF gains no further line. In
    // the last row C3 BF shifts to C4 C0, which is not valid UTF-8, so each byte becomes "?"
    // (0x3F); decrypting can then only give ">" (0x3E), and the original is gone.
    const Row table[] = {
        {"", "", ""},
        {"abc\r\n", "bcd\r\n", "abc\r\n"},
        {"one\r\n\r\n\r\ntwo", "pof\r\n\r\n\r\nuxp\r\n", "one\r\n\r\n\r\ntwo\r\n"},
        // A tab becomes a line-feed byte that stays inside its line, and comes back.
        {"a\tb", "b\nc\r\n", "a\tb\r\n"},
        {"\xC3\xBF", "??\r\n", ">>\r\n"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.plain));
        setPaneText(*window->mePlain, row.plain);
        click(window->buEncrypt);
        EXPECT_EQ(paneText(*window->meEncry), row.encrypted);
        click(window->buDecrypt);
        EXPECT_EQ(paneText(*window->mePlain), row.decryptedBack);
    }
    // A byte 1 decrypts to a NUL, which the pane keeps as a byte of its line.
    setPaneText(*window->meEncry, "\x01z\r\nb");
    click(window->buDecrypt);
    EXPECT_EQ(paneText(*window->mePlain), "\0y\r\na\r\n"s);
}

TEST_F(Window, ReplacingAPaneLeavesNothingToUndo) {
    window->meEncry->insert(QStringLiteral("typed "));
    // Without this the check after the conversion would prove nothing, as there might have been no
    // history to clear.
    ASSERT_TRUE(window->meEncry->isUndoAvailable());
    click(window->buEncrypt);
    EXPECT_FALSE(window->meEncry->isUndoAvailable());
    window->meEncry->undo();
    EXPECT_EQ(paneText(*window->meEncry), "nfQmbjo\r\n");
}

TEST_F(Window, EnterAndPasteGiveCrLf) {
    setPaneText(*window->mePlain, "");
    window->mePlain->setFocus();
    QTest::keyClicks(window->mePlain, QStringLiteral("ab"));
    QTest::keyClick(window->mePlain, Qt::Key_Return);
    QTest::keyClicks(window->mePlain, QStringLiteral("c"));
    EXPECT_EQ(paneText(*window->mePlain), "ab\r\nc");

    // The clipboard holds a lone LF and a lone CR; both must arrive as CR LF. The caret still
    // stands after "c", so the first pasted line joins it as "cx".
    QApplication::clipboard()->setText(QStringLiteral("x\ny\rz"));
    window->mePlain->paste();
    EXPECT_EQ(paneText(*window->mePlain), "ab\r\ncx\r\ny\r\nz");
}

TEST_F(Window, AFailureGoesToTheErrorReportAndOkGoesOn) {
    struct Row {
        std::string message;
        std::string shown;
    };
    // A message without a closing full stop gets one, one that has it gets no second, and an empty
    // message stays empty.
    const Row table[] = {
        {"Disk on fire", "Disk on fire."},
        {"Already stopped.", "Already stopped."},
        {"", ""},
    };
    for (const Row& row : table) {
        SeenMessage seen;
        {
            // The script must stand before the handler throws, since the report waits inside
            // RunHandler for its answer. What was seen lives outside this block, to be checked
            // after the script is gone.
            ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
            window->RunHandler([&] { throw std::runtime_error(row.message); });
        }
        EXPECT_EQ(seen.title, "Parvelin");
        EXPECT_EQ(seen.text.toStdString(), expectedReport(row.shown));
        EXPECT_EQ(seen.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    }
    EXPECT_TRUE(window->isVisible());
    click(window->buEncrypt);
    EXPECT_EQ(paneText(*window->meEncry), "nfQmbjo\r\n") << "the program goes on after OK";
}

using WindowDeathTest = Window;

// EXPECT_EXIT runs the block in a child process, so ending the program there leaves the test run
// alive. The block fails the test if RunHandler returns. The empty pattern accepts whatever is
// written to stderr.
TEST_F(WindowDeathTest, CancelInTheErrorReportEndsTheProgramAtOnce) {
    EXPECT_EXIT(
        {
            SeenMessage seen;
            ModalScript script({pressInMessageBox(seen, QMessageBox::Cancel)});
            window->RunHandler([] { throw std::runtime_error("Fatal"); });
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "");
}

// A file that cannot be opened and an empty one both give an empty array, so the caller has to
// check for that.
QByteArray dataFile(const QString& name) {
    QFile file(QStringLiteral(PARVELIN_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The name the window gives the desktop (on Wayland its app_id) must be the one its desktop
// entry is installed under, or the compositor shows no icon and groups the window with nothing.
TEST(DesktopEntry, TheWindowNamesTheEntryItIsInstalledUnder) {
    // The name is global to the process, and a window opened by an earlier test may have set it.
    // Clearing it first makes sure the name read below comes from this window.
    QGuiApplication::setDesktopFileName(QString());
    const std::unique_ptr<TParvelinf1> window = openWindow();
    const QString name = QGuiApplication::desktopFileName();
    ASSERT_FALSE(name.isEmpty()) << "the window gives no desktop file name";
    EXPECT_FALSE(name.endsWith(QStringLiteral(".desktop"))) << "Qt wants the name without it";

    const QByteArray entry = dataFile(name + QStringLiteral(".desktop"));
    ASSERT_FALSE(entry.isEmpty()) << "no desktop entry " << name.toStdString() << ".desktop";
    // The line breaks on both sides make the match cover a whole line, so a longer icon name or a
    // key that merely ends in "Icon" does not pass.
    EXPECT_TRUE(entry.contains("\nIcon=" + name.toUtf8() + "\n")) << entry.toStdString();
    const QByteArray metainfo = dataFile(name + QStringLiteral(".metainfo.xml.in"));
    EXPECT_TRUE(metainfo.contains("<id>" + name.toUtf8() + "</id>")) << metainfo.toStdString();
    EXPECT_TRUE(metainfo.contains("<launchable type=\"desktop-id\">" + name.toUtf8() +
                                  ".desktop</launchable>"))
        << metainfo.toStdString();
}

TEST_F(Window, QuitClosesTheWindow) {
    click(window->buQuit);
    EXPECT_FALSE(window->isVisible());
}

} // namespace
