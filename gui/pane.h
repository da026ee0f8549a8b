// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string_view>

class QsciScintilla;

namespace parvelin {

// Gives a fresh pane the settings both panes share: UTF-8, no margins, CR LF line ends.
void setupPane(QsciScintilla& pane);

// The pane's bytes as it holds them, without a copy.
std::string_view paneBytes(const QsciScintilla& pane);

// Builds a pane's next text aside, piece by piece, and puts it in place whole: until commit()
// the pane shows and holds what it held before, so that a fill that runs out of memory
// (std::bad_alloc) leaves it as it was. The new text leaves no undo step behind, and screen
// readers learn of it as one change instead of receiving it piece by piece.
class PaneFill {
public:
    // expectedSize: room taken at once, so that the text is not moved while it grows.
    PaneFill(QsciScintilla& pane, std::size_t expectedSize);
    ~PaneFill();
    PaneFill(const PaneFill&) = delete;
    PaneFill& operator=(const PaneFill&) = delete;

    void append(std::string_view bytes);
    void commit();

private:
    QsciScintilla& pane_;
    // Scintilla's document under construction; null once committed.
    void* loader_;
    // While so, screen readers' character offsets are byte positions.
    bool ascii_ = true;
};

// Replaces the pane's text through a PaneFill.
void setPaneBytes(QsciScintilla& pane, std::string_view text);

} // namespace parvelin
