// SPDX-License-Identifier: GPL-3.0-or-later
#include "utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using parvelin::cleanedUtf8;
using parvelin::isValidUtf8;

TEST(Utf8, ValidTextIsUnchanged) {
    const std::string valid[] = {
        "",
        "plain ASCII, with a tab\t and a NUL \0 inside",
        "\xEF\xBB\xBF"
        "byte-order mark",
        "\xC3\xA9t\xC3\xA9",                 // two-byte
        "\xE2\x82\xAC 100",                  // three-byte
        "\xED\x9F\xBF",                      // last before the surrogates
        "\xEE\x80\x80",                      // first after them
        "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", // first and last four-byte
        "\xEF\xBF\xBD is a real replacement character",
        std::string(100, 'x').append("\xC3\xA9").append(40, 'y'),
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(isValidUtf8(text));
        EXPECT_EQ(cleanedUtf8(text), text);
    }
}

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneQuestionMark) {
    struct Row {
        std::string input;
        std::string cleaned;
    };
    const Row table[] = {
        {"\xE2\x82\x41", "?A"}, // truncated three-byte
        {"\xC4\xC0", "??"},     // lead then invalid byte
        {"\x80", "?"},          // lone continuation
        {"\xBF\xBF", "??"},     // each stray continuation on its own
        {"\xC0\xAF", "??"},     // overlong lead
        {"\xC1\xBF", "??"},
        {"\xE0\x80\x80", "???"},      // overlong three-byte: E0 takes A0..BF only
        {"\xED\xA0\x80", "???"},      // surrogate: ED takes 80..9F only
        {"\xF0\x8F\xBF\xBF", "????"}, // overlong four-byte
        {"\xF4\x90\x80\x80", "????"}, // above U+10FFFF
        {"\xF5\x80", "??"},           // never a lead
        {"\xFF\xFE", "??"},
        {"\xF0\x90\x80", "?"}, // truncated four-byte at the end
        {"\xF0\x90\x80"
         "A",
         "?A"},
        {"\xF1\x80\x41\x80", "?A?"},
        {"a\xC3", "a?"},           // cut at the end
        {"\xE2\x82\r\n", "?\r\n"}, // a line break ends the sequence
        {"\xC3\xBF\xC3", "\xC3\xBF?"},
        {"\xC4\xC0\xC3\xA9", "??\xC3\xA9"},
        {std::string(37, 'a').append("\x80").append(21, 'b'),
         std::string(37, 'a').append("?").append(21, 'b')},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.input));
        EXPECT_FALSE(isValidUtf8(row.input));
        const std::string cleaned = cleanedUtf8(row.input);
        EXPECT_EQ(cleaned, row.cleaned);
        EXPECT_TRUE(isValidUtf8(cleaned));
        EXPECT_EQ(cleanedUtf8(cleaned), cleaned);
    }
}

TEST(Utf8, TextAfterAReplacementMovesIntact) {
    // After the first replacement every later byte shifts left; long runs of both kinds test
    // the wide copy and the byte-wise tail.
    std::string input;
    std::string expected;
    for (std::size_t i = 0; i < 50; ++i) {
        const std::string run(i, 'k');
        input.append("\xE2\x82").append(run).append("\xE2\x82\xAC");
        expected.append("?").append(run).append("\xE2\x82\xAC");
    }
    EXPECT_EQ(cleanedUtf8(input), expected);
}

} // namespace
