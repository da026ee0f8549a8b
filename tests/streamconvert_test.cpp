// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "oracles.h"
#include "panetext.h"
#include "streamconvert.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using parvelin::Cipher;
using parvelin::StreamConverter;

using namespace std::string_literals;

std::string streamed(const std::vector<std::string_view>& pieces, Cipher cipher) {
    std::string out;
    StreamConverter converter(cipher, [&out](std::string_view converted) { out += converted; });
    for (const std::string_view piece : pieces) {
        converter.convert(piece);
    }
    converter.finish();
    return out;
}

TEST(StreamConverter, GivesWhatTheWindowSavesForEveryCut) {
    // Breaks of every kind, byte-order marks, and UTF-8 sequences, valid and not, before and
    // after conversion, that a cut can split.
    const std::string files[] = {
        "",
        "mePlain",
        "abc\r\n",
        "a\nb\rc\r\nd",
        "\r\r\n\n\r\n\r",
        "\n",
        "\r",
        "\xEF\xBB\xBF"
        "first\nsecond\r\n",
        "\xC3\xA9t\xC3\xA9\r\n\xC3\xBF",                // é survives, ÿ becomes ??
        "\xE2\x82\xAC\n\xE2\x82\x41\r\xC4\xC0\xF0\x9F", // euro, cut-short and bad sequences
        "\xDF\xA0\x7F",                                 // encrypts to a valid three-byte one
        "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
        "\f\t\r\n\x0E\x0B", // convert to CR LF, yet are no break
        "nul\0\xFF\x01 ~"s,
        "\x7F\x80\xBF\xC0\xC1\xF5\xFF",
        "tail\xE2\x82",
        // A block's second half, after the LF near its middle, goes through the fast path on
        // its own while the first half ends in a sequence cut short by the CR LF.
        std::string(63, 'a') + "\xF0\r\n" + std::string(64, 'b'),
    };
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        for (const std::string& file : files) {
            const std::string expected = windowResult(file, cipher);
            const std::string_view bytes(file);
            for (std::size_t first = 0; first <= file.size(); ++first) {
                for (std::size_t second = first; second <= file.size(); ++second) {
                    SCOPED_TRACE(::testing::PrintToString(file) + " cut at " +
                                 std::to_string(first) + " and " + std::to_string(second));
                    ASSERT_EQ(streamed({bytes.substr(0, first), bytes.substr(first, second - first),
                                        bytes.substr(second)},
                                       cipher),
                              expected);
                }
            }
        }
    }
}

TEST(StreamConverter, KnownResults) {
    struct Row {
        std::string file;
        Cipher cipher;
        std::string saved;
    };
    const Row table[] = {
        {"", Cipher::Encrypt, ""},
        {"mePlain", Cipher::Encrypt, "nfQmbjo\r\n"},
        {"meEncry", Cipher::Decrypt, "ldDmbqx\r\n"},
        {"abc\nbcd\n", Cipher::Encrypt, "bcd\r\ncde\r\n"},
        {"a\r\rb", Cipher::Encrypt, "b\r\n\r\nc\r\n"},
        {"\xC3\xBF\r", Cipher::Encrypt, "??\r\n"},
        {"\xE2\x82\x41", Cipher::Encrypt, "@B\r\n"}, // "?A" after loading
        {"\t", Cipher::Encrypt, "\n\r\n"},
        {"\xFF", Cipher::Encrypt, "@\r\n"}, // "?" after loading, then "@"
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.file));
        EXPECT_EQ(streamed({row.file}, row.cipher), row.saved);
        EXPECT_EQ(windowResult(row.file, row.cipher), row.saved);
    }
}

// Mostly plain ASCII lines, as most files are, with a few bytes that send the converter off its
// fast path and back.
std::string mostlyAscii(std::mt19937& random, std::size_t size) {
    const std::string_view breaks[] = {"\n", "\r\n", "\r", "\r\r\n"};
    const std::string_view rare[] = {"\xC3\xA9", "\xE2\x82",         "\x7F",
                                     "\xFF",     "\xF0\x9F\x98\x80", "\0"};
    std::string text;
    while (text.size() < size) {
        const std::size_t length = random() % 150;
        for (std::size_t i = 0; i < length; ++i) {
            if (random() % 400 == 0) {
                text += rare[random() % std::size(rare)];
            } else {
                text += static_cast<char>(' ' + random() % 95);
            }
        }
        text += breaks[random() % 8 < 5 ? 0 : random() % std::size(breaks)];
    }
    text.resize(size);
    return text;
}

