// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace parvelin::fuzz {

// A broken property must stop the run, so that libFuzzer keeps the input as a crash artifact.
inline void require(const bool holds, const char* const property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

inline bool lacksByte(const std::string_view text, const unsigned char byte) {
    return text.find(static_cast<char>(byte)) == std::string_view::npos;
}

} // namespace parvelin::fuzz
