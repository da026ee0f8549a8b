// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "layout.h"

#include <span>

namespace parvelin {

// The smallest window whose frame can still be grabbed and its controls told apart.
inline constexpr int kMinWindowWidth = 100;
inline constexpr int kMinWindowHeight = 50;

// Where a window stored at `stored` opens, given the parts of the screens that windows may use,
// so that the user can always see it and reach it:
// - a width or height below the minimum, zero and negative ones included, becomes the minimum;
// - a window more than half of which lies on no screen moves wholly onto the nearest screen,
//   shrinking to that screen where it is larger;
// - any other window stays where it was stored, even partly off a screen or on a screen left
//   of or above the primary one.
// With no screens at all only the minimum size applies.
Rect reachableGeometry(const Rect& stored, std::span<const Rect> screens);

} // namespace parvelin
