// SPDX-License-Identifier: GPL-3.0-or-later
#include "paneaccessible.h"

#include "scicall.h"
#include "utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QAccessibleInterface>
#include <QAccessibleTextInterface>
#include <QAccessibleWidget>
#include <QFont>
#include <QFontMetrics>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <Qsci/qsciscintilla.h>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <string_view>
#include <utility>
#include <vector>

namespace parvelin {

namespace {

using Sci = QsciScintillaBase;

constexpr std::ptrdiff_t kCharacterIndex = Sci::SC_LINECHARACTERINDEX_UTF32;

// Screen readers count characters (code points), as QScintilla does. Scintilla's index of the
// characters before each line turns a byte position into a character offset with a count
// within one line, where QScintilla counts from the start of the text. In a text of ASCII alone
// the offsets are the byte positions, and the index is not built.
class Offsets {
public:
    Offsets(const QsciScintilla& pane, bool ascii) : sci_(pane), ascii_(ascii) {
        // The index belongs to the text, so a new text needs a new one; building it walks the
        // text once.
        if (!ascii_ && (sci_(Sci::SCI_GETLINECHARACTERINDEX) & kCharacterIndex) == 0) {
            send(Sci::SCI_ALLOCATELINECHARACTERINDEX, kCharacterIndex);
        }
    }

    int offsetOf(std::ptrdiff_t position) const {
        if (ascii_) {
            return static_cast<int>(position);
        }
        const std::ptrdiff_t line = send(Sci::SCI_LINEFROMPOSITION, position);
        const std::ptrdiff_t start = send(Sci::SCI_POSITIONFROMLINE, line);
        return static_cast<int>(send(Sci::SCI_INDEXPOSITIONFROMLINE, line, kCharacterIndex) +
                                send(Sci::SCI_COUNTCHARACTERS, start, position));
    }

    std::ptrdiff_t positionOf(int offset) const {
        const std::ptrdiff_t wanted = std::clamp<std::ptrdiff_t>(offset, 0, count());
        if (ascii_) {
            return wanted;
        }
        const std::ptrdiff_t line = send(Sci::SCI_LINEFROMINDEXPOSITION, wanted, kCharacterIndex);
        const std::ptrdiff_t start = send(Sci::SCI_POSITIONFROMLINE, line);
        const std::ptrdiff_t before = send(Sci::SCI_INDEXPOSITIONFROMLINE, line, kCharacterIndex);
        return send(Sci::SCI_POSITIONRELATIVE, start, wanted - before);
    }

    int count() const { return offsetOf(send(Sci::SCI_GETLENGTH)); }

    QString text(std::ptrdiff_t start, std::ptrdiff_t end) const {
        if (end <= start) {
            return {};
        }
        // Scintilla's text range holds its positions as long; the range pointer takes them
        // whole.
        const auto* bytes = static_cast<const char*>(sci_.pointer(
            Sci::SCI_GETRANGEPOINTER, static_cast<SciCall::uptr_t>(start), end - start));
        return QString::fromUtf8(bytes, end - start);
    }

private:
    std::ptrdiff_t send(unsigned int message, std::ptrdiff_t wParam = 0,
                        std::ptrdiff_t lParam = 0) const {
        return sci_.position(message, wParam, lParam);
    }

    SciCall sci_;
    bool ascii_;
};

// What screen readers hear of the pane's edits and caret. Scintilla notifies the pane before
// each change (the notifications after it are what QScintilla counts from); what is heard
// waits until the change is made, and goes out at once when a screen reader asks anything.
class PaneFeed : public QObject {
    Q_OBJECT
public:
    explicit PaneFeed(QsciScintilla& pane) : QObject(&pane), pane_(pane) {
        send_.setSingleShot(true);
        send_.setInterval(0);
        connect(&send_, &QTimer::timeout, this, &PaneFeed::flush);
        connect(&pane, &QsciScintillaBase::SCN_MODIFIED, this, &PaneFeed::beforeChange);
        connect(&pane, &QsciScintillaBase::SCN_UPDATEUI, this, &PaneFeed::updated);
        const SciCall sci(pane);
        ascii_ = isAscii(
            std::string_view(static_cast<const char*>(sci.pointer(Sci::SCI_GETCHARACTERPOINTER)),
                             static_cast<std::size_t>(sci(Sci::SCI_GETLENGTH))));
    }

