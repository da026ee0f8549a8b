// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

namespace {

constexpr int kHelp = 256;
constexpr int kVersion = 257;

// The leading colon tells a missing value from an unknown option.
constexpr char kShortOptions[] = ":edo:";
constexpr option kLongOptions[] = {
    {"encrypt", no_argument, nullptr, 'e'},      {"decrypt", no_argument, nullptr, 'd'},
    {"output", required_argument, nullptr, 'o'}, {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0},
};

// The option getopt_long has just refused, as the user wrote it. A long one has been passed over
// already; a short one may sit inside a bundle, which optind has not passed yet, and is named
// by optopt alone.
std::string nameOfFound(const std::vector<char*>& argv, const int next, const int argc) {
    const bool longValue = optopt == 0 || optopt == 'e' || optopt == 'd' || optopt == 'o';
    if (longValue && next > 0 && next <= argc &&
        std::string_view(argv[static_cast<std::size_t>(next) - 1]).starts_with("--")) {
        return argv[static_cast<std::size_t>(next) - 1];
    }
    std::string name = "-";
    name += static_cast<char>(optopt);
    return name;
}

} // namespace

ConvertOptions parseConvertOptions(const std::vector<std::string_view>& args) {
    // getopt_long wants C strings it may reorder: a copy of its own, with a program name first.
    std::vector<std::string> strings{"parvelin-convert"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& string : strings) {
        argv.push_back(string.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(strings.size());

    ConvertOptions options;
    std::vector<Cipher> ciphers;
    std::vector<std::string> outputs;
    // 0 starts a fresh scan, also after an earlier call.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int found = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
        if (found == -1) {
            break;
        }
        switch (found) {
        case 'e':
            ciphers.push_back(Cipher::Encrypt);
            break;
        case 'd':
            ciphers.push_back(Cipher::Decrypt);
            break;
        case 'o':
            outputs.emplace_back(optarg);
            break;
        case kHelp:
            options.help = true;
            return options;
        case kVersion:
            options.version = true;
            return options;
        default: {
            const std::string given = nameOfFound(argv, optind, argc);
            // A value given to a flag: glibc reports it as an unknown option, mingw's BSD
            // getopt_long as a missing value.
            if (given.starts_with("--") && given.find('=') != std::string::npos && optopt != 0) {
                throw UsageError{"option " + given.substr(0, given.find('=')) + " takes no value"};
            }
            if (found == ':') {
                throw UsageError{"option " + given + " needs a file name"};
            }
            throw UsageError{"unknown option " + given};
        }
        }
    }
    // getopt_long has moved the files behind the options.
    for (int i = optind; i < argc; ++i) {
        if (options.input) {
            throw UsageError{"only one input file can be given"};
        }
        const std::string_view file = argv[static_cast<std::size_t>(i)];
        if (file.empty()) {
            throw UsageError{"the input file name is empty"};
        }
        options.input = std::string(file);
    }
    for (const Cipher cipher : ciphers) {
        if (options.cipher && *options.cipher != cipher) {
            throw UsageError{"--encrypt and --decrypt exclude each other"};
        }
        options.cipher = cipher;
    }
    if (outputs.size() > 1) {
        throw UsageError{"only one output file can be given"};
    }
    if (!outputs.empty()) {
        if (outputs.front().empty()) {
            throw UsageError{"the output file name is empty"};
        }
        options.output = outputs.front();
    }
    if (!options.cipher) {
        throw UsageError{"say --encrypt or --decrypt"};
    }
    return options;
}

} // namespace parvelin
