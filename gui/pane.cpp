// SPDX-License-Identifier: GPL-3.0-or-later
#include "pane.h"

#include <algorithm>
#include <QFontDatabase>
#include <QObject>
#include <Qsci/qsciscintilla.h>
#include <QTimer>
#include <QWidget>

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
    // After an edit the view moves to the caret only once the key has been handled, so the fit
    // waits for that; a burst of edits makes one fit.
    auto* fit = new QTimer(&pane);
    fit->setSingleShot(true);
    fit->setInterval(0);
    QObject::connect(fit, &QTimer::timeout, &pane, [&pane] { fitScrollWidth(pane); });
    QObject::connect(&pane, &QsciScintilla::textChanged, fit, qOverload<>(&QTimer::start));
}

void fitScrollWidth(QsciScintilla& pane) {
    // Scintilla's scroll width only grows while it paints. Bringing it back to where the view
    // stands lets it grow again from the lines it paints now, without moving the view, as a
    // width below the view's right edge would.
    const long xOffset = pane.SendScintilla(QsciScintillaBase::SCI_GETXOFFSET);
    const long width = std::max(1L, xOffset + pane.viewport()->width());
    pane.SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTH, static_cast<unsigned long>(width));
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
    fitScrollWidth(pane);
}

} // namespace parvelin