    void flush() {
        send_.stop();
        settleAscii();
        readInsertedText();
        std::vector<Change> changes;
        changes.swap(waiting_);
        for (const Change& change : changes) {
            if (change.inserted) {
                QAccessibleTextInsertEvent event(&pane_, change.offset, change.text);
                QAccessible::updateAccessibility(&event);
            } else {
                QAccessibleTextRemoveEvent event(&pane_, change.offset, change.text);
                QAccessible::updateAccessibility(&event);
            }
        }
        if (std::exchange(edited_, false)) {
            // QScintilla says so from the notification after an edit, which the pane does
            // without.
            Q_EMIT pane_.textChanged();
        }
    }

    void textReplaced(bool onlyAscii) {
        flush();
        caret_ = 0;
        ascii_ = onlyAscii;
    }

    bool ascii() {
        settleAscii();
        return ascii_;
    }

    // A screen reader has read the pane: from now on it hears of the edits and caret moves.
    // Until then nobody would know what to do with them, and the first offset in a new text
    // builds Scintilla's index of it, a walk through the whole text.
    void readerAsked() { asked_ = true; }

private:
    struct Change {
        bool inserted;
        int offset;
        QString text;
        // An insertion's bytes, read once they are in: the notification before it has no text.
        std::ptrdiff_t position;
        std::ptrdiff_t length;
    };

    // Called while the text stands as the last change left it.
    void readInsertedText() {
        if (waiting_.empty() || !waiting_.back().inserted || !waiting_.back().text.isNull()) {
            return;
        }
        Change& last = waiting_.back();
        last.text = Offsets(pane_, ascii_).text(last.position, last.position + last.length);
        if (last.text.isNull()) {
            last.text = QLatin1String("");
        }
    }

    // Whether the last insertion left the text ASCII alone. QScintilla passes no text with the
    // notification before an insertion, so its bytes are looked at once they are in, before
    // anything counts offsets in the changed text or changes it again.
    void settleAscii() {
        if (!unchecked_) {
            return;
        }
        const Inserted inserted = *unchecked_;
        unchecked_.reset();
        // The inserted bytes end where Scintilla's gap now begins, so a pointer to them moves
        // nothing; read in pieces, so that a large paste stops at its first byte beyond ASCII.
        constexpr std::ptrdiff_t kPiece = 4096;
        const SciCall sci(pane_);
        const std::ptrdiff_t last = inserted.position + inserted.length;
        for (std::ptrdiff_t at = inserted.position; ascii_ && at < last; at += kPiece) {
            const std::ptrdiff_t length = std::min(kPiece, last - at);
            const auto* bytes = static_cast<const char*>(
                sci.pointer(Sci::SCI_GETRANGEPOINTER, static_cast<SciCall::uptr_t>(at), length));
            ascii_ = isAscii(std::string_view(bytes, static_cast<std::size_t>(length)));
        }
    }

    void beforeChange(int position, int modification, const char* /*text*/, int length) {
        const bool inserting = (modification & Sci::SC_MOD_BEFOREINSERT) != 0;
        if (!inserting && (modification & Sci::SC_MOD_BEFOREDELETE) == 0) {
            return;
        }
        edited_ = true;
        send_.start();
        // The text stands as the last change left it and as before this one, so its offsets are
        // counted as before.
        settleAscii();
        if (inserting && ascii_) {
            unchecked_ = Inserted{position, length};
        }
        if (!heard()) {
            return;
        }
        readInsertedText();
        const Offsets offsets(pane_, ascii_);
        waiting_.push_back({inserting, offsets.offsetOf(position),
                            inserting ? QString() : offsets.text(position, position + length),
                            position, length});
    }

    bool heard() const { return asked_ && QAccessible::isActive(); }

