// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "layout.h"

#include <QRect>

namespace parvelin {

// Fits QRect's four-integer constructor, which takes a size, not a far corner.
inline QRect toQRect(const Rect& r) {
    return {r.left, r.top, r.width, r.height};
}

} // namespace parvelin
