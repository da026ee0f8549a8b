// SPDX-License-Identifier: GPL-3.0-or-later
#include "pane.h"

#include <QFontDatabase>
#include <Qsci/qsciscintilla.h>

namespace parvelin {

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

std::string_view paneBytes(const QsciScintilla& pane) {
    const auto length =
        static_cast<std::size_t>(pane.SendScintilla(QsciScintillaBase::SCI_GETLENGTH));
    const auto* bytes = static_cast<const char*>(
        pane.SendScintillaPtrResult(QsciScintillaBase::SCI_GETCHARACTERPOINTER));
    return {bytes, length};
}

void setPaneBytes(QsciScintilla& pane, std::string_view text) {
    pane.SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 0UL);
    pane.SendScintilla(QsciScintillaBase::SCI_CLEARALL);
    pane.SendScintilla(QsciScintillaBase::SCI_ADDTEXT, static_cast<unsigned long>(text.size()),
                       text.data());
    pane.SendScintilla(QsciScintillaBase::SCI_EMPTYUNDOBUFFER);
    pane.SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 1UL);
    pane.SendScintilla(QsciScintillaBase::SCI_GOTOPOS, 0UL);
}

} // namespace parvelin
