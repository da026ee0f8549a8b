// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace parvelin {

namespace {

// Parses INI bytes into leading lines and sections of lines, answers lookups in them and builds
// the bytes again. parse cuts the input at its line ends and hands each trimmed line to addLine,
// which files it under the section opened last, so lines must arrive in file order. Reads and
// writes share findSection and namesEqual, which take the first match and ignore ASCII case. A key
// line stores offsets into its own text instead of views, so they stay valid when its Line is
// copied or moved.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";

// Blanks are spaces and tabs only. The result is a view into the caller's bytes, empty when there
// is nothing but blanks.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// ASCII only: the names the program uses are ASCII, and a locale must not change what matches.
char foldCase(const char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool namesEqual(const std::string_view a, const std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return foldCase(x) == foldCase(y); });
}

bool isComment(const std::string_view line) {
    return line.starts_with(';');
}

std::string_view unquote(const std::string_view value) {
    // The size check keeps a lone quote from counting as both ends of a pair, which would make the
    // length below wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// The whole text must be a decimal number that fits in 32 bits: "12px", "2147483648" and an empty
// text all give nothing.
std::optional<std::int32_t> parseInteger(std::string_view text) {
    // from_chars takes a minus but no plus; a plus must not let "+-1" through.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The first section of that name, for both const and mutable lookups.
template <typename Sections> auto* findSection(Sections& sections, const std::string_view name) {
    const auto found = std::ranges::find_if(
        sections, [name](const auto& section) { return namesEqual(section.name, name); });
    // This points into the vector itself, so it holds only until a section is added.
    return found == sections.end() ? nullptr : &*found;
}

} // namespace

IniFile IniFile::parse(std::string_view bytes) {
    IniFile file;
    if (bytes.starts_with(kByteOrderMark)) {
        file.hasByteOrderMark_ = true;
        bytes.remove_prefix(kByteOrderMark.size());
    }
    // A line ends at CR LF, LF or a lone CR.
    for (;;) {
        const auto end = bytes.find_first_of("\r\n");
        // Without a further line end, end is npos and substr takes all the rest. Empty input thus
        // passes one blank line, which addLine drops.
        file.addLine(trim(bytes.substr(0, end)));
        if (end == std::string_view::npos) {
            break;
        }
        // Taken as two ends, CR LF would yield a blank line after each line and so set
        // blankAfterLeadingLines_ wrongly.
        const bool pair = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
        bytes.remove_prefix(end + (pair ? 2 : 1));
        // The end of the last line starts no blank one.
        if (bytes.empty()) {
            break;
        }
    }
    return file;
}

void IniFile::addLine(const std::string_view line) {
    if (line.empty()) {
        // Kept only as the last thing before the first section.
        if (sections_.empty() && !leadingLines_.empty()) {
            blankAfterLeadingLines_ = true;
        }
        return;
    }

    // Comments are sorted out before the search for "=", or "; width=5" would become a key line.
    if (isComment(line)) {
        if (sections_.empty()) {
            leadingLines_.emplace_back(line);
            blankAfterLeadingLines_ = false;
        } else {
            sections_.back().lines.push_back({std::string(line)});
        }
        return;
    }
    // A line with "[" but no "]" falls through and is treated like any other, so inside a section
    // "[a=b" is a key line.
    if (line.starts_with('[')) {
        if (const auto close = line.find(']'); close != std::string_view::npos) {
            sections_.push_back(
                {std::string(line), std::string(trim(line.substr(1, close - 1))), {}});
            return;
        }
    }
    if (sections_.empty()) {
        // Nothing reads a line of no section, but it is the user's.
        leadingLines_.emplace_back(line);
        blankAfterLeadingLines_ = false;
        return;
    }
    auto& lines = sections_.back().lines;
    if (const auto equals = line.find('='); equals != std::string_view::npos) {
        // The line is trimmed already, so the key starts it and the value ends it.
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        // For "width = 480" the key length is 5 and the value starts at 11 - 3 = 8. An empty value
        // starts at the end of the line, which still differs from kNoValue, so "width=" counts as
        // a key.
        lines.push_back({std::string(line), key.size(), line.size() - value.size()});
    } else {
        lines.push_back({std::string(line)});
    }
}

std::optional<std::string> IniFile::readString(const std::string_view section,
                                               const std::string_view key) const {
    const auto* const found = findSection(sections_, section);
    if (found == nullptr) {
        return std::nullopt;
    }
    for (const Line& line : found->lines) {
        if (line.isKey() && namesEqual(line.key(), key)) {
            return std::string(unquote(line.value()));
        }
    }
    return std::nullopt;
}

// A missing section, a missing key and a value that is no integer all give the default. Quotes are
// gone before parsing, so a quoted "12" reads as 12.
std::int32_t IniFile::readInteger(const std::string_view section, const std::string_view key,
                                  const std::int32_t defaultValue) const {
    const auto text = readString(section, key);
    return text ? parseInteger(*text).value_or(defaultValue) : defaultValue;
}

void IniFile::writeInteger(const std::string_view section, const std::string_view key,
                           const std::int32_t value) {
    // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room.
    std::array<char, 16> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    const std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));

    auto* target = findSection(sections_, section);
    if (target == nullptr) {
        target = &sections_.emplace_back(
            Section{std::string("[").append(section).append("]"), std::string(section), {}});
    }
    auto& lines = target->lines;
    // Both offsets follow from the form written: "left=-5" has key length 4 and value start 5.
    const auto keyLine = [&text](const std::string_view spelling) {
        return Line{std::string(spelling).append("=").append(text), spelling.size(),
                    spelling.size() + 1};
    };
    for (Line& line : lines) {
        if (line.isKey() && namesEqual(line.key(), key)) {
            // line.key() is a view into the text about to be replaced. keyLine copies it into a
            // new Line before the assignment happens.
            line = keyLine(line.key());
            return;
        }
    }
    lines.push_back(keyLine(key));
}

std::string IniFile::serialize() const {
    std::string out;
    const auto append = [&out](const std::string_view line) {
        out += line;
        out += kLineEnd;
    };
    if (hasByteOrderMark_) {
        out += kByteOrderMark;
    } else if (!leadingLines_.empty() && leadingLines_.front().starts_with(kByteOrderMark)) {
        // A blank line first, or the next read would take the user's line for a mark.
        out += kLineEnd;
    }
    for (const std::string& line : leadingLines_) {
        append(line);
    }
    // A blank at the end of a file without sections also sets the flag, but there it has nothing
    // to separate.
    if (blankAfterLeadingLines_ && !sections_.empty()) {
        out += kLineEnd;
    }
    for (const Section& section : sections_) {
        // Compared by address, because several sections may have the same name.
        if (&section != &sections_.front()) {
            out += kLineEnd;
        }
        append(section.header);
        for (const Line& line : section.lines) {
            append(line.text);
        }
    }
    return out;
}

} // namespace parvelin
