// SPDX-License-Identifier: GPL-3.0-or-later
// Filling a pane: what it keeps of the pane, what it tells screen readers, and what running
// out of memory on the way leaves behind.
#include "cipher.h"
#include "pane.h"
#include "paneconvert.h"
#include "panefile.h"
#include "panetext.h"
#include "parvelinu1.h"
#include "sanitizers.h"
#include "windowharness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <new>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <Qsci/qsciscintilla.h>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <string_view>
#include <vector>
#ifndef _WIN32
#include "addressspacelimit.h"

#include <sys/resource.h>
#endif

namespace {

using Sci = QsciScintillaBase;

class PaneFill : public ::testing::Test {
protected:
    void SetUp() override { window = openWindow(); }

    std::unique_ptr<TParvelinf1> window;
};

// Printable lines of 64 bytes, CR LF included, every one unlike its neighbours.
std::string lines(std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t line = 0; text.size() < size; ++line) {
        for (std::size_t i = 0; i < 62 && text.size() < size; ++i) {
            text += static_cast<char>(' ' + (line + i) % 95);
        }
        text += "\r\n";
    }
    text.resize(size);
    return text;
}

TEST_F(PaneFill, KeepsWhatThePaneIsSetTo) {
    QsciScintilla& pane = *window->meEncry;
    // Settings that Scintilla keeps with the text rather than with the pane.
    const unsigned int settings[] = {Sci::SCI_GETCODEPAGE,
                                     Sci::SCI_GETEOLMODE,
                                     Sci::SCI_GETTABWIDTH,
                                     Sci::SCI_GETINDENT,
                                     Sci::SCI_GETUSETABS,
                                     Sci::SCI_GETTABINDENTS,
                                     Sci::SCI_GETBACKSPACEUNINDENTS,
                                     Sci::SCI_GETREADONLY};
    std::vector<long> before;
    for (const unsigned int get : settings) {
        before.push_back(pane.SendScintilla(get));
    }
    ASSERT_EQ(before[0], Sci::SC_CP_UTF8);
    ASSERT_EQ(before[1], Sci::SC_EOL_CRLF);
    parvelin::setPaneBytes(pane, "\xC3\xA9t\xC3\xA9\r\n");
    for (std::size_t i = 0; i < std::size(settings); ++i) {
        EXPECT_EQ(pane.SendScintilla(settings[i]), before[i]) << "setting " << i;
    }
    // UTF-8 and CR LF at work: one character to the right of the start skips both bytes of
    // the "é", and a new line typed is CR LF.
    EXPECT_EQ(pane.SendScintilla(Sci::SCI_POSITIONAFTER, 0UL), 2);
    pane.SendScintilla(Sci::SCI_DOCUMENTEND);
    pane.SendScintilla(Sci::SCI_NEWLINE);
    EXPECT_EQ(paneText(pane), "\xC3\xA9t\xC3\xA9\r\n\r\n");
    EXPECT_EQ(pane.SendScintilla(Sci::SCI_GETLINECOUNT), 3);
}

TEST_F(PaneFill, TypingAfterAFillIsUndoneToTheFilledText) {
    QsciScintilla& pane = *window->mePlain;
    parvelin::setPaneBytes(pane, "filled\r\n");
    EXPECT_FALSE(pane.isUndoAvailable());
    pane.insert(QStringLiteral("typed "));
    ASSERT_TRUE(pane.isUndoAvailable()) << "undo is collected again after a fill";
    pane.undo();
    EXPECT_EQ(paneText(pane), "filled\r\n");
    EXPECT_FALSE(pane.isUndoAvailable());
}

// Records the text events that reach the accessibility layer while it lives.
class TextEvents {
public:
    struct Event {
        QAccessible::Event type;
        QObject* object;
        qsizetype payload;
        // Where the text changed or the caret stands, in characters, and the text itself.
        int offset = -1;
        QString text;
    };

    TextEvents() {
        events_ = &seen;
        // Takes the events' place on their way to the bus.
        QAccessible::installUpdateHandler(&TextEvents::record);
    }
    ~TextEvents() {
        QAccessible::installUpdateHandler(nullptr);
        events_ = nullptr;
    }
    TextEvents(const TextEvents&) = delete;
    TextEvents& operator=(const TextEvents&) = delete;

