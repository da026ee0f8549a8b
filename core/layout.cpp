// SPDX-License-Identifier: GPL-3.0-or-later
#include "layout.h"

#include <algorithm>

namespace parvelin {

namespace {

// Computes the controls' rectangles from the client size alone, keeping no state between calls.
// The left buttons are placed from the left edge and the right ones from the right edge, while the
// boundary between the panes follows the left edge of buQuit. A change to kQuitWidth therefore
// moves the panes as well.
constexpr int kFirstRowTop = 8;
constexpr int kSecondRowTop = 40;
constexpr int kPaneTop = 111;
constexpr int kButtonHeight = 25;
constexpr int kLeftButtonsLeft = 15;
constexpr int kLeftButtonWidth = 97;
constexpr int kEncryptGap = 9;
constexpr int kEncryptWidth = 67;
constexpr int kQuitWidth = 51;
constexpr int kRightButtonWidth = 91;
constexpr int kRightButtonsInset = 25;
constexpr int kDecryptWidth = 64;
constexpr int kDecryptGap = 8;
constexpr int kPaneGap = 49;
constexpr int kPlainLeft = 8;
constexpr int kEncryRightInset = 9;
constexpr int kPaneBottomInset = 9;

// Takes a right edge instead of a width; where the edges cross, the width becomes 0 and left stays
// as given.
Rect spanning(int left, int right, int top, int height) {
    return {left, top, std::max(0, right - left), std::max(0, height)};
}

} // namespace

WindowLayout layoutFor(int clientWidth, int clientHeight) {
    WindowLayout layout;
    layout.buLoadPlain = {kLeftButtonsLeft, kFirstRowTop, kLeftButtonWidth, kButtonHeight};
    layout.buSavePlain = {kLeftButtonsLeft, kSecondRowTop, kLeftButtonWidth, kButtonHeight};
    layout.buEncrypt = {kLeftButtonsLeft + kLeftButtonWidth + kEncryptGap, kFirstRowTop,
                        kEncryptWidth, kButtonHeight};

    const int quitLeft = clientWidth / 2 - kQuitWidth / 2;
    layout.buQuit = {quitLeft, kSecondRowTop, kQuitWidth, kButtonHeight};

    const int rightButtonsLeft = clientWidth - kRightButtonsInset - kRightButtonWidth;
    layout.buLoadEncry = {rightButtonsLeft, kFirstRowTop, kRightButtonWidth, kButtonHeight};
    layout.buSaveEncry = {rightButtonsLeft, kSecondRowTop, kRightButtonWidth, kButtonHeight};
    layout.buDecrypt = {rightButtonsLeft - kDecryptGap - kDecryptWidth, kFirstRowTop, kDecryptWidth,
                        kButtonHeight};

    const int paneHeight = clientHeight - kPaneTop - kPaneBottomInset;
    // At the design size of 480 by 343, quitLeft is 240 - 25 = 215 and encryLeft 264, so both
    // panes are 207 wide and 223 high.
    const int encryLeft = quitLeft + kPaneGap;
    layout.meEncry = spanning(encryLeft, clientWidth - kEncryRightInset, kPaneTop, paneHeight);
    layout.mePlain = spanning(kPlainLeft, encryLeft - kPaneGap, kPaneTop, paneHeight);
    return layout;
}

} // namespace parvelin
