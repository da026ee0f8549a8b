// SPDX-License-Identifier: GPL-3.0-or-later
// The stream converter's fast path for plain ASCII, in both of its builds: SSE2 (compiled here,
// as for any x86-64 processor) and AVX2 (as the core has it, where the processor has AVX2).
#include "asciirun.h"
#include "cipher.h"
#include "oracles.h"
#include "panetext.h"

#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)

namespace {

using parvelin::AsciiLane;
using parvelin::AsciiLanes;
using parvelin::Cipher;
using Kernel = std::function<void(Cipher, AsciiLanes&)>;

void sse2(Cipher cipher, AsciiLanes& lanes) {
    parvelin::convertAsciiRunsFor(cipher, lanes);
}

// What one lane gave for its input: what the window makes of the bytes it took, without the
// final line break that the window adds.
void expectWindowsConversion(const AsciiLane& lane, std::string_view text, const char* begin,
                             Cipher cipher) {
    // All but the last vectors are taken, and never half a line break.
    ASSERT_GE(lane.pos + 96, text.size());
    ASSERT_LE(lane.pos, text.size());
    const std::string_view prefix = text.substr(0, lane.pos);
    if (prefix.ends_with('\r')) {
        ASSERT_NE(text[lane.pos], '\n');
    }
    std::string expected = windowResult(prefix, cipher);
    if (!prefix.empty() && !prefix.ends_with('\r') && !prefix.ends_with('\n')) {
        expected.resize(expected.size() - 2);
    }
    ASSERT_EQ(std::string(begin, static_cast<const char*>(lane.to)), expected);
}

std::vector<std::pair<std::string, Kernel>> kernels() {
    std::vector<std::pair<std::string, Kernel>> all{{"SSE2", sse2}};
#if defined(PARVELIN_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        all.emplace_back("AVX2", parvelin::convertAsciiRunsAvx2);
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
            // Lanes of their own texts, some of them empty, or one lane alone.
            std::vector<std::string> texts{asciiText(random, 1 + random() % 2000)};
            for (std::size_t i = 1; i < parvelin::kAsciiLanes; ++i) {
                texts.push_back(
                    round % 3 == 0 || random() % 4 == 0 ? "" : asciiText(random, random() % 2000));
            }
            for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
                SCOPED_TRACE(name + " " + ::testing::PrintToString(texts));
                std::vector<std::string> outs;
                AsciiLanes lanes;
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    outs.emplace_back(2 * texts[i].size() + 128, '\0');
                    lanes[i] = AsciiLane{texts[i].data(), texts[i].size(), 0, outs[i].data()};
                }
                kernel(cipher, lanes);
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    expectWindowsConversion(lanes[i], texts[i], outs[i].data(), cipher);
                }
            }
        }
    }
}

// A lane's last bytes are for the next piece to finish: a CR at its end may have its LF there.
// Where a vector ends between a CR and its LF and the run stops before the next vector, the
// break is left whole to what follows.
TEST(AsciiRun, LeavesABreakThatMayGoOnWhole) {
    const std::string a63(63, 'a');
    const std::string texts[] = {
        a63 + "\r",
        a63 + "a" + a63 + "\r",
        a63 + "\r\n" + std::string(10, 'a'),
        a63 + "\r\n" + std::string(61, 'a') + "\xC3\xA9",
    };
    for (const auto& [name, kernel] : kernels()) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(name + " " + ::testing::PrintToString(text));
            std::string out(2 * text.size() + 128, '\0');
            AsciiLanes lanes{AsciiLane{text.data(), text.size(), 0, out.data()}};
            kernel(Cipher::Encrypt, lanes);
            if (text.ends_with('\r')) {
                EXPECT_LT(lanes[0].pos, text.size());
            }
            expectWindowsConversion(lanes[0], text, out.data(), Cipher::Encrypt);
        }
    }
}

TEST(AsciiRun, StopsAtTheFirstByteOutsideAscii) {
    for (const auto& [name, kernel] : kernels()) {
        SCOPED_TRACE(name);
        std::string text(1000, 'a');
        text[500] = '\xC3';
        std::string out(2 * text.size() + 128, '\0');
        AsciiLanes lanes{AsciiLane{text.data(), text.size(), 0, out.data()}};
        kernel(Cipher::Encrypt, lanes);
        const AsciiLane& a = lanes[0];
        EXPECT_LE(a.pos, 500u);
        EXPECT_GE(a.pos + 64, 500u);
        EXPECT_EQ(std::string(out.data(), a.to), std::string(a.pos, 'b'));
    }
}

} // namespace

#endif
