// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"
#include "property.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using parvelin::IniFile;
using parvelin::fuzz::require;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kWindowSection = "WindowProperties";
constexpr std::array<std::string_view, 4> kWindowKeys{"Height", "Width", "Top", "Left"};
// Enough names to reach into most inputs while each run stays fast.
constexpr std::size_t kMaxNames = 8;

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines a user sees in an editor: the byte-order mark is not part of the first one, and a
// lone CR, a lone LF and CR LF all end a line.
std::vector<std::string_view> trimmedLines(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = bytes.find_first_of("\r\n");
        lines.push_back(trimmed(bytes.substr(0, end)));
        if (end == std::string_view::npos) {
            return lines;
        }
        bytes.remove_prefix(end + 1);
    }
}

// How often each line that a rewrite must keep occurs: every line that is not blank.
std::map<std::string_view, std::size_t> keptCounts(const std::vector<std::string_view>& lines) {
    std::map<std::string_view, std::size_t> counts;
    for (const std::string_view line : lines) {
        if (!line.empty()) {
            ++counts[line];
        }
    }
    return counts;
}

void addName(std::vector<std::string_view>& names, const std::string_view name) {
    if (names.size() < kMaxNames && std::ranges::find(names, name) == names.end()) {
        names.push_back(name);
    }
}

// Section and key names as the input spells them, as the program could ask for them. They hold
// no line break, a section name no "]" and a key no "=", as IniFile expects of its callers.
struct Names {
    std::vector<std::string_view> sections{kWindowSection};
    std::vector<std::string_view> keys{kWindowKeys.begin(), kWindowKeys.end()};
};

Names namesIn(const std::vector<std::string_view>& lines) {
    Names names;
    for (const std::string_view line : lines) {
        if (line.starts_with(';')) {
            continue;
        }
        if (line.starts_with('[')) {
            if (const std::size_t close = line.find(']'); close != std::string_view::npos) {
                addName(names.sections, trimmed(line.substr(1, close - 1)));
                continue;
            }
        }
        if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
            addName(names.keys, trimmed(line.substr(0, equals)));
        }
    }
    return names;
}

// A value and its absence are told apart by reading with two defaults.
std::pair<std::int32_t, std::int32_t> readBoth(const IniFile& file, const std::string_view section,
                                               const std::string_view key) {
    return {file.readInteger(section, key, 0), file.readInteger(section, key, 1)};
}

char foldCase(const char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(const std::string_view a, const std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return foldCase(x) == foldCase(y); });
}

// Names the program itself would use: they survive being written out and read back.
bool isPlainName(const std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](const char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

void checkRoundTrip(const IniFile& file, const Names& names) {
    const std::string written = file.serialize();
    const IniFile reread = IniFile::parse(written);
    for (const std::string_view section : names.sections) {
        for (const std::string_view key : names.keys) {
            require(readBoth(reread, section, key) == readBoth(file, section, key),
                    "a value reads the same after writing and reading the file");
        }
    }
    require(reread.serialize() == written, "a written file is written again unchanged");
}

// A rewrite without a write keeps every line as the user wrote it, trimmed only.
void checkKeptLines(const std::vector<std::string_view>& inputLines, const std::string& written) {
    const std::vector<std::string_view> outputLines = trimmedLines(written);
    const auto kept = keptCounts(outputLines);
    for (const auto& [line, count] : keptCounts(inputLines)) {
        const auto found = kept.find(line);
        require(found != kept.end() && found->second >= count, "every line is kept as it stood");
    }
}

void checkWrite(const IniFile& original, const Names& names, const std::string_view section,
                const std::string_view key, const std::int32_t value) {
    IniFile file = original;
    file.writeInteger(section, key, value);
    require(file.readInteger(section, key, value ^ 1) == value, "a written value reads back");
    for (const std::string_view otherSection : names.sections) {
        for (const std::string_view otherKey : names.keys) {
            if (!sameName(otherSection, section) || !sameName(otherKey, key)) {
                require(readBoth(file, otherSection, otherKey) ==
                            readBoth(original, otherSection, otherKey),
                        "a write changes no other value");
            }
        }
    }
    if (isPlainName(section) && isPlainName(key)) {
        const IniFile reread = IniFile::parse(file.serialize());
        require(reread.readInteger(section, key, value ^ 1) == value,
                "a written value survives saving and loading");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = trimmedLines(input);
    const Names names = namesIn(lines);

    const IniFile file = IniFile::parse(input);
    checkRoundTrip(file, names);
    checkKeptLines(lines, file.serialize());

    // The value and the names to write come from the input too, so that the fuzzer steers them.
    std::uint32_t bits = 0;
    for (const char byte : input.substr(size - std::min<std::size_t>(size, 4))) {
        bits = bits << 8 | static_cast<unsigned char>(byte);
    }
    const auto value = static_cast<std::int32_t>(bits);
    checkWrite(file, names, kWindowSection, kWindowKeys[size % kWindowKeys.size()], value);
    checkWrite(file, names, names.sections[size % names.sections.size()],
               names.keys[(size / 7) % names.keys.size()], value);
    return 0;
}
