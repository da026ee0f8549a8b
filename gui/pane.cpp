// SPDX-License-Identifier: GPL-3.0-or-later
#include "pane.h"

#include <algorithm>
#include <QFontDatabase>
#include <QObject>
#include <Qsci/qsciscintilla.h>
#include <QTimer>
#include <QWidget>

namespace parvelin {

namespace {
// Measuring a line lays it all out, at about half a microsecond a byte.
constexpr long kLongestMeasuredLine = 4096;
} // namespace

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
    // Only text taken away or a line split can leave the bar too long; Scintilla widens it by
    // itself as text comes, so typing on a line costs nothing more.
    QObject::connect(&pane, &QsciScintillaBase::SCN_MODIFIED, fit,
                     [fit](int /*position*/, int modification, const char* /*text*/, int /*length*/,
                           int linesAdded) {
                         if ((modification & QsciScintillaBase::SC_MOD_DELETETEXT) != 0 ||
                             linesAdded != 0) {
                             fit->start();
                         }
                     });
}

void fitScrollWidth(QsciScintilla& pane) {
    // Scintilla's scroll width only grows, as it paints wider lines. Measured from the lines in
    // view, as Scintilla itself measures when it paints them, the bar does not stay for text
    // that has gone, nor vanish and come back while the long line is still in view. Lines out
    // of view count once they are scrolled to, which keeps an edit as cheap in a long text as
    // in a short one.
    using Sci = QsciScintillaBase;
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
