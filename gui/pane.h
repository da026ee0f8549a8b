// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string_view>

class QsciScintilla;

namespace parvelin {

// Gives a fresh pane the settings both panes share: UTF-8, no margins, CR LF line ends.
void setupPane(QsciScintilla& pane);

// The pane's bytes as it holds them, without a copy.
std::string_view paneBytes(const QsciScintilla& pane);

// Lets the horizontal scroll bar follow the text the pane holds now: it reaches as far as the
// widest line in view, and the view stands no further right. Called after every fill and,
// through setupPane, after every edit; it measures only the lines in view.
void fitScrollWidth(QsciScintilla& pane);

// Replaces the pane's text without leaving an undo step or an undo copy of the text behind.
void setPaneBytes(QsciScintilla& pane, std::string_view text);

} // namespace parvelin
