// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "layout.h"

#include <QString>
#include <string>
#include <string_view>

namespace parvelin {

// The full name under which the window's settings file, fileName, is kept: beside the
// executable when it can be written there, else in the per-user configuration folder when it
// can be written there, else beside the executable again (and the write will report why).
QString settingsFileName(const QString& fileName);

struct SettingsBytes {
    std::string bytes;
    bool whole = true; // false when reading stopped part way
};

// A missing settings file reads as an empty one. Throws with the message for the report when
// the file cannot be opened.
SettingsBytes readSettingsFile(const QString& name);

// Puts the settings file in place whole, making its directory first if it is missing. Throws
// with the message for the report when that fails, leaving any old file as it was.
void writeSettingsFile(const QString& name, std::string_view bytes);

// The window's place and client size as the settings file fileName stores them, each value
// that is missing or no number at its default. Where closes go to a per-user file that does not
// exist yet, a readable file beside the program is read instead. Throws with the message for the
// report when the file cannot be opened.
Rect loadWindowGeometry(const QString& fileName);

// Stores the window's place and client size in the settings file fileName, keeping every other
// line of it. Throws with the message for the report when the file cannot be read whole or
// written, leaving it as it was.
void storeWindowGeometry(const QString& fileName, const Rect& geometry);

} // namespace parvelin
