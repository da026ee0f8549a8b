// SPDX-License-Identifier: GPL-3.0-or-later
#include "pane.h"

#include "paneaccessible.h"
#include "scicall.h"
#include "utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <QFontDatabase>
#include <QMetaObject>
#include <QObject>
#include <Qsci/qsciscintilla.h>
#include <QTimer>
#include <QWidget>
#include <stdexcept>
#include <string>

// Scintilla's loader, as its ILexer.h declares it (QScintilla does not install that header): a
// document that is filled while no view shows it, so that no change notification,
// accessibility event or undo copy is made for what goes in, and that a view then takes over
// whole. It is Scintilla's own class, so it has Scintilla's name and namespace: under another
// name the calls would go through a type the object is not, and in an unnamed namespace the
// compiler would know that nothing implements it and compile them as pure virtual calls. Its
// calling convention is Scintilla's too: on 32-bit Windows the callee clears the stack.
#ifndef SCI_METHOD
#ifdef _WIN32
#define SCI_METHOD __stdcall
#else
#define SCI_METHOD
#endif
#endif
class ILoader {
public:
    virtual int SCI_METHOD Release() = 0;
    virtual int SCI_METHOD AddData(const char* data, std::ptrdiff_t length) = 0;
    virtual void* SCI_METHOD ConvertToDocument() = 0;
};

