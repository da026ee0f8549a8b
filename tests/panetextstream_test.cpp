// SPDX-License-Identifier: GPL-3.0-or-later
// Pane texts handed on piece by piece give what the whole texts give.
#include "cipher.h"
#include "oracles.h"
#include "panetext.h"
#include "utf8.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using parvelin::Cipher;
using namespace std::string_literals;

// Texts whose line breaks and UTF-8 sequences a cut can split: well-formed sequences of two to
// four bytes, sequences cut short, stray continuation bytes, a lead byte that never starts
// one, CR, LF and CR LF side by side.
const std::string kTexts[] = {
    "",
    "abc",
    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
    "\xE2\x82\x41\xC4\xC0\xF0\x9F\x98",
    "\x80\xBF\xFF\xC0\xAF\xED\xA0\x80",
    "a\r\nb\rc\nd\r\r\n\n",
    "\xEF\xBB\xBFx\r\n\xE2\x82\r\n\xF4\x8F\xBF\xBF\xF4\x90\r",
    "\0\x01~ \x7F\t\f"s,
    "a\r\rb\n\n\r",
    "\r\n\r\n\n\r\r",
    "\xEF\xBB\xBF"
    "first\rsecond\r\n",
    // A long run goes through the breaks' memchr search.
    std::string(40, 'z') + "\r\n" + std::string(9, 'y') + "\r",
};

TEST(UnfinishedTail, CountsOnlyASequenceThatCouldStillBeWellFormed) {
    struct Row {
        std::string text;
        std::size_t tail;
    };
    const Row table[] = {
        {"", 0},
        {"a", 0},
        {"\xC3", 1},
        {"a\xE2\x82", 2},
        {"\xF0\x9F\x98", 3},
        {"\xF0\x9F\x98\x80", 0},
        {"\xC3\xA9", 0},
        {"\xE0\x80", 0}, // E0 takes A0..BF next: already malformed
        {"\xED\xA0", 0}, // a surrogate
        {"\xF4\x90", 0}, // beyond U+10FFFF
        {"\xC0", 0},     // never a lead byte
        {"\xFF", 0},
        {"\x80", 0},
        {"\xE2\x82\x41", 0},
    };
    for (const Row& row : table) {
        EXPECT_EQ(parvelin::unfinishedTail(row.text), row.tail)
            << ::testing::PrintToString(row.text);
    }
}

TEST(TextStreams, EveryCutGivesWhatTheWholeTextGives) {
    for (const std::string& text : kTexts) {
        const std::string cleaned = parvelin::cleanedUtf8(text);
        const std::string fromFile = parvelin::paneTextFromFile(text);
        for (std::size_t first = 0; first <= text.size(); ++first) {
            for (std::size_t second = first; second <= text.size(); ++second) {
                SCOPED_TRACE(::testing::PrintToString(text) + " cut at " + std::to_string(first) +
                             " and " + std::to_string(second));
                const std::string_view bytes(text);
                const std::string_view pieces[] = {bytes.substr(0, first),
                                                   bytes.substr(first, second - first),
                                                   bytes.substr(second)};
                std::string out;
                const auto collect = [&out](std::string_view piece) {
                    EXPECT_FALSE(piece.empty()) << "an empty piece is not handed on";
                    out.append(piece);
                };
                parvelin::Utf8CleanStream clean(collect);
                for (const std::string_view piece : pieces) {
                    clean.append(piece);
                }
                clean.finish();
                ASSERT_EQ(out, cleaned);

                out.clear();
                parvelin::PaneTextStream file(collect);
                for (const std::string_view piece : pieces) {
                    file.append(piece);
                }
                file.finish();
                ASSERT_EQ(out, fromFile);
            }
        }
    }
}

TEST(TextStreams, AStreamFinishedStartsAnew) {
    std::string out;
    parvelin::PaneTextStream file([&out](std::string_view piece) { out.append(piece); });
    file.append("a\r\xC3");
    file.finish();
    EXPECT_EQ(out, "a\r\n?");
    // Neither the CR nor the open sequence carries over into the next text.
    file.append("\n\xA9");
    file.finish();
    EXPECT_EQ(out, "a\r\n?\r\n?");
}

TEST(TextStreams, ConversionInPiecesOfEverySizeGivesTheLineByLineText) {
    const std::string sources[] = {
        "",
        "a",
        "abc\r\n",
        "\r\n\r\n",
        "x\r\ny\rz\n",
        "\xC3\xBF\r\n\xC4\xC0",
        "\x0C\x09\r\n\x0E\x0B",
        "\xFF\x01\r\n\xF0\x9F\x98\x80~ ",
        "\xE2\x82\xAC\r\r\n\n\xE2",
    };
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        for (const std::string& source : sources) {
            const std::string expected = convertLineByLine(source, cipher);
            EXPECT_EQ(parvelin::convertPane(source, cipher), expected)
                << ::testing::PrintToString(source);
            for (std::size_t size = 1; size <= source.size() + 1; ++size) {
                std::string out;
                parvelin::convertPane(
                    source, cipher, [&out](std::string_view piece) { out.append(piece); }, size);
                EXPECT_EQ(out, expected)
                    << ::testing::PrintToString(source) << " in pieces of " << size;
            }
        }
    }
}

} // namespace
