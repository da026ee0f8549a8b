// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using parvelin::shiftByte;
using parvelin::shiftLine;
using enum parvelin::Cipher;

// Takes the length from the list, so zero bytes stay in the string, where a plain C string would
// end at the first one.
std::string bytes(std::initializer_list<unsigned char> values) {
    return {values.begin(), values.end()};
}

TEST(Cipher, ByteTable) {
    struct Row {
        int input;
        int encrypted;
        int decrypted;
    };
    // The rows sit at the edges: encrypting wraps 126 to 32 and 255 to 0, decrypting wraps 32 to
    // 126 and 0 to 255, and the neighbours show that the wraps reach no further.
    const Row table[] = {
        {0, 1, 255},     {1, 2, 0},       {9, 10, 8},      {12, 13, 11},
        {30, 31, 29},    {31, 32, 30},    {32, 33, 126},   {33, 34, 32},
        {65, 66, 64},    {125, 126, 124}, {126, 32, 125},  {127, 128, 126},
        {128, 129, 127}, {191, 192, 190}, {254, 255, 253}, {255, 0, 254},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(shiftByte(Encrypt, static_cast<unsigned char>(row.input)), row.encrypted);
        EXPECT_EQ(shiftByte(Decrypt, static_cast<unsigned char>(row.input)), row.decrypted);
    }
}

TEST(Cipher, EveryByteMovesByOneExceptAtTheWrap) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        EXPECT_EQ(shiftByte(Encrypt, byte), b == 126 ? 32 : (b + 1) % 256) << b;
        // Adding 255 modulo 256 steps back by one without going negative: 0 gives 255, and 65
        // gives 320 % 256 = 64.
        EXPECT_EQ(shiftByte(Decrypt, byte), b == 32 ? 126 : (b + 255) % 256) << b;
    }
}

TEST(Cipher, Lines) {
    struct Row {
        std::string plain;
        std::string encrypted;
    };
    const Row table[] = {
        {"", ""},
        {"abc", "bcd"},
        {"mePlain", "nfQmbjo"},
        {"ldDmbqx", "meEncry"},
        {"~", " "},
        {"Hello, World! ~ 0123456789", "Ifmmp-!Xpsme\"! !123456789:"},
        {bytes({31, 9, 255, 127, 0}), bytes({32, 10, 0, 128, 1})},
        {"\xC3\xA9", "\xC4\xAA"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.plain);
        // The table is checked in one direction only, because not every row comes back: the 31 in
        // the byte row becomes 32, which decrypts to 126. The \xC3\xA9 row shows that bytes are
        // shifted, not characters.
        EXPECT_EQ(shiftLine(Encrypt, row.plain), row.encrypted);
    }
    EXPECT_EQ(shiftLine(Decrypt, "bcd"), "abc");
    EXPECT_EQ(shiftLine(Decrypt, " "), "~");
    EXPECT_EQ(shiftLine(Decrypt, "meEncry"), "ldDmbqx");
    // Both 127 and 32 give 126 here, so decrypting loses the difference between them.
    EXPECT_EQ(shiftLine(Decrypt, bytes({0, 1, 127, 32, 128})), bytes({255, 0, 126, 126, 127}));
}

TEST(Cipher, RoundTripsExceptThroughTheUnprintableNeighbours) {
    // Position b holds byte b, so substr(b, 1) of either result is what byte b became.
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    const std::string encrypted = shiftLine(Encrypt, all);
    const std::string decrypted = shiftLine(Decrypt, all);
    ASSERT_EQ(encrypted.size(), all.size());
    ASSERT_EQ(decrypted.size(), all.size());
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // 31 encrypts to a space, which decrypts to "~"; 127 decrypts to "~", which encrypts
        // to a space.
        EXPECT_EQ(static_cast<unsigned char>(shiftLine(Decrypt, encrypted.substr(b, 1))[0]),
                  b == 31 ? 126 : b);
        EXPECT_EQ(static_cast<unsigned char>(shiftLine(Encrypt, decrypted.substr(b, 1))[0]),
                  b == 127 ? 32 : b);
    }
    // Only 126 could step up to 127, and it wraps to 32 instead; likewise only 32 could step down
    // to 31, and it wraps to 126.
    EXPECT_EQ(encrypted.find('\x7F'), std::string::npos);
    EXPECT_EQ(decrypted.find('\x1F'), std::string::npos);
}

TEST(Cipher, LongLinesTakeTheVectorPathAndTheTail) {
    // Lengths around typical vector widths, so that both the wide loop and its remainder run.
    for (std::size_t length : {15U, 16U, 17U, 31U, 32U, 33U, 64U, 1000U, 4099U}) {
        std::string line;
        for (std::size_t i = 0; i < length; ++i) {
            // As 7 and 256 share no factor, any 256 positions in a row hold every byte value once.
            // The wrapping 126 first comes at i = 18, so the lengths from 31 up contain it.
            line += static_cast<char>(i * 7 % 256);
        }
        const std::string encrypted = shiftLine(Encrypt, line);
        // A wrong length ends the test here, before the loop indexes the result.
        ASSERT_EQ(encrypted.size(), length);
        for (std::size_t i = 0; i < length; ++i) {
            // The single-byte function, checked for every value above, serves as the reference for
            // each position of the line.
            ASSERT_EQ(static_cast<unsigned char>(encrypted[i]),
                      shiftByte(Encrypt, static_cast<unsigned char>(line[i])))
                << "length " << length << " at " << i;
        }
    }
}

} // namespace