namespace parvelin {

namespace {

// Measuring a line lays it all out, at about half a microsecond a byte.
constexpr std::ptrdiff_t kLongestMeasuredLine = 4096;

using Sci = QsciScintillaBase;

ILoader* loaderOf(void* loader) {
    return static_cast<ILoader*>(loader);
}

// Settings that belong to Scintilla's document rather than its view, and so would fall back to
// Scintilla's defaults when a view takes a new document.
struct DocumentSetting {
    unsigned int get;
    unsigned int set;
};
constexpr DocumentSetting kDocumentSettings[] = {
    {Sci::SCI_GETCODEPAGE, Sci::SCI_SETCODEPAGE},
    {Sci::SCI_GETEOLMODE, Sci::SCI_SETEOLMODE},
    {Sci::SCI_GETTABWIDTH, Sci::SCI_SETTABWIDTH},
    {Sci::SCI_GETINDENT, Sci::SCI_SETINDENT},
    {Sci::SCI_GETUSETABS, Sci::SCI_SETUSETABS},
    {Sci::SCI_GETTABINDENTS, Sci::SCI_SETTABINDENTS},
    {Sci::SCI_GETBACKSPACEUNINDENTS, Sci::SCI_SETBACKSPACEUNINDENTS},
    {Sci::SCI_GETREADONLY, Sci::SCI_SETREADONLY},
};

// Scintilla takes a length as a signed number.
constexpr std::size_t kLargestAdd = std::size_t{1} << 30;

// A line's width in the view, from the start of the first line in view (left) to its end; -1
// for a line too long to measure cheaply.
std::ptrdiff_t lineWidth(const SciCall& sci, std::ptrdiff_t line, std::ptrdiff_t left) {
    const std::ptrdiff_t start = sci.position(Sci::SCI_POSITIONFROMLINE, line);
    const std::ptrdiff_t lineEnd = sci.position(Sci::SCI_GETLINEENDPOSITION, line);
    if (lineEnd - start > kLongestMeasuredLine) {
        return -1;
    }
    return sci.position(Sci::SCI_POINTXFROMPOSITION, 0, lineEnd) - left;
}

// The room the bar leaves after the widest line, so that a caret at its end stays in view.
std::ptrdiff_t caretRoom(const SciCall& sci) {
    return sci(Sci::SCI_GETCARETWIDTH) + 1;
}

// Where lines start in the view: they do not wrap, so every line starts at the same place.
std::ptrdiff_t lineLeft(const SciCall& sci) {
    return sci.position(Sci::SCI_POINTXFROMPOSITION, 0,
                        sci.position(Sci::SCI_POSITIONFROMLINE, sci(Sci::SCI_GETFIRSTVISIBLELINE)));
}

// Lets the horizontal scroll bar follow the text the pane holds now: it reaches as far as the
// widest line in view, and the view stands no further right. Called after every fill and,
// through setupPane, after every edit; it measures only the lines in view.
void fitScrollWidth(QsciScintilla& pane) {
    // Scintilla's scroll width only grows, as it paints wider lines. Measured from the lines in
    // view, as Scintilla itself measures when it paints them, the bar does not stay for text
    // that has gone, nor vanish and come back while the long line is still in view. Lines out
    // of view count once they are scrolled to, which keeps an edit as cheap in a long text as
    // in a short one.
    const SciCall sci(pane);
    const std::ptrdiff_t first = sci(Sci::SCI_GETFIRSTVISIBLELINE);
    const std::ptrdiff_t end =
        std::min(first + sci(Sci::SCI_LINESONSCREEN) + 1, sci(Sci::SCI_GETLINECOUNT));
    const std::ptrdiff_t xOffset = sci(Sci::SCI_GETXOFFSET);
    const std::ptrdiff_t view = pane.viewport()->width();
    const std::ptrdiff_t current = sci(Sci::SCI_GETSCROLLWIDTH);
    const std::ptrdiff_t left = lineLeft(sci);
    const std::ptrdiff_t room = caretRoom(sci);
    std::ptrdiff_t widest = 1;
    for (std::ptrdiff_t line = first; line < end; ++line) {
        const std::ptrdiff_t width = lineWidth(sci, line, left);
        // A line too long to measure is surely wider than the view: the width stays as
        // painting found it, as a change would paint the line once more.
        widest = std::max(widest, width >= 0 ? width + room : std::max(xOffset + view, current));
    }
    sci.position(Sci::SCI_SETSCROLLWIDTH, widest);
    // The view never stands right of the widest line shown.
    const std::ptrdiff_t rightmost = std::max<std::ptrdiff_t>(0, widest - view);
    if (xOffset > rightmost) {
        sci.position(Sci::SCI_SETXOFFSET, rightmost);
    }
}

// Widens the horizontal scroll bar for the lines from first to last that are in view, where
// one of them is wider than the bar reaches, as Scintilla would when it paints them. Scintilla
// does so 50 ms after the paint, on a timer of its own, which wakes the program and paints the
// whole view again; widened before the paint, the bar and the line come in one paint.
void widenScrollWidth(const SciCall& sci, std::ptrdiff_t first, std::ptrdiff_t last) {
    const std::ptrdiff_t top = sci(Sci::SCI_GETFIRSTVISIBLELINE);
    first = std::max(first, top);
    last = std::min({last, top + sci(Sci::SCI_LINESONSCREEN), sci(Sci::SCI_GETLINECOUNT) - 1});
    const std::ptrdiff_t left = lineLeft(sci);
    const std::ptrdiff_t current = sci(Sci::SCI_GETSCROLLWIDTH);
    std::ptrdiff_t widest = current;
    for (std::ptrdiff_t line = first; line <= last; ++line) {
        widest = std::max(widest, lineWidth(sci, line, left));
    }
    if (widest > current) {
        // With the same room as a fit leaves.
        sci.position(Sci::SCI_SETSCROLLWIDTH, widest + caretRoom(sci));
    }
}

} // namespace

void setupPane(QsciScintilla& pane) {
    pane.setUtf8(true);
    setupPaneAccessibility(pane);
    pane.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    for (int margin = 0; margin < pane.margins(); ++margin) {
        pane.setMarginWidth(margin, 0);
    }
    const SciCall sci(pane);
    sci(Sci::SCI_SETMARGINLEFT, 0, 0);
    sci(Sci::SCI_SETMARGINRIGHT, 0, 0);
    pane.setEolMode(QsciScintilla::EolWindows);
    sci(Sci::SCI_SETPASTECONVERTENDINGS, 1);
    // The horizontal scroll bar follows the widest line shown instead of a fixed width.
    sci(Sci::SCI_SETSCROLLWIDTH, 1);
    sci(Sci::SCI_SETSCROLLWIDTHTRACKING, 1);
    pane.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pane.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // QScintilla's setWrapMode also sets the layout cache, to the caret's line alone when lines
    // do not wrap, so it comes first.
    pane.setWrapMode(QsciScintilla::WrapNone);
    // The layouts of the lines on screen are kept, not only the caret's: a long line's layout
    // takes seconds, and with the caret's alone every paint of a long line followed by another
    // line (a converted text ends with a line break) lays the long line out again.
    sci(Sci::SCI_SETLAYOUTCACHE, Sci::SC_CACHE_PAGE);
    // After an edit the view moves to the caret only once the key has been handled, so the fit
    // waits for that; a burst of edits makes one fit.
    auto* fit = new QTimer(&pane);
    fit->setSingleShot(true);
    fit->setInterval(0);
    QObject::connect(fit, &QTimer::timeout, &pane, [&pane] { fitScrollWidth(pane); });
    // Only text taken away or a line split can leave the bar too long; as text comes, the
    // lines it went into are measured once it is in, and the bar only widened, so typing on a
    // line costs nothing more unless the line grows past the bar. The pane hears of an edit
    // before it is made, without the text (see setupPaneAccessibility), and of the edits made
    // through textChanged.
    const auto linesBefore = std::make_shared<std::ptrdiff_t>(-1);
    // The text the edits since the last paint put in, as a range of bytes from the first of
    // them: a later insertion elsewhere in the same round is left to Scintilla's widening.
    struct Inserted {
        std::ptrdiff_t position = -1;
        std::ptrdiff_t length = 0;
    };
    const auto inserted = std::make_shared<Inserted>();
    QObject::connect(
        &pane, &QsciScintillaBase::SCN_MODIFIED, fit,
        [fit, linesBefore, inserted, sci](int position, int modification, const char*, int length) {
            if ((modification & QsciScintillaBase::SC_MOD_BEFOREDELETE) != 0) {
                fit->start();
                return;
            }
            if ((modification & QsciScintillaBase::SC_MOD_BEFOREINSERT) == 0) {
                return;
            }
            if (*linesBefore < 0) {
                *linesBefore = sci(Sci::SCI_GETLINECOUNT);
            }
            if (inserted->position >= 0) {
                inserted->position = std::min<std::ptrdiff_t>(inserted->position, position);
                inserted->length += length;
                return;
            }
            *inserted = {position, length};
            // A posted call runs once the key has been handled and before the paint, which
            // Qt posts at a lower priority.
            QMetaObject::invokeMethod(
                fit,
                [inserted, sci] {
                    const std::ptrdiff_t end = std::min(inserted->position + inserted->length,
                                                        sci.position(Sci::SCI_GETLENGTH));
                    widenScrollWidth(sci,
                                     sci.position(Sci::SCI_LINEFROMPOSITION, inserted->position),
                                     sci.position(Sci::SCI_LINEFROMPOSITION, end));
                    *inserted = {};
                },
                Qt::QueuedConnection);
        });
    QObject::connect(&pane, &QsciScintilla::textChanged, fit, [fit, linesBefore, sci] {
        if (*linesBefore >= 0 && *linesBefore != sci(Sci::SCI_GETLINECOUNT)) {
            fit->start();
        }
        *linesBefore = -1;
    });
}

std::string_view paneBytes(const QsciScintilla& pane) {
    const SciCall sci(pane);
    const auto length = static_cast<std::size_t>(sci(Sci::SCI_GETLENGTH));
    const auto* bytes = static_cast<const char*>(sci.pointer(Sci::SCI_GETCHARACTERPOINTER));
    return {bytes, length};
}

PaneFill::PaneFill(QsciScintilla& pane, std::size_t expectedSize)
    : pane_(pane),
      // The panes have no lexer, so the document keeps no style byte per character. Scintilla
      // takes the room as a signed number.
      loader_(SciCall(pane).pointer(
          Sci::SCI_CREATELOADER,
          std::min<std::size_t>(expectedSize, std::numeric_limits<std::ptrdiff_t>::max()),
          Sci::SC_DOCUMENTOPTION_STYLES_NONE)) {
    if (loader_ == nullptr) {
        throw std::bad_alloc();
    }
}

PaneFill::~PaneFill() {
    if (loader_ != nullptr) {
        loaderOf(loader_)->Release();
    }
}

void PaneFill::append(std::string_view bytes) {
    ascii_ = ascii_ && isAscii(bytes);
    while (!bytes.empty()) {
        const std::size_t size = std::min(bytes.size(), kLargestAdd);
        const int status =
            loaderOf(loader_)->AddData(bytes.data(), static_cast<std::ptrdiff_t>(size));
        if (status == Sci::SC_STATUS_BADALLOC) {
            throw std::bad_alloc();
        }
        if (status != Sci::SC_STATUS_OK) {
            throw std::runtime_error("The pane could not take the text.");
        }
        bytes.remove_prefix(size);
    }
}

void PaneFill::commit() {
    const SciCall sci(pane_);
    SciCall::sptr_t settings[std::size(kDocumentSettings)];
    for (std::size_t i = 0; i < std::size(kDocumentSettings); ++i) {
        settings[i] = sci(kDocumentSettings[i].get);
    }
    void* document = loaderOf(loader_)->ConvertToDocument();
    loader_ = nullptr;
    try {
        sci.withPointer(Sci::SCI_SETDOCPOINTER, 0, document);
    } catch (...) {
        sci.withPointer(Sci::SCI_RELEASEDOCUMENT, 0, document);
        throw;
    }
    // The view holds the document now; the loader's own reference goes.
    sci.withPointer(Sci::SCI_RELEASEDOCUMENT, 0, document);
    for (std::size_t i = 0; i < std::size(kDocumentSettings); ++i) {
        sci(kDocumentSettings[i].set, static_cast<SciCall::uptr_t>(settings[i]));
    }
    // A loader's document starts without undo collection.
    sci(Sci::SCI_SETUNDOCOLLECTION, 1);
    sci(Sci::SCI_EMPTYUNDOBUFFER);
    sci(Sci::SCI_GOTOPOS, 0);

    announceReplacedText(pane_, ascii_);
    // Taking a new document sends no edit notification: the scroll bar is fitted here, and
    // whoever follows the pane's text hears of the change.
    fitScrollWidth(pane_);
    Q_EMIT pane_.textChanged();
}

void setPaneBytes(QsciScintilla& pane, std::string_view text) {
    PaneFill fill(pane, text.size());
    fill.append(text);
    fill.commit();
}

} // namespace parvelin
