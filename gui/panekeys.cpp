// SPDX-License-Identifier: GPL-3.0-or-later
#include "panekeys.h"

#include <QKeyEvent>

namespace parvelin {

FocusMove paneFocusMove(const QKeyEvent& key) {
    // Alt+Tab and Meta+Tab belong to the window system.
    if ((key.modifiers() & (Qt::AltModifier | Qt::MetaModifier)) != 0) {
        return FocusMove::None;
    }
    if (key.key() == Qt::Key_Backtab ||
        (key.key() == Qt::Key_Tab && (key.modifiers() & Qt::ShiftModifier) != 0)) {
        return FocusMove::Previous;
    }
    return key.key() == Qt::Key_Tab ? FocusMove::Next : FocusMove::None;
}

} // namespace parvelin
