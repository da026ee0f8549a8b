// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QKeyEvent;

namespace parvelin {

enum class FocusMove { None, Next, Previous };

// Where a key pressed in a pane moves the keyboard focus. Tab and Shift+Tab move it on and back,
// with Ctrl too, so that a keyboard user is never held in a pane; a tab reaches a pane's text
// only by paste or by loading a file.
FocusMove paneFocusMove(const QKeyEvent& key);

} // namespace parvelin
