// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <string_view>

class QWidget;

namespace parvelin {

// What the report says when memory runs out.
inline constexpr std::string_view kNotEnoughMemory = "Not enough memory for this text.";

// A modal box titled with the program's name, with one OK button.
void showMessage(QWidget* parent, const QString& text);

// The report for a failure that no handler dealt with: OK goes back to the program, Cancel
// ends it at once.
void showErrorReport(QWidget* parent, std::string_view message);

} // namespace parvelin
