// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

// A test's name from what its row describes: "a 10 MB line" gives A10MBLine, "close()" Close.
inline std::string testNameOf(std::string_view what) {
    std::string name;
    bool wordStart = true;
    for (const char c : what) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'') {
            continue; // "user's" stays one word
        }
        if (std::isalnum(byte) == 0) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(byte)) : c;
        wordStart = false;
    }
    return name;
}

// Names each row of a parameterised test after its member `what`, so that every row is a test
// of its own that ctest can run alone.
struct NameByWhat {
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return testNameOf(info.param.what);
    }
};