    std::vector<Event> seen;

    // What was heard, less the caret moves.
    std::vector<Event> changes() const {
        std::vector<Event> found;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(found),
                     [](const Event& event) { return event.type != QAccessible::TextCaretMoved; });
        return found;
    }

private:
    static void record(QAccessibleEvent* event) {
        qsizetype payload = 0;
        int offset = -1;
        QString text;
        switch (event->type()) {
        case QAccessible::TextInserted: {
            auto* insert = static_cast<QAccessibleTextInsertEvent*>(event);
            text = insert->textInserted();
            offset = insert->changePosition();
            payload = text.size();
            break;
        }
        case QAccessible::TextRemoved: {
            auto* remove = static_cast<QAccessibleTextRemoveEvent*>(event);
            text = remove->textRemoved();
            offset = remove->changePosition();
            payload = text.size();
            break;
        }
        case QAccessible::TextUpdated: {
            auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
            payload = update->textInserted().size() + update->textRemoved().size();
            break;
        }
        case QAccessible::TextCaretMoved:
            offset = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
            break;
        default:
            return;
        }
        events_->push_back({event->type(), event->object(), payload, offset, text});
    }

    static inline std::vector<Event>* events_ = nullptr;
};

// Qt sends accessibility events only where its bridge to a screen reader's bus is up: on X
// with an AT-SPI bus (scripts/with-a11y-bus, which the test list uses where it can).
class PaneAccessibility : public PaneFill {
protected:
    void SetUp() override {
        PaneFill::SetUp();
        if (QGuiApplication::platformName() == QLatin1String("offscreen") ||
            !QTest::qWaitFor([] { return QAccessible::isActive(); }, 3000)) {
            GTEST_SKIP() << "no accessibility bus: run under scripts/with-a11y-bus";
        }
    }
};

TEST_F(PaneAccessibility, ScreenReadersHearOfAReplacedTextOnceAndReadItFromThePane) {
    const std::string plain = lines(std::size_t{1} << 20);
    parvelin::setPaneBytes(*window->mePlain, plain);
    TextEvents events;
    window->buEncrypt->click();

    const std::vector<TextEvents::Event> changes = events.changes();
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].type, QAccessible::TextUpdated);
    EXPECT_EQ(changes[0].object, window->meEncry);
    EXPECT_EQ(changes[0].payload, 0) << "the text itself is not sent along";

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(window->meEncry);
    ASSERT_NE(accessible, nullptr);
    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), static_cast<int>(plain.size()));
    // The first line, encrypted: each byte one place on.
    std::string firstLine = plain.substr(0, 62);
    for (char& c : firstLine) {
        c = c == '~' ? ' ' : static_cast<char>(c + 1);
    }
    EXPECT_EQ(text->text(0, 62).toStdString(), firstLine);
    EXPECT_EQ(text->cursorPosition(), 0);
}

// Lines of one-, two-, three- and four-byte characters, each line numbered.
std::string nonAsciiLines(int count) {
    std::string text;
    for (int line = 0; line < count; ++line) {
        text += "line " + std::to_string(line) +
                ": \xC4\x89"
                "e\xC4\xA5 \xE6\x97\xA5\xE6\x9C\xAC "
                "\xF0\x9D\x84\x9E \xC3\xA9\r\n";
    }
    return text;
}

