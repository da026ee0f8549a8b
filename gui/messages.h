// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <new>
#include <QString>
#include <string>
#include <string_view>

class QWidget;

namespace parvelin {

// What the report says when memory runs out.
inline constexpr std::string_view kNotEnoughMemory = "Not enough memory for this text.";

// A text that will not fit, found before any work on it started: nothing failed, so the user
// gets a message rather than the report.
class NotEnoughMemory : public std::bad_alloc {
public:
    [[nodiscard]] const char* what() const noexcept override { return kNotEnoughMemory.data(); }
};

// What a load or a save says when it finds the copy of the old text that an interrupted save of
// the same file kept; %1 is the copy's name.
inline constexpr std::string_view kEarlierTextKept =
    "A save of this file did not finish; its earlier text is kept in \"%1\".";
QString earlierTextKept(const std::string& copy);

// A modal box titled with the program's name, with one OK button.
void showMessage(QWidget* parent, const QString& text);

// Shows the report for the exception being handled; called from inside a catch block, where
// every net of the program catches all.
void reportCurrentException(QWidget* parent);

// The report for a failure that no handler dealt with: OK goes back to the program, Cancel
// ends it at once.
void showErrorReport(QWidget* parent, std::string_view message);

} // namespace parvelin
