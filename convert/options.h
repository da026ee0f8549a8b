// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cipher.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

struct ConvertOptions {
    std::optional<Cipher> cipher;
    std::optional<std::string> output; // absent, "-" or a name of a descriptor: that descriptor
    std::optional<std::string> input;  // absent or "-": standard input
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string reason;
};

// The converter's command line (without the program's name), read as GNU tools read theirs:
// bundled short options, an option's value joined or apart, unambiguous abbreviations of long
// options, options after the file, "--" ending them. The first --help or --version ends the
// reading and wins over anything after it, and over the rules checked once all is read. Throws
// UsageError. Not for two threads at once: getopt_long keeps its place in the C library.
ConvertOptions parseConvertOptions(const std::vector<std::string_view>& args);

} // namespace parvelin