    void updated() {
        if (!heard()) {
            return;
        }
        flush();
        const int caret = Offsets(pane_, ascii_).offsetOf(SciCall(pane_)(Sci::SCI_GETCURRENTPOS));
        if (caret != caret_) {
            caret_ = caret;
            QAccessibleTextCursorEvent event(&pane_, caret_);
            QAccessible::updateAccessibility(&event);
        }
    }

    QsciScintilla& pane_;
    QTimer send_;
    std::vector<Change> waiting_;
    bool edited_ = false;
    bool asked_ = false;
    // No byte of the text is above 0x7F, unless in the insertion not yet looked at.
    bool ascii_ = true;
    struct Inserted {
        std::ptrdiff_t position;
        std::ptrdiff_t length;
    };
    std::optional<Inserted> unchecked_;
    // The caret offset screen readers were last told of.
    int caret_ = 0;
};

PaneFeed* feedOf(const QsciScintilla& pane) {
    return pane.findChild<PaneFeed*>(QString(), Qt::FindDirectChildrenOnly);
}

QString colourAsRgb(std::intptr_t colour) {
    return QStringLiteral("rgb(%1,%2,%3)")
        .arg(colour & 0xff)
        .arg((colour >> 8) & 0xff)
        .arg((colour >> 16) & 0xff);
}

// A pane as screen readers see it, the same as QScintilla shows it but with offsets that cost
// no walk through the text.
class PaneAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    PaneAccessible(QsciScintilla& pane, PaneFeed& feed)
        : QAccessibleWidget(&pane, QAccessible::EditableText), pane_(pane), sci_(pane),
          feed_(feed) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        if (type == QAccessible::EditableTextInterface) {
            return static_cast<QAccessibleEditableTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectableText = true;
        state.multiLine = true;
        if (sci_(Sci::SCI_GETREADONLY) != 0) {
            state.readOnly = true;
        } else {
            state.editable = true;
        }
        return state;
    }

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        if (selectionIndex == 0 && selectionCount() == 1) {
            const Offsets offsets = current();
            *startOffset = offsets.offsetOf(sci_(Sci::SCI_GETSELECTIONSTART));
            *endOffset = offsets.offsetOf(sci_(Sci::SCI_GETSELECTIONEND));
        }
    }

    int selectionCount() const override { return sci_(Sci::SCI_GETSELECTIONEMPTY) != 0 ? 0 : 1; }

    void addSelection(int startOffset, int endOffset) override {
        setSelection(0, startOffset, endOffset);
    }

