// SPDX-License-Identifier: GPL-3.0-or-later
#include "errorreport.h"

namespace parvelin {

// Builds the text from the message, adding a full stop only where a non-empty message does not end
// in one.
std::string errorReportText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && !text.ends_with('.')) {
        text += '.';
    }
    text += "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
    return text;
}

} // namespace parvelin
