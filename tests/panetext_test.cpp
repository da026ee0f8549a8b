// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "oracles.h"
#include "panetext.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using parvelin::Cipher;
using parvelin::convertPane;
using parvelin::paneTextFromFile;

using namespace std::string_literals;

// Tables of raw bytes and expected results pin down how pane text is split into lines, converted
// with the cipher and made from a file's text. Conversions are also compared with
// convertLineByLine, a second route to the same answer. The later tests feed results back in, to
// undo the cipher and to show that loading a pane's text again changes nothing.
TEST(PaneLines, OnlyCrLfSeparatesLines) {
    struct Row {
        std::string text;
        std::vector<std::string> lines;
    };
    // A CR LF closes a line rather than opening one, so "a\r\n" gives one line and "\r\n\r\n"
    // gives two empty ones. The s suffix keeps the bytes from a NUL onwards, which a plain literal
    // would lose.
    const Row table[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"\r\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\r\n\r\nb\r\n\r\n", {"a", "", "b", ""}},
        {"a\nb\r\nc\0d\re"s, {"a\nb", "c\0d\re"s}},
        {"\r\r\n\n", {"\r", "\n"}},
        {"x\r", {"x\r"}},
        {"\0"s, {"\0"s}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.text));
        const std::vector<std::string_view> lines = paneLines(row.text);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), row.lines);
    }
}

TEST(ConvertPane, GivesWhatConvertingLineByLineGives) {
    struct Row {
        std::string source;
        std::string encrypted;
    };
    // Encrypting adds one to a byte, with ~ wrapping to a space and 255 to NUL, so "~ ~" gives " !
    // ". A last line without a break still gets its CR LF. Literals are split where a following c
    // or d would be read as part of the hex escape.
    const Row table[] = {
        {"", ""},
        {"mePlain", "nfQmbjo\r\n"},
        {"abc\r\n", "bcd\r\n"},
        {"a\r\n\r\nb", "b\r\n\r\nc\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {"tab\there", "ubc\nifsf\r\n"}, // a tab becomes a lone LF
        {"\f\t", "\r\n\r\n"},           // FF TAB gives CR LF
        {"a\rb\nc", "b\x0E"
                    "c\x0B"
                    "d\r\n"}, // lone CR and LF are converted
        {"\r\r\n", "\x0E\r\n"},
        {"\xFF"
         "x"s,
         "\0y\r\n"s},           // 255 gives NUL
        {"\xC3\xBF", "??\r\n"}, // the pair 196 192 is malformed
        {"\xC3\xA9t\xC3\xA9", "\xC4\xAAu\xC4\xAA\r\n"},
        {"~ ~", " ! \r\n"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.source));
        EXPECT_EQ(convertPane(row.source, Cipher::Encrypt), row.encrypted);
        EXPECT_EQ(convertPane(row.source, Cipher::Encrypt),
                  convertLineByLine(row.source, Cipher::Encrypt));
        EXPECT_EQ(convertPane(row.source, Cipher::Decrypt),
                  convertLineByLine(row.source, Cipher::Decrypt));
    }
    EXPECT_EQ(convertPane("meEncry", Cipher::Decrypt), "ldDmbqx\r\n");
    // C4 C0 is malformed as it stands but shifts down to C3 BF, which is well formed, so bytes
    // must be judged after the shift.
    EXPECT_EQ(convertPane("\xC4\xC0\r\n", Cipher::Decrypt), "\xC3\xBF\r\n");
}

TEST(ConvertPane, PrintableTextSurvivesTheRoundTrip) {
    std::string printable;
    for (char c = ' '; c <= '~'; ++c) {
        printable += c;
    }
    const std::string source = printable + "\r\n\r\n" + printable;
    const std::string encrypted = convertPane(source, Cipher::Encrypt);
    // The source ends without a break; encrypting adds one and decrypting keeps it, hence the
    // extra CR LF.
    EXPECT_EQ(convertPane(encrypted, Cipher::Decrypt), source + "\r\n");
    EXPECT_EQ(convertPane(convertPane(encrypted, Cipher::Decrypt), Cipher::Encrypt), encrypted);
}

TEST(PaneTextFromFile, EveryLoneBreakBecomesCrLf) {
    struct Row {
        std::string file;
        std::string pane;
    };
    // CR LF counts as one break but LF CR as two, and no break is added at the end. E2 82 cut
    // short by A becomes a single ?, while C4 C0 becomes two.
    const Row table[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\rb\r", "a\r\nb\r\n"},
        {"a\r\rb", "a\r\n\r\nb"},
        {"a\n\rb", "a\r\n\r\nb"},
        {"a\r\n\nb\r", "a\r\n\r\nb\r\n"},
        {"\n", "\r\n"},
        {"\xEF\xBB\xBF"
         "first\nsecond",
         "\xEF\xBB\xBF"
         "first\r\nsecond"},
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"nul\0inside"s, "nul\0inside"s},
        {"\xE2\x82\x41\n\xC4\xC0", "?A\r\n??"},
        {"\xE2\x82\n", "?\r\n"},
        {std::string(1000, 'z') + "\n" + std::string(13, 'y'),
         std::string(1000, 'z') + "\r\n" + std::string(13, 'y')},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.file));
        EXPECT_EQ(paneTextFromFile(row.file), row.pane);
        EXPECT_EQ(paneTextFromFile(row.pane), row.pane) << "a pane's own text reads back as is";
    }
}

} // namespace
