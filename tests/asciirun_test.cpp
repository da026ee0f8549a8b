// SPDX-License-Identifier: GPL-3.0-or-later
// The stream converter's fast path for plain ASCII, in both of its builds: SSE2 (compiled here,
// as for any x86-64 processor) and AVX2 (as the core has it, where the processor has AVX2).
#include "asciirun.h"
#include "cipher.h"
#include "panetext.h"

#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)

namespace parvelin {
#if defined(PARVELIN_AVX2)
std::size_t convertAsciiRunAvx2(Cipher cipher, const char* in, std::size_t size, char*& out);
#endif
} // namespace parvelin

namespace {

using parvelin::Cipher;
using Kernel = std::function<std::size_t(Cipher, const char*, std::size_t, char*&)>;

std::size_t sse2(Cipher cipher, const char* in, std::size_t size, char*& out) {
    return cipher == Cipher::Encrypt
               ? parvelin::convertAsciiRunWith<Cipher::Encrypt>(in, size, out)
               : parvelin::convertAsciiRunWith<Cipher::Decrypt>(in, size, out);
}

std::vector<std::pair<std::string, Kernel>> kernels() {
    std::vector<std::pair<std::string, Kernel>> all{{"SSE2", sse2}};
#if defined(PARVELIN_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        all.emplace_back("AVX2", parvelin::convertAsciiRunAvx2);
    }
#endif
    return all;
}

// Lines of every length around the vector widths, with every kind of break, so that breaks
// and CR LF pairs fall on every position of a vector and across vectors.
std::string asciiText(std::mt19937& random, std::size_t size) {
    const std::string_view breaks[] = {"\n", "\r\n", "\r", "\n\r", "\r\r\n"};
    std::string text;
    while (text.size() < size) {
        const std::size_t length = random() % 140;
        for (std::size_t i = 0; i < length; ++i) {
            // Mostly printable; now and then the bytes that convert out of ASCII or into a break.
            const unsigned pick = random() % 100;
            text += pick == 0   ? '\x7F'
                    : pick == 1 ? '\0'
                    : pick == 2 ? '\t'
                    : pick == 3 ? '\f'
                                : static_cast<char>(' ' + random() % 95);
        }
        text += breaks[random() % (random() % 4 == 0 ? 5 : 1)];
    }
    text.resize(size);
    return text;
}

TEST(AsciiRun, TakesPlainAsciiAsTheWindowConvertsIt) {
    std::mt19937 random(8);
    for (const auto& [name, kernel] : kernels()) {
        for (int round = 0; round < 400; ++round) {
            const std::string text = asciiText(random, 1 + random() % 2000);
            for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
                std::string out(2 * text.size() + 128, '\0');
                char* end = out.data();
                const std::size_t taken = kernel(cipher, text.data(), text.size(), end);
                out.resize(static_cast<std::size_t>(end - out.data()));
                SCOPED_TRACE(name + " " + ::testing::PrintToString(text));
                // All but the last vectors are taken, and never half a line break.
                ASSERT_GE(taken + 96, text.size());
                ASSERT_LE(taken, text.size());
                const std::string_view prefix = std::string_view(text).substr(0, taken);
                if (prefix.ends_with('\r')) {
                    ASSERT_NE(text[taken], '\n');
                }
                std::string expected =
                    parvelin::convertPane(parvelin::paneTextFromFile(prefix), cipher);
                if (!prefix.empty() && !prefix.ends_with('\r') && !prefix.ends_with('\n')) {
                    expected.resize(expected.size() - 2); // the window's final line break
                }
                ASSERT_EQ(out, expected);
            }
        }
    }
}

TEST(AsciiRun, StopsAtTheFirstByteOutsideAscii) {
    for (const auto& [name, kernel] : kernels()) {
        SCOPED_TRACE(name);
        std::string text(1000, 'a');
        text[500] = '\xC3';
        std::string out(2 * text.size() + 128, '\0');
        char* end = out.data();
        const std::size_t taken = kernel(Cipher::Encrypt, text.data(), text.size(), end);
        EXPECT_LE(taken, 500u);
        EXPECT_GE(taken + 64, 500u);
        EXPECT_EQ(std::string(out.data(), end), std::string(taken, 'b'));
    }
}

} // namespace

#endif
