// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The two ways a text reaches a file, as the two-writer tables run them: whole, as the window
// saves, or in pieces, as the converter gives its output.

#include "safefile.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin::test {

enum class Writer { Save, Saver };

// A text no other writer's could be mistaken for: its own letter, its own length.
inline std::string textOf(const char letter, const std::size_t size) {
    std::string text(size, letter);
    for (std::size_t at = 99; at < size; at += 100) {
        text[at] = '\n';
    }
    return text;
}

// What the save gave.
inline FileResult saveBy(const Writer writer, const std::string& name, const std::string& text) {
    if (writer == Writer::Save) {
        return saveFile(name, text);
    }
    FileSaver saver(name);
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        if (FileResult added = saver.append(std::string_view(text).substr(at, kPiece));
            !added.ok()) {
            return added;
        }
    }
    return saver.commit();
}

inline bool saveAs(const Writer writer, const std::string& name, const std::string& text) {
    return saveBy(writer, name, text).ok();
}

} // namespace parvelin::test
