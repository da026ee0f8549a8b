// SPDX-License-Identifier: GPL-3.0-or-later
// What only Windows shows of the window: where its memory lies.
#include "pane.h"
#include "windowharness.h"

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <Qsci/qsciscintilla.h>
#include <string>

namespace {

#if defined(_WIN64)
constexpr std::uintptr_t kFourGiB = std::uintptr_t{1} << 32;

// The window tests' main keeps the low addresses out of use; without that, a pointer cut to 32
// bits would pass every test here.
TEST(HighAddresses, NewMemoryLiesAbove4GiB) {
    const auto block = std::make_unique<char[]>(std::size_t{16} << 20);
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(block.get()), kFourGiB);
}

TEST_F(WindowTest, APaneFilledAbove4GiBHoldsItsText) {
    const std::string text = "line one\r\nline two\r\n" + std::string(std::size_t{8} << 20, 'x');
    parvelin::setPaneBytes(*window->mePlain, text);
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(parvelin::paneBytes(*window->mePlain).data()),
              kFourGiB);
    EXPECT_EQ(parvelin::paneBytes(*window->mePlain), text);
}
#endif

} // namespace
