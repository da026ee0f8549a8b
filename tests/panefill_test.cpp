// SPDX-License-Identifier: GPL-3.0-or-later
// Filling a pane: what it keeps of the pane, what it tells screen readers, and what running
// out of memory on the way leaves behind.
#include "cipher.h"
#include "pane.h"
#include "panefile.h"
#include "panetext.h"
#include "parvelinu1.h"
#include "sanitizers.h"
#include "windowharness.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QFile>
#include <QGuiApplication>
#include <Qsci/qsciscintilla.h>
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

private:
    static void record(QAccessibleEvent* event) {
        qsizetype payload = 0;
        switch (event->type()) {
        case QAccessible::TextInserted:
            payload = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted().size();
            break;
        case QAccessible::TextRemoved:
            payload = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved().size();
            break;
        case QAccessible::TextUpdated: {
            auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
            payload = update->textInserted().size() + update->textRemoved().size();
            break;
        }
        default:
            return;
        }
        events_->push_back({event->type(), event->object(), payload});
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

    ASSERT_EQ(events.seen.size(), 1U);
    EXPECT_EQ(events.seen[0].type, QAccessible::TextUpdated);
    EXPECT_EQ(events.seen[0].object, window->meEncry);
    EXPECT_EQ(events.seen[0].payload, 0) << "the text itself is not sent along";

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

TEST_F(PaneAccessibility, TypingStillReachesScreenReaders) {
    parvelin::setPaneBytes(*window->mePlain, "");
    TextEvents events;
    window->mePlain->insert(QStringLiteral("ab"));
    ASSERT_EQ(events.seen.size(), 1U);
    EXPECT_EQ(events.seen[0].type, QAccessible::TextInserted);
    EXPECT_EQ(events.seen[0].payload, 2);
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
    try {
        row.fill(*window, file);
    } catch (const std::exception& failure) {
        return std::string("with the memory back the fill fails: ") + failure.what();
    }
    if (paneText(*window->mePlain) == plain && paneText(*window->meEncry) == encry) {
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
        // The conversion's own work, past that check, as the window does it.
        {"convert past the memory",
         [](TParvelinf1& w, const QString&) {
             const std::string_view source = parvelin::paneBytes(*w.mePlain);
             parvelin::PaneFill fill(*w.meEncry, source.size() + parvelin::kLineBreak.size());
             parvelin::convertPane(source, parvelin::Cipher::Encrypt,
                                   [&fill](std::string_view piece) { fill.append(piece); });
             fill.commit();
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