std::string anyBytes(std::mt19937& random, std::size_t size) {
    const std::string alphabet = "ab ~\x7F\r\n\t\xC3\xA9\xBF\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"s;
    std::string text(size, '\0');
    for (char& byte : text) {
        byte = alphabet[random() % alphabet.size()];
    }
    return text;
}

// Long texts go through the converter's internal blocks; random pieces put every kind of
// boundary on every kind of byte.
TEST(StreamConverter, LongTextsInRandomPieces) {
    std::mt19937 random(13);
    for (int round = 0; round < 40; ++round) {
        const std::size_t size = 300'000 + random() % 1000;
        const std::string file =
            round % 2 == 0 ? anyBytes(random, size) : mostlyAscii(random, size);
        std::vector<std::string_view> pieces;
        for (std::string_view rest(file); !rest.empty();) {
            const std::size_t length = std::min<std::size_t>(
                rest.size(), round % 4 == 1 ? random() % 300 : random() % 200'000);
            pieces.push_back(rest.substr(0, length));
            rest.remove_prefix(length);
        }
        for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
            ASSERT_EQ(streamed(pieces, cipher), windowResult(file, cipher)) << "round " << round;
        }
    }
}

// Output made where the caller holds it: what the sink was given stays there, untouched, until
// the region is rewound, so the pieces put together at each rewind are the converter's output;
// and a region of the room that roomFor asks for is never written past.
TEST(StreamConverter, OutputHeldWhereItWasMade) {
    std::mt19937 random(17);
    constexpr std::size_t kRoom = 600'000;
    constexpr char kUntouched = '\x5A';
    const struct {
        const char* name;
        std::string text;
        bool heldFromTheStart;
    } cases[] = {
        {"mostly ASCII", mostlyAscii(random, 900'000), true},
        {"any bytes", anyBytes(random, 900'000), true},
        {"line feeds only, twice their size out", std::string(700'000, '\n'), true},
        {"lone CRs", std::string(300'000, '\r') + "a", true},
        {"held after a piece of its own", mostlyAscii(random, 500'000), false},
    };
    for (const auto& c : cases) {
        for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << static_cast<int>(cipher));
            std::string out;
            std::vector<std::string_view> given;
            auto gather = [&] {
                for (const std::string_view piece : given) {
                    out += piece;
                }
                given.clear();
            };
            bool holding = false;
            // Until the region is given, what the sink sees lasts only as long as the call.
            StreamConverter converter(cipher, [&](std::string_view converted) {
                if (holding) {
                    given.push_back(converted);
                } else {
                    out += converted;
                }
            });
            std::vector<char> region(kRoom + 4096, kUntouched);
            std::string_view rest(c.text);
            if (!c.heldFromTheStart) {
                // Ends inside a sequence or after a CR, which the region must take over.
                converter.convert(rest.substr(0, 1001));
                rest.remove_prefix(1001);
            }
            converter.holdIn(region.data());
            holding = true;
            for (bool fill = false; !rest.empty(); fill = !fill) {
                std::size_t length = std::min<std::size_t>(rest.size(), 1 + random() % 250'000);
                if (converter.held() + StreamConverter::roomFor(length) > kRoom) {
                    gather();
                    converter.rewind();
                }
                // Every other piece as long as the room left allows, which fills it to the end.
                while (fill && length < rest.size() &&
                       converter.held() + StreamConverter::roomFor(length + 1) <= kRoom) {
                    length = std::min(
                        rest.size(),
                        length + std::max<std::size_t>(1, (kRoom - converter.held() -
                                                           StreamConverter::roomFor(length)) /
                                                              3));
                }
                ASSERT_LE(converter.held() + StreamConverter::roomFor(length), kRoom);
                converter.convert(rest.substr(0, length));
                rest.remove_prefix(length);
            }
            converter.finish();
            gather();
            EXPECT_TRUE(out == windowResult(c.text, cipher));
            EXPECT_TRUE(std::all_of(region.begin() + kRoom, region.end(),
                                    [](char byte) { return byte == kUntouched; }));
        }
    }
}

TEST(StreamConverter, FinishStartsAnew) {
    std::string out;
    StreamConverter converter(Cipher::Encrypt,
                              [&out](std::string_view converted) { out += converted; });
    converter.convert("a\r\xC3");
    converter.finish();
    EXPECT_EQ(out, "b\r\n@\r\n");
    out.clear();
    // Neither the CR nor the cut-short sequence (loaded as "?") reaches the next text.
    converter.convert("\n\xA9");
    converter.finish();
    EXPECT_EQ(out, "\r\n@\r\n");
    out.clear();
    converter.finish();
    EXPECT_EQ(out, "");
}

} // namespace
