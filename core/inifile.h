// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

// The settings file, held line by line so that a rewrite keeps what a user put into it.
// Bytes in, bytes out: opening and saving the file is the caller's business.
//
// Details the INI conventions leave open, settled the way a user editing the file would expect:
// - A header is a line that begins with "[" and holds a "]"; the name is what stands between
//   them, trimmed, so "[ WindowProperties ] ; note" names WindowProperties. Existing headers are
//   written back as they stood (the user's spelling stays); a new section is written as "[name]".
// - Only the first section of a name is read and written; a later one of the same name, and a
//   later duplicate key, are kept as they stand but otherwise ignored.
// - A line the program writes is written as "key=value": the key keeps its spelling, the blanks
//   around the key and the value go. Every other line stays as the user wrote it, trimmed.
// - Quotes are removed only as one matching pair around the whole value; blanks inside them are
//   kept, so "' 12'" is not a number.
// - A new key goes at the very end of its section, after whatever the user put there.
// - Lines before the first section, comments or not, are kept; a blank line between them and
//   the first section stays there, any other blank line goes: blank lines stand only between
//   sections. Nothing reads them.
// Section and key names passed in are plain names: no line breaks, no "]" in a section name and
// no "=" in a key.
class IniFile {
public:
    IniFile() = default; // an empty file

    static IniFile parse(std::string_view bytes);

    // The value with one pair of enclosing quotes removed; nothing when the key is missing.
    [[nodiscard]] std::optional<std::string> readString(std::string_view section,
                                                        std::string_view key) const;
    [[nodiscard]] std::int32_t readInteger(std::string_view section, std::string_view key,
                                           std::int32_t defaultValue) const;
    void writeInteger(std::string_view section, std::string_view key, std::int32_t value);

    // The whole file as it is written after a change: CR LF line ends, the byte-order mark if the
    // file had one.
    [[nodiscard]] std::string serialize() const;

private:
    // A line as it is written back, trimmed; a key line also knows where its key and value are.
    struct Line {
        static constexpr std::size_t kNoValue = std::string::npos;

        std::string text;
        std::size_t keyLength = 0;
        std::size_t valueStart = kNoValue;

        [[nodiscard]] bool isKey() const { return valueStart != kNoValue; }
        [[nodiscard]] std::string_view key() const {
            return std::string_view(text).substr(0, keyLength);
        }
        [[nodiscard]] std::string_view value() const {
            return std::string_view(text).substr(valueStart);
        }
    };
    struct Section {
        std::string header;
        std::string name;
        std::vector<Line> lines;
    };

    void addLine(std::string_view line);

    bool hasByteOrderMark_ = false;
    std::vector<std::string> leadingLines_;
    bool blankAfterLeadingLines_ = false;
    std::vector<Section> sections_;
};

} // namespace parvelin
