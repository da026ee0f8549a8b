// SPDX-License-Identifier: GPL-3.0-or-later
#include "pane.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <QAccessible>
#include <QFontDatabase>
#include <Qsci/qsciscintilla.h>
#include <QString>
#include <stdexcept>
#include <string>

namespace parvelin {

// Scintilla's loader (ILoader in its ILexer.h, which QScintilla does not install): a document
// that is filled while no view shows it, so that no change notification, accessibility event
// or undo copy is made for what goes in, and that a view then takes over whole. Declared
// outside an unnamed namespace: there the compiler would know that nothing here implements it
// and turn its calls into pure virtual calls.
class SciLoader {
public:
    virtual int Release() = 0;
    virtual int AddData(const char* data, std::ptrdiff_t length) = 0;
    virtual void* ConvertToDocument() = 0;

protected:
    ~SciLoader() = default;
};

namespace {

using Sci = QsciScintillaBase;

SciLoader* loaderOf(void* loader) {
    return static_cast<SciLoader*>(loader);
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

} // namespace

void setupPane(QsciScintilla& pane) {
    pane.setUtf8(true);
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
    // The layouts of the lines on screen are kept, not only the caret's: a long line's layout
    // takes seconds, and with the caret's alone the repaint after the scroll bar appears lays
    // the line out a second time.
    pane.SendScintilla(Sci::SCI_SETLAYOUTCACHE, static_cast<unsigned long>(Sci::SC_CACHE_PAGE));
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

    // One announcement that the whole text changed, without the text itself: a screen reader
    // reads what it needs through the pane's text interface, from the caret on.
    QAccessibleTextUpdateEvent changed(&pane_, 0, QString(), QString());
    QAccessible::updateAccessibility(&changed);
    QAccessibleTextCursorEvent caret(&pane_, 0);
    QAccessible::updateAccessibility(&caret);
}

void setPaneBytes(QsciScintilla& pane, std::string_view text) {
    PaneFill fill(pane, text.size());
    fill.append(text);
    fill.commit();
}

} // namespace parvelin