// The slow way, from the start of the text: the characters before a byte position.
int charactersBefore(std::string_view text, std::size_t position) {
    return static_cast<int>(std::count_if(text.begin(), text.begin() + position, [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

QString fromUtf8(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

class PaneAccessibilityOffsets : public PaneAccessibility {
protected:
    void SetUp() override {
        PaneAccessibility::SetUp();
        if (IsSkipped()) {
            return;
        }
        parvelin::setPaneBytes(pane(), text);
        pane().setFocus();
        accessible = QAccessible::queryAccessibleInterface(&pane());
        ASSERT_NE(accessible, nullptr);
        reader = accessible->textInterface();
        ASSERT_NE(reader, nullptr);
        // As a screen reader reads the pane it comes to, before it follows the pane's changes.
        reader->characterCount();
    }

    QsciScintilla& pane() { return *window->mePlain; }

    // Puts the caret (and the selection's other end) at bytes of the text, far from its start.
    void place(std::string_view at, std::size_t selected) {
        const std::size_t position = text.find(at, text.find("line 1700: "));
        ASSERT_NE(position, std::string::npos);
        caret = position;
        pane().SendScintilla(Sci::SCI_SETSEL, static_cast<unsigned long>(position + selected),
                             static_cast<long>(position));
        QCoreApplication::processEvents();
    }

    // Lets the pane's news reach the screen reader.
    static void settle() {
        QTest::qWait(20);
        QCoreApplication::processEvents();
    }

    // The text interface against the pane's bytes, counted the slow way.
    void expectReadable() {
        const std::string now = paneText(pane());
        const auto position =
            static_cast<std::size_t>(pane().SendScintilla(Sci::SCI_GETCURRENTPOS));
        const int offset = charactersBefore(now, position);
        EXPECT_EQ(reader->characterCount(), charactersBefore(now, now.size()));
        EXPECT_EQ(reader->cursorPosition(), offset);
        const std::size_t lineStart = now.rfind('\n', position == 0 ? 0 : position - 1);
        const std::size_t start =
            lineStart == std::string::npos || position == 0 ? 0 : lineStart + 1;
        const std::size_t end = std::min(now.find('\n', position), now.size() - 1) + 1;
        int lineFrom = 0;
        int lineTo = 0;
        const QString line =
            reader->textAtOffset(offset, QAccessible::LineBoundary, &lineFrom, &lineTo);
        if (start >= end) {
            // After the last line end there is no line to read.
            EXPECT_TRUE(line.isEmpty());
            EXPECT_EQ(lineFrom, -1);
            return;
        }
        EXPECT_EQ(line, fromUtf8(std::string_view(now).substr(start, end - start)));
        EXPECT_EQ(lineFrom, charactersBefore(now, start));
        EXPECT_EQ(lineTo, charactersBefore(now, end));
        EXPECT_EQ(reader->text(lineFrom, lineTo),
                  fromUtf8(std::string_view(now).substr(start, end - start)));
    }

    const std::string text = nonAsciiLines(2000);
    QAccessibleInterface* accessible = nullptr;
    QAccessibleTextInterface* reader = nullptr;
    std::size_t caret = 0;
};

// An edit, and what a screen reader hears of it: each change where it starts, in bytes from
// the caret, and the text that came or went.
struct HeardChange {
    QAccessible::Event type;
    int fromCaret;
    const char* text;
};

struct EditCase {
    const char* name;
    const char* at;
    std::size_t selected;
    std::function<void(QsciScintilla&)> edit;
    std::vector<HeardChange> heard;
};

void click(QsciScintilla& pane, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(&pane, key, modifiers);
}

// A key whose character has no key of its own on the keyboard, as an input method sends it.
void type(QsciScintilla& pane, const QString& character) {
    QTest::sendKeyEvent(QTest::Click, &pane, Qt::Key_unknown, character, Qt::NoModifier);
}

const EditCase kEdits[] = {
    {"a typed character between two others",
     "\xE6\x97\xA5",
     0,
     [](QsciScintilla& pane) { type(pane, QStringLiteral("\u015D")); },
     {{QAccessible::TextInserted, 0, "\xC5\x9D"}}},
    {"Backspace after a four-byte character",
     " \xC3\xA9\r\n",
     0,
     [](QsciScintilla& pane) { click(pane, Qt::Key_Backspace); },
     {{QAccessible::TextRemoved, -4, "\xF0\x9D\x84\x9E"}}},
    {"Delete before a three-byte character",
     "\xE6\x97\xA5",
     0,
     [](QsciScintilla& pane) { click(pane, Qt::Key_Delete); },
     {{QAccessible::TextRemoved, 0, "\xE6\x97\xA5"}}},
    {"typing over a selection across a line end",
     "\xC3\xA9\r\n",
     4,
     [](QsciScintilla& pane) { type(pane, QStringLiteral("x")); },
     {{QAccessible::TextRemoved, 0, "\xC3\xA9\r\n"}, {QAccessible::TextInserted, 0, "x"}}},
    {"Return",
     "\xC3\xA9\r\n",
     0,
     [](QsciScintilla& pane) { click(pane, Qt::Key_Return); },
     {{QAccessible::TextInserted, 0, "\r\n"}}},
    {"undoing a Backspace",
     " \xC3\xA9\r\n",
     0,
     [](QsciScintilla& pane) {
         click(pane, Qt::Key_Backspace);
         click(pane, Qt::Key_Z, Qt::ControlModifier);
     },
     {{QAccessible::TextRemoved, -4, "\xF0\x9D\x84\x9E"},
      {QAccessible::TextInserted, -4, "\xF0\x9D\x84\x9E"}}},
    {"text put in by the program",
     "\xE6\x97\xA5",
     0,
     [](QsciScintilla& pane) { pane.insert(QStringLiteral("\u00E9\u65E5")); },
     {{QAccessible::TextInserted, 0, "\xC3\xA9\xE6\x97\xA5"}}},
};

TEST_F(PaneAccessibilityOffsets, HearsEachEditOnceWhereItHappens) {
    for (const EditCase& row : kEdits) {
        SCOPED_TRACE(row.name);
        parvelin::setPaneBytes(pane(), text);
        place(row.at, row.selected);
        settle();
        const long before = pane().SendScintilla(Sci::SCI_GETCURRENTPOS);
        TextEvents events;
        row.edit(pane());
        settle();

        const std::vector<TextEvents::Event> changes = events.changes();
        ASSERT_EQ(changes.size(), row.heard.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const HeardChange& heard = row.heard[i];
            EXPECT_EQ(changes[i].type, heard.type) << "change " << i;
            EXPECT_EQ(changes[i].object, &pane());
            EXPECT_EQ(changes[i].offset,
                      charactersBefore(text, static_cast<std::size_t>(static_cast<long>(caret) +
                                                                      heard.fromCaret)))
                << "change " << i;
            EXPECT_EQ(changes[i].text, QString::fromUtf8(heard.text)) << "change " << i;
        }
        if (pane().SendScintilla(Sci::SCI_GETCURRENTPOS) != before) {
            ASSERT_FALSE(events.seen.empty());
            EXPECT_EQ(events.seen.back().type, QAccessible::TextCaretMoved);
            EXPECT_EQ(events.seen.back().offset, reader->cursorPosition());
        }
        expectReadable();
    }
}

// Until a screen reader has read the pane, its edits and caret moves are told to nobody, and
// they cost no count of characters; once one has, they are.
TEST_F(PaneAccessibility, APaneIsFollowedOnceAScreenReaderHasReadIt) {
    QsciScintilla& pane = *window->meEncry;
    parvelin::setPaneBytes(pane, nonAsciiLines(10));
    pane.setFocus();
    const auto typeAndSettle = [&pane] {
        pane.SendScintilla(Sci::SCI_DOCUMENTEND);
        type(pane, QStringLiteral("\u015D"));
        QTest::qWait(20);
        QCoreApplication::processEvents();
    };
    {
        TextEvents events;
        typeAndSettle();
        EXPECT_TRUE(events.seen.empty());
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&pane);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->textInterface(), nullptr);
    EXPECT_EQ(accessible->textInterface()->characterCount(),
              charactersBefore(paneText(pane), paneText(pane).size()));
    TextEvents events;
    typeAndSettle();
    const std::vector<TextEvents::Event> changes = events.changes();
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].type, QAccessible::TextInserted);
    EXPECT_EQ(changes[0].text, QStringLiteral("\u015D"));
}

struct CaretCase {
    const char* name;
    const char* at;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

const CaretCase kCaretMoves[] = {
    {"Right over a four-byte character", "\xF0\x9D\x84\x9E", Qt::Key_Right, Qt::NoModifier},
    {"Left over a two-byte character", " \xC3\xA9\r\n", Qt::Key_Left, Qt::NoModifier},
    {"Down a line", "\xE6\x97\xA5", Qt::Key_Down, Qt::NoModifier},
    {"End of the line", "\xC4\x89", Qt::Key_End, Qt::NoModifier},
    {"End of the text", "\xC4\x89", Qt::Key_End, Qt::ControlModifier},
};

TEST_F(PaneAccessibilityOffsets, HearsWhereTheCaretMoves) {
    for (const CaretCase& row : kCaretMoves) {
        SCOPED_TRACE(row.name);
        place(row.at, 0);
        settle();
        TextEvents events;
        click(pane(), row.key, row.modifiers);
        settle();

        EXPECT_TRUE(events.changes().empty());
        ASSERT_FALSE(events.seen.empty());
        const auto position =
            static_cast<std::size_t>(pane().SendScintilla(Sci::SCI_GETCURRENTPOS));
        EXPECT_NE(position, caret);
        EXPECT_EQ(events.seen.back().offset, charactersBefore(text, position));
        expectReadable();
    }
}

// What a screen reader asks of the text interface, at offsets counted the slow way.
TEST_F(PaneAccessibilityOffsets, ReadsAndEditsAtCharacterOffsets) {
    place("\xF0\x9D\x84\x9E", 0);
    const int offset = charactersBefore(text, caret);
    EXPECT_EQ(reader->text(offset, offset + 3), QString::fromUtf8("\xF0\x9D\x84\x9E \xC3\xA9"));
    int from = -1;
    int to = -1;
    EXPECT_EQ(reader->textAtOffset(offset, QAccessible::CharBoundary, &from, &to),
              QString::fromUtf8("\xF0\x9D\x84\x9E"));
    EXPECT_EQ(from, offset);
    EXPECT_EQ(to, offset + 1);

    reader->setCursorPosition(offset + 2);
    EXPECT_EQ(static_cast<std::size_t>(pane().SendScintilla(Sci::SCI_GETCURRENTPOS)), caret + 5);
    reader->setSelection(0, offset, offset + 2);
    reader->selection(0, &from, &to);
    EXPECT_EQ(reader->selectionCount(), 1);
    EXPECT_EQ(from, offset);
    EXPECT_EQ(to, offset + 2);

    QAccessibleEditableTextInterface* editor = accessible->editableTextInterface();
    ASSERT_NE(editor, nullptr);
    editor->replaceText(offset, offset + 1, QStringLiteral("\u00E9"));
    std::string expected = text;
    expected.replace(caret, 4, "\xC3\xA9");
    EXPECT_EQ(paneText(pane()), expected);
    editor->deleteText(offset, offset + 1);
    editor->insertText(offset, QString::fromUtf8("\xF0\x9D\x84\x9E"));
    EXPECT_EQ(paneText(pane()), text);
    EXPECT_EQ(reader->characterCount(), charactersBefore(text, text.size()));
}

// Lines of ASCII alone, each line numbered.
std::string asciiLines(int count) {
    std::string text;
    for (int line = 0; line < count; ++line) {
        text += "line " + std::to_string(line) + ": plain text\r\n";
    }
    return text;
}

// 5000 ASCII bytes and one character of two.
const char* longPaste() {
    static const std::string text = std::string(5000, 'a') + "\xC3\xA9";
    return text.c_str();
}

struct AsciiEditCase {
    const char* name;
    std::function<void(QsciScintilla&)> edit;
    std::vector<HeardChange> heard;
    // No byte above 0x7F went in, so the offsets need no index of the text.
    bool staysAscii;
};

// In a text of ASCII alone a screen reader's offsets are the byte positions, until an edit
// brings a character of more than one byte: the index of the characters before each line is a
// walk through the whole text, which an ASCII key must not start.
const AsciiEditCase kAsciiEdits[] = {
    {"an ASCII character typed",
     [](QsciScintilla& pane) { type(pane, QStringLiteral("x")); },
     {{QAccessible::TextInserted, 0, "x"}},
     true},
    {"a non-ASCII character typed",
     [](QsciScintilla& pane) { type(pane, QStringLiteral("\u015D")); },
     {{QAccessible::TextInserted, 0, "\xC5\x9D"}},
     false},
    {"non-ASCII text pasted",
     [](QsciScintilla& pane) {
         QGuiApplication::clipboard()->setText(QStringLiteral("\u00E9\u65E5"));
         click(pane, Qt::Key_V, Qt::ControlModifier);
     },
     {{QAccessible::TextInserted, 0, "\xC3\xA9\xE6\x97\xA5"}},
     false},
    {"ASCII text pasted, with a non-ASCII character past its first 4 KiB",
     [](QsciScintilla& pane) {
         QGuiApplication::clipboard()->setText(QString(5000, u'a') + QStringLiteral("\u00E9"));
         click(pane, Qt::Key_V, Qt::ControlModifier);
     },
     {{QAccessible::TextInserted, 0, longPaste()}},
     false},
    {"a non-ASCII character typed and undone",
     [](QsciScintilla& pane) {
         type(pane, QStringLiteral("\u00E9"));
         click(pane, Qt::Key_Z, Qt::ControlModifier);
     },
     {{QAccessible::TextInserted, 0, "\xC3\xA9"}, {QAccessible::TextRemoved, 0, "\xC3\xA9"}},
     false},
    {"a non-ASCII character typed, undone and redone",
     [](QsciScintilla& pane) {
         type(pane, QStringLiteral("\u65E5"));
         click(pane, Qt::Key_Z, Qt::ControlModifier);
         click(pane, Qt::Key_Y, Qt::ControlModifier);
     },
     {{QAccessible::TextInserted, 0, "\xE6\x97\xA5"},
      {QAccessible::TextRemoved, 0, "\xE6\x97\xA5"},
      {QAccessible::TextInserted, 0, "\xE6\x97\xA5"}},
     false},
    {"an ASCII Backspace undone",
     [](QsciScintilla& pane) {
         click(pane, Qt::Key_Backspace);
         click(pane, Qt::Key_Z, Qt::ControlModifier);
     },
     {{QAccessible::TextRemoved, -1, " "}, {QAccessible::TextInserted, -1, " "}},
     true},
    {"non-ASCII text put in by the program",
     [](QsciScintilla& pane) { pane.insert(QStringLiteral("\u00E9\u65E5")); },
     {{QAccessible::TextInserted, 0, "\xC3\xA9\xE6\x97\xA5"}},
     false},
};

TEST_F(PaneAccessibilityOffsets, ReadsAnAsciiTextRightBeforeAndAfterEachEdit) {
    const std::string ascii = asciiLines(2000);
    for (const AsciiEditCase& row : kAsciiEdits) {
        SCOPED_TRACE(row.name);
        parvelin::setPaneBytes(pane(), ascii);
        reader->characterCount();
        const std::size_t at = ascii.find("line 1000: ") + 11;
        pane().SendScintilla(Sci::SCI_GOTOPOS, static_cast<unsigned long>(at));
        settle();
        expectReadable();
        TextEvents events;
        row.edit(pane());
        settle();

        const std::vector<TextEvents::Event> changes = events.changes();
        ASSERT_EQ(changes.size(), row.heard.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].type, row.heard[i].type) << "change " << i;
            EXPECT_EQ(changes[i].offset, static_cast<int>(at) + row.heard[i].fromCaret)
                << "change " << i;
            EXPECT_EQ(changes[i].text, QString::fromUtf8(row.heard[i].text)) << "change " << i;
        }
        // Where the edit left the caret, and past it.
        expectReadable();
        EXPECT_EQ((pane().SendScintilla(Sci::SCI_GETLINECHARACTERINDEX) &
                   Sci::SC_LINECHARACTERINDEX_UTF32) == 0,
                  row.staysAscii)
            << "the index of the text's characters";
        pane().SendScintilla(Sci::SCI_DOCUMENTEND);
        settle();
        expectReadable();
    }
}

// A new text is read at its own offsets, whatever the one before held.
TEST_F(PaneAccessibilityOffsets, ReadsEachLoadedTextAtItsOwnOffsets) {
    const std::string ascii = asciiLines(2000);
    const struct {
        const char* name;
        std::vector<std::string> loads;
    } rows[] = {
        {"ASCII, then non-ASCII", {ascii, text}},
        {"non-ASCII, then ASCII, then non-ASCII", {text, ascii, text}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& load : row.loads) {
            parvelin::setPaneBytes(pane(), load);
            EXPECT_EQ(reader->characterCount(), charactersBefore(load, load.size()));
            pane().SendScintilla(Sci::SCI_GOTOPOS,
                                 static_cast<unsigned long>(load.find("line 1000: ") + 11));
            settle();
            expectReadable();
        }
    }
}

// ---- Running out of memory ----
// The limit is POSIX's RLIMIT_AS.
#ifndef _WIN32

constexpr std::size_t kBig = std::size_t{32} << 20;
constexpr rlim_t kHeadroom = rlim_t{8} << 20;

struct OutOfMemoryCase {
    const char* name;
    // What fails; it runs twice, under the limit and after it.
    std::function<void(TParvelinf1&, const QString& file)> fill;
};

// Runs in a child process: the limit on memory would hurt the other tests. Returns what
// went wrong, or nothing.
std::string failToFill(const OutOfMemoryCase& row) {
    auto window = openWindow();
    const QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("big.txt"));
    {
        QFile out(file);
        const std::string bytes = lines(kBig);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size())) {
            return "could not write the file";
        }
    }
    parvelin::setPaneBytes(*window->mePlain, lines(kBig));
    parvelin::setPaneBytes(*window->meEncry, lines(kBig / 2));
    window->meEncry->insert(QStringLiteral("typed "));
    const std::string plain = paneText(*window->mePlain);
    const std::string encry = paneText(*window->meEncry);

    bool failed = false;
    {
        const AddressSpaceLimit limit(kHeadroom);
        if (!limit.ok()) {
            return "could not limit the memory";
        }
        try {
            row.fill(*window, file);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    if (!failed) {
        return "the fill did not run out of memory";
    }
    if (paneText(*window->mePlain) != plain || paneText(*window->meEncry) != encry) {
        return "a pane changed";
    }
    if (!window->meEncry->isUndoAvailable()) {
        return "the typing can no longer be undone";
    }
    window->meEncry->undo();
    if (paneText(*window->meEncry) != lines(kBig / 2)) {
        return "undo does not give back the text before the typing";
    }
    window->meEncry->insert(QStringLiteral("again "));
    if (!window->meEncry->isUndoAvailable()) {
        return "undo is no longer collected";
    }
    // Taken after the typing above, so that a fill that puts nothing in place is seen.
    const std::string plainAgain = paneText(*window->mePlain);
    const std::string encryAgain = paneText(*window->meEncry);
    try {
        row.fill(*window, file);
    } catch (const std::exception& failure) {
        return std::string("with the memory back the fill fails: ") + failure.what();
    }
    if (paneText(*window->mePlain) == plainAgain && paneText(*window->meEncry) == encryAgain) {
        return "with the memory back the fill changes nothing";
    }
    return {};
}

TEST(PaneFillDeathTest, RunningOutOfMemoryLeavesBothPanesAsTheyWere) {
    if (kUnderAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer aborts where memory runs out";
    }
    const OutOfMemoryCase table[] = {
        // The window refuses these before it starts: they need more than the limit leaves.
        {"encrypt",
         [](TParvelinf1& w, const QString&) {
             w.buEncryptClick(nullptr);
         }},
        {"decrypt",
         [](TParvelinf1& w, const QString&) {
             w.buDecryptClick(nullptr);
         }},
        {"load a file",
         [](TParvelinf1& w, const QString& file) {
             parvelin::readFileIntoPane(*w.meEncry, file);
         }},
        // The conversion's own work, past that check: the window's own code.
        {"convert past the memory",
         [](TParvelinf1& w, const QString&) {
             parvelin::fillConverted(parvelin::paneBytes(*w.mePlain), *w.meEncry,
                                     parvelin::Cipher::Encrypt);
         }},
        // No room taken at the start, so that the text runs out of memory as it grows.
        {"grow past the memory",
         [](TParvelinf1& w, const QString&) {
             parvelin::PaneFill fill(*w.meEncry, 0);
             fill.append(lines(kBig));
             fill.commit();
         }},
    };
    for (const OutOfMemoryCase& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                const std::string fault = failToFill(row);
                std::fputs(fault.c_str(), stderr);
                std::fflush(stderr);
                std::_Exit(fault.empty() ? EXIT_SUCCESS : EXIT_FAILURE);
            },
            ::testing::ExitedWithCode(EXIT_SUCCESS), "");
    }
}
#endif

} // namespace
