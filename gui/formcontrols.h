// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "layout.h"

#include <string_view>

namespace parvelin {

// Every control of the form by its object name, with its place in a WindowLayout: the window
// places its controls and the tests check them from this one table.
struct LaidOutControl {
    std::string_view name;
    Rect WindowLayout::*place;
};
inline constexpr LaidOutControl kLaidOutControls[] = {
    {"buLoadEncry", &WindowLayout::buLoadEncry}, {"mePlain", &WindowLayout::mePlain},
    {"meEncry", &WindowLayout::meEncry},         {"buSavePlain", &WindowLayout::buSavePlain},
    {"buLoadPlain", &WindowLayout::buLoadPlain}, {"buSaveEncry", &WindowLayout::buSaveEncry},
    {"buEncrypt", &WindowLayout::buEncrypt},     {"buQuit", &WindowLayout::buQuit},
    {"buDecrypt", &WindowLayout::buDecrypt},
};

} // namespace parvelin