    void removeSelection(int selectionIndex) override {
        if (selectionIndex == 0) {
            sci_.position(Sci::SCI_SETEMPTYSELECTION, sci_(Sci::SCI_GETCURRENTPOS));
        }
    }

    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex == 0) {
            const Offsets offsets = current();
            sci_.position(Sci::SCI_SETSEL, offsets.positionOf(startOffset),
                          offsets.positionOf(endOffset));
        }
    }

    int cursorPosition() const override { return current().offsetOf(sci_(Sci::SCI_GETCURRENTPOS)); }

    void setCursorPosition(int position) override {
        sci_.position(Sci::SCI_GOTOPOS, current().positionOf(position));
    }

    QString text(int startOffset, int endOffset) const override {
        const Offsets offsets = current();
        return offsets.text(offsets.positionOf(startOffset), offsets.positionOf(endOffset));
    }

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int* startOffset, int* endOffset) const override {
        return textNear(offset, boundaryType, Near::Before, startOffset, endOffset);
    }

    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int* startOffset, int* endOffset) const override {
        return textNear(offset, boundaryType, Near::After, startOffset, endOffset);
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override {
        return textNear(offset, boundaryType, Near::At, startOffset, endOffset);
    }

    int characterCount() const override { return current().count(); }

    QRect characterRect(int offset) const override {
        const std::ptrdiff_t position = current().positionOf(offset);
        const auto x = static_cast<int>(sci_.position(Sci::SCI_POINTXFROMPOSITION, 0, position));
        const auto y = static_cast<int>(sci_.position(Sci::SCI_POINTYFROMPOSITION, 0, position));
        const QFontMetrics metrics(defaultFont());
        QRect rect(x, y, metrics.horizontalAdvance(text(offset, offset + 1)), metrics.height());
        rect.moveTo(pane_.viewport()->mapToGlobal(rect.topLeft()));
        return rect;
    }

    int offsetAtPoint(const QPoint& point) const override {
        const QPoint inView = pane_.viewport()->mapFromGlobal(point);
        const std::ptrdiff_t position =
            sci_.position(Sci::SCI_POSITIONFROMPOINTCLOSE, inView.x(), inView.y());
        return position < 0 ? -1 : current().offsetOf(position);
    }

    void scrollToSubstring(int startIndex, int endIndex) override {
        const Offsets offsets = current();
        sci_.position(Sci::SCI_SCROLLRANGE, offsets.positionOf(endIndex),
                      offsets.positionOf(startIndex));
    }

    // The panes have no lexer, so the whole text has the default style.
    QString attributes(int /*offset*/, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        const QFont font = defaultFont();
        QString family = font.family();
        for (const QChar special : {u'\\', u':', u',', u'=', u';', u'"'}) {
            family.replace(special, QString(u'\\') + special);
        }
        const auto style = static_cast<SciCall::uptr_t>(Sci::STYLE_DEFAULT);
        return QStringLiteral("background-color:%1;color:%2;font-family:\"%3\";font-size:%4pt;"
                              "font-style:%5;font-weight:%6;")
            .arg(colourAsRgb(sci_(Sci::SCI_STYLEGETBACK, style)),
                 colourAsRgb(sci_(Sci::SCI_STYLEGETFORE, style)), family,
                 QString::number(font.pointSize()),
                 font.italic() ? QStringLiteral("italic") : QStringLiteral("normal"),
                 font.weight() > QFont::Normal ? QStringLiteral("bold") : QStringLiteral("normal"));
    }

    void deleteText(int startOffset, int endOffset) override {
        replaceText(startOffset, endOffset, QString());
    }

    void insertText(int offset, const QString& text) override {
        sci_.withPointer(Sci::SCI_INSERTTEXT,
                         static_cast<SciCall::uptr_t>(current().positionOf(offset)),
                         text.toUtf8().constData());
    }

    void replaceText(int startOffset, int endOffset, const QString& text) override {
        setSelection(0, startOffset, endOffset);
        sci_.withPointer(Sci::SCI_REPLACESEL, 0, text.toUtf8().constData());
    }

private:
    enum class Near { Before, At, After };

    // Offsets in the text as it stands, with every edit before it told.
    Offsets current() const {
        feed_.readerAsked();
        feed_.flush();
        return Offsets(pane_, feed_.ascii());
    }

    QFont defaultFont() const {
        const auto style = static_cast<SciCall::uptr_t>(Sci::STYLE_DEFAULT);
        char name[64] = {};
        const SciCall::sptr_t length = sci_.withPointer(Sci::SCI_STYLEGETFONT, style, name);
        return QFont(
            QString::fromUtf8(name, static_cast<int>(std::min<SciCall::sptr_t>(length, 63))),
            static_cast<int>(sci_(Sci::SCI_STYLEGETSIZE, style)),
            static_cast<int>(sci_(Sci::SCI_STYLEGETWEIGHT, style)),
            sci_(Sci::SCI_STYLEGETITALIC, style) != 0);
    }

    // The piece of text around a position, as QScintilla finds it: a character, a word (or the
    // word before, between words), a line, or all of it.
    bool boundaries(std::ptrdiff_t position, QAccessible::TextBoundaryType type,
                    std::ptrdiff_t* start, std::ptrdiff_t* end) const {
        const auto send = [this](unsigned int message, std::ptrdiff_t wParam,
                                 std::ptrdiff_t lParam = 0) {
            return sci_.position(message, wParam, lParam);
        };
        switch (type) {
        case QAccessible::CharBoundary:
            *start = position;
            *end = send(Sci::SCI_POSITIONAFTER, position);
            return true;
        case QAccessible::WordBoundary:
            *start = send(Sci::SCI_WORDSTARTPOSITION, position, 1);
            *end = send(Sci::SCI_WORDENDPOSITION, position, 1);
            if (*start == *end) {
                *end = send(Sci::SCI_WORDSTARTPOSITION, position, 0);
                if (*end == 0) {
                    return false;
                }
                *start = send(Sci::SCI_WORDSTARTPOSITION, *end, 1);
            }
            return true;
        case QAccessible::LineBoundary: {
            const std::ptrdiff_t line = send(Sci::SCI_LINEFROMPOSITION, position);
            *start = send(Sci::SCI_POSITIONFROMLINE, line);
            *end = send(Sci::SCI_POSITIONFROMLINE, line + 1);
            return *start != *end;
        }
        case QAccessible::NoBoundary:
            *start = 0;
            *end = send(Sci::SCI_GETLENGTH, 0);
            return true;
        case QAccessible::SentenceBoundary:
        case QAccessible::ParagraphBoundary:
            return false;
        }
        return false;
    }

    QString textNear(int offset, QAccessible::TextBoundaryType type, Near near, int* startOffset,
                     int* endOffset) const {
        *startOffset = *endOffset = -1;
        const Offsets offsets = current();
        const int count = offsets.count();
        const int wanted = offset == -1 ? count : offset;
        if (count == 0 || wanted < 0 || wanted > count) {
            return {};
        }
        std::ptrdiff_t start = 0;
        std::ptrdiff_t end = 0;
        if (!boundaries(offsets.positionOf(wanted), type, &start, &end)) {
            return {};
        }
        if (near == Near::Before && (start == 0 || !boundaries(start - 1, type, &start, &end))) {
            return {};
        }
        if (near == Near::After &&
            (end >= sci_(Sci::SCI_GETLENGTH) || !boundaries(end, type, &start, &end))) {
            return {};
        }
        *startOffset = offsets.offsetOf(start);
        *endOffset = offsets.offsetOf(end);
        return offsets.text(start, end);
    }

    QsciScintilla& pane_;
    SciCall sci_;
    PaneFeed& feed_;
};

