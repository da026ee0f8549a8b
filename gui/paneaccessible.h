// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QsciScintilla;

namespace parvelin {

// Gives the pane what screen readers see of it: its text, caret and selection, and, once a
// screen reader has read the pane, each edit and caret move as it happens, at the same cost
// wherever the caret stands in the text.
// QScintilla's own support counts the characters from the start of the text on every edit,
// screen reader or not; this keeps that from running.
void setupPaneAccessibility(QsciScintilla& pane);

// Tells screen readers that the pane took a new text whole, with the caret at its start.
// onlyAscii: no byte of it is above 0x7F.
void announceReplacedText(QsciScintilla& pane, bool onlyAscii);

} // namespace parvelin
