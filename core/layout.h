// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace parvelin {

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct WindowLayout {
    Rect buLoadPlain;
    Rect buEncrypt;
    Rect buDecrypt;
    Rect buLoadEncry;
    Rect buSavePlain;
    Rect buQuit;
    Rect buSaveEncry;
    Rect mePlain;
    Rect meEncry;
};

// The window as designed, before its settings move and size it: where it stands and its client
// size. The form (parvelinu1.ui) draws its controls as layoutFor gives them at this size.
inline constexpr Rect kDesignWindow{618, 221, 480, 343};

// Where the controls stand in a client area of the given size. Tops never move, the left
// buttons keep to the left edge, the right buttons to the right edge, buQuit is centred and
// the panes share the width and take all the height below the buttons.
// Widths and heights that would be negative in a tiny window are zero.
WindowLayout layoutFor(int clientWidth, int clientHeight);

} // namespace parvelin