QAccessibleInterface* paneInterface(const QString& /*className*/, QObject* object) {
    auto* pane = qobject_cast<QsciScintilla*>(object);
    PaneFeed* feed = pane == nullptr ? nullptr : feedOf(*pane);
    if (feed == nullptr) {
        return nullptr;
    }
    // Qt's accessibility cache owns what a factory makes, until the pane goes.
    return new PaneAccessible(*pane, *feed);
}

} // namespace

void setupPaneAccessibility(QsciScintilla& pane) {
    // Only the notifications before a change: QScintilla turns those after it into its own
    // screen reader events, counting the characters from the start of the text for each.
    const SciCall sci(pane);
    sci(Sci::SCI_SETMODEVENTMASK, Sci::SC_MOD_BEFOREINSERT | Sci::SC_MOD_BEFOREDELETE);
    // The pane owns its feed.
    new PaneFeed(pane);
    // Qt asks the factory for the pane's own class before QScintilla's, which answers only
    // for its base class; installing it again changes nothing.
    QAccessible::installFactory(paneInterface);
    // An interface made before the pane was set up is QScintilla's, made even with no screen
    // reader by Qt's events while the window is built; while it lives, QScintilla counts the
    // characters before the caret at every repaint. It goes, and the next question gets the
    // pane's own.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&pane);
    if (made != nullptr && dynamic_cast<PaneAccessible*>(made) == nullptr) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

void announceReplacedText(QsciScintilla& pane, bool onlyAscii) {
    if (PaneFeed* feed = feedOf(pane)) {
        feed->textReplaced(onlyAscii);
    }
    // One announcement that the whole text changed, without the text itself: a screen reader
    // reads what it needs through the pane's text interface, from the caret on.
    QAccessibleTextUpdateEvent changed(&pane, 0, QString(), QString());
    QAccessible::updateAccessibility(&changed);
    QAccessibleTextCursorEvent caret(&pane, 0);
    QAccessible::updateAccessibility(&caret);
}

} // namespace parvelin

#include "paneaccessible.moc"
