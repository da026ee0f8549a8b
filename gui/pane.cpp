// SPDX-License-Identifier: GPL-3.0-or-later
#include "pane.h"

#include "paneaccessible.h"
#include "utf8.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <QFontDatabase>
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
// compiler would know that nothing implements it and compile them as pure virtual calls.
class ILoader {
public:
    virtual int Release() = 0;
    virtual int AddData(const char* data, std::ptrdiff_t length) = 0;
    virtual void* ConvertToDocument() = 0;
};

namespace parvelin {

namespace {

// Measuring a line lays it all out, at about half a microsecond a byte.
constexpr long kLongestMeasuredLine = 4096;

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

// Lets the horizontal scroll bar follow the text the pane holds now: it reaches as far as the
// widest line in view, and the view stands no further right. Called after every fill and,
// through setupPane, after every edit; it measures only the lines in view.
void fitScrollWidth(QsciScintilla& pane) {
    // Scintilla's scroll width only grows, as it paints wider lines. Measured from the lines in
    // view, as Scintilla itself measures when it paints them, the bar does not stay for text
    // that has gone, nor vanish and come back while the long line is still in view. Lines out
    // of view count once they are scrolled to, which keeps an edit as cheap in a long text as
    // in a short one.
    const long first = pane.SendScintilla(Sci::SCI_GETFIRSTVISIBLELINE);
    const long end = std::min(first + pane.SendScintilla(Sci::SCI_LINESONSCREEN) + 1,
                              pane.SendScintilla(Sci::SCI_GETLINECOUNT));
    const auto xOf = [&pane](long position) {
        return pane.SendScintilla(Sci::SCI_POINTXFROMPOSITION, 0UL, position);
    };
    const long xOffset = pane.SendScintilla(Sci::SCI_GETXOFFSET);
    const long view = pane.viewport()->width();
    const long current = pane.SendScintilla(Sci::SCI_GETSCROLLWIDTH);
    // A caret at the end of the widest line stays in view.
    const long caretRoom = pane.SendScintilla(Sci::SCI_GETCARETWIDTH) + 1;
    // Lines do not wrap, so every line starts at the same place.
    const long left =
        xOf(pane.SendScintilla(Sci::SCI_POSITIONFROMLINE, static_cast<unsigned long>(first)));
    long widest = 1;
    for (long line = first; line < end; ++line) {
        const long start =
            pane.SendScintilla(Sci::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
        const long lineEnd =
            pane.SendScintilla(Sci::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
        if (lineEnd - start > kLongestMeasuredLine) {
            // Surely wider than the view: the width stays as painting found it, as a change
            // would paint the line once more.
            widest = std::max({widest, xOffset + view, current});
        } else {
            widest = std::max(widest, xOf(lineEnd) - left + caretRoom);
        }
    }
    pane.SendScintilla(Sci::SCI_SETSCROLLWIDTH, static_cast<unsigned long>(widest));
    // The view never stands right of the widest line shown.
    const long rightmost = std::max(0L, widest - view);
    if (xOffset > rightmost) {
        pane.SendScintilla(Sci::SCI_SETXOFFSET, static_cast<unsigned long>(rightmost));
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
    pane.SendScintilla(Sci::SCI_SETMARGINLEFT, 0UL, 0L);
    pane.SendScintilla(Sci::SCI_SETMARGINRIGHT, 0UL, 0L);
    pane.setEolMode(QsciScintilla::EolWindows);
    pane.SendScintilla(Sci::SCI_SETPASTECONVERTENDINGS, 1UL);
    // The horizontal scroll bar follows the widest line shown instead of a fixed width.
    pane.SendScintilla(Sci::SCI_SETSCROLLWIDTH, 1UL);
    pane.SendScintilla(Sci::SCI_SETSCROLLWIDTHTRACKING, 1UL);
    pane.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pane.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // QScintilla's setWrapMode also sets the layout cache, to the caret's line alone when lines
    // do not wrap, so it comes first.
    pane.setWrapMode(QsciScintilla::WrapNone);
    // The layouts of the lines on screen are kept, not only the caret's: a long line's layout
    // takes seconds, and with the caret's alone every paint of a long line followed by another
    // line (a converted text ends with a line break) lays the long line out again.
    pane.SendScintilla(Sci::SCI_SETLAYOUTCACHE, static_cast<unsigned long>(Sci::SC_CACHE_PAGE));
    // After an edit the view moves to the caret only once the key has been handled, so the fit
    // waits for that; a burst of edits makes one fit.
    auto* fit = new QTimer(&pane);
    fit->setSingleShot(true);
    fit->setInterval(0);
    QObject::connect(fit, &QTimer::timeout, &pane, [&pane] { fitScrollWidth(pane); });
    // Only text taken away or a line split can leave the bar too long; Scintilla widens it by
    // itself as text comes, so typing on a line costs nothing more. The pane hears of an edit
    // before it is made, without the text (see setupPaneAccessibility), and of the edits made
    // through textChanged.
    const auto linesBefore = std::make_shared<long>(-1);
    QObject::connect(&pane, &QsciScintillaBase::SCN_MODIFIED, fit,
                     [fit, linesBefore, &pane](int /*position*/, int modification) {
                         if ((modification & QsciScintillaBase::SC_MOD_BEFOREDELETE) != 0) {
                             fit->start();
                         } else if ((modification & QsciScintillaBase::SC_MOD_BEFOREINSERT) != 0 &&
                                    *linesBefore < 0) {
                             *linesBefore = pane.SendScintilla(Sci::SCI_GETLINECOUNT);
                         }
                     });
    QObject::connect(&pane, &QsciScintilla::textChanged, fit, [fit, linesBefore, &pane] {
        if (*linesBefore >= 0 && *linesBefore != pane.SendScintilla(Sci::SCI_GETLINECOUNT)) {
            fit->start();
        }
        *linesBefore = -1;
    });
}

std::string_view paneBytes(const QsciScintilla& pane) {
    const auto length = static_cast<std::size_t>(pane.SendScintilla(Sci::SCI_GETLENGTH));
    const auto* bytes =
        static_cast<const char*>(pane.SendScintillaPtrResult(Sci::SCI_GETCHARACTERPOINTER));
    return {bytes, length};
}

PaneFill::PaneFill(QsciScintilla& pane, std::size_t expectedSize)
    : pane_(pane),
      // The panes have no lexer, so the document keeps no style byte per character.
      loader_(reinterpret_cast<void*>(
          pane.SendScintilla(Sci::SCI_CREATELOADER, static_cast<unsigned long>(expectedSize),
                             static_cast<long>(Sci::SC_DOCUMENTOPTION_STYLES_NONE)))) {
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
    long settings[std::size(kDocumentSettings)];
    for (std::size_t i = 0; i < std::size(kDocumentSettings); ++i) {
        settings[i] = pane_.SendScintilla(kDocumentSettings[i].get);
    }
    void* document = loaderOf(loader_)->ConvertToDocument();
    loader_ = nullptr;
    try {
        pane_.SendScintilla(Sci::SCI_SETDOCPOINTER, 0UL, document);
    } catch (...) {
        pane_.SendScintilla(Sci::SCI_RELEASEDOCUMENT, 0UL, document);
        throw;
    }
    // The view holds the document now; the loader's own reference goes.
    pane_.SendScintilla(Sci::SCI_RELEASEDOCUMENT, 0UL, document);
    for (std::size_t i = 0; i < std::size(kDocumentSettings); ++i) {
        pane_.SendScintilla(kDocumentSettings[i].set, static_cast<unsigned long>(settings[i]));
    }
    // A loader's document starts without undo collection.
    pane_.SendScintilla(Sci::SCI_SETUNDOCOLLECTION, 1UL);
    pane_.SendScintilla(Sci::SCI_EMPTYUNDOBUFFER);
    pane_.SendScintilla(Sci::SCI_GOTOPOS, 0UL);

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
