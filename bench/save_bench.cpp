// SPDX-License-Identifier: GPL-3.0-or-later
// A save against a bare write of the same bytes, on Linux and under wine alike: Google Benchmark
// is not built for Windows, so this program times the rounds itself.
//
//   parvelin_save_bench [--mib N] [--rounds N] FOLDER
//
// Each round writes the text once in each of three ways, in an order that changes from round
// to round: a bare write (open, write, sync), a save of a file with one name (a new file beside
// it takes its name) and a save of a file with two names (written in place, the old text kept
// aside meanwhile). It prints the medians and ranges in milliseconds and each save's median over
// the bare write's.

#include "benchtext.h"
#include "posixio.h"
#include "safefile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using parvelin::bench::kMiB;

struct Options {
    std::size_t mib = 64;
    int rounds = 9;
    fs::path folder;
};

bool parse(const int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--mib" || arg == "--rounds") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) {
                return false;
            }
            if (arg == "--mib") {
                options.mib = static_cast<std::size_t>(value);
            } else {
                options.rounds = static_cast<int>(value);
            }
        } else if (options.folder.empty() && !arg.starts_with("--")) {
            options.folder = fs::path(argv[i]);
        } else {
            return false;
        }
    }
    return !options.folder.empty();
}

// The baseline every save is held against: the bytes once to the disk, and nothing else.
bool writeBare(const std::string& path, const std::string_view bytes) {
    const parvelin::posix::Fd fd =
        parvelin::posix::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd && parvelin::posix::writeAll(fd.get(), bytes) == bytes.size() &&
           parvelin::posix::syncFile(fd.get());
}

bool save(const std::string& path, const std::string_view bytes) {
    const parvelin::FileResult result = parvelin::saveFile(path, bytes);
    if (!result.ok()) {
        std::fprintf(stderr, "save_bench: could not save %s: %s\n", path.c_str(),
                     result.error.message().c_str());
    }
    return result.ok();
}

struct Way {
    const char* name;
    std::string path;
    bool (*write)(const std::string&, std::string_view);
    std::vector<double> ms;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: parvelin_save_bench [--mib N] [--rounds N] FOLDER\n");
        return 2;
    }
    std::error_code error;
    fs::create_directories(options.folder, error);
    const std::string text = parvelin::bench::asciiLines(options.mib * kMiB, "\r\n");

    const auto in = [&options](const char* name) {
        return (options.folder / name).string();
    };
    std::array<Way, 3> ways{{
        {"bare write", in("bare.txt"), writeBare, {}},
        {"save, one name", in("saved.txt"), save, {}},
        {"save, two names", in("linked.txt"), save, {}},
    }};
    // Each file exists before the first round, so that every round writes over a whole text.
    for (const Way& way : ways) {
        if (!writeBare(way.path, text)) {
            std::fprintf(stderr, "save_bench: could not write %s\n", way.path.c_str());
            return 1;
        }
    }
    const fs::path second = options.folder / "linked-second.txt";
    fs::remove(second, error);
    fs::create_hard_link(ways[2].path, second, error);
    if (error) {
        std::fprintf(stderr, "save_bench: could not give %s a second name: %s\n",
                     ways[2].path.c_str(), error.message().c_str());
        return 1;
    }

    std::mt19937 shuffle(20261225);
    std::array<std::size_t, 3> order{0, 1, 2};
    for (int round = 0; round < options.rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const std::size_t index : order) {
            Way& way = ways[index];
            const auto start = std::chrono::steady_clock::now();
            if (!way.write(way.path, text)) {
                return 1;
            }
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            way.ms.push_back(took.count());
        }
    }

    // A save that replaced the file with two names instead of writing it in place would have
    // parted the names, and every figure after would measure the other way.
    if (!fs::equivalent(ways[2].path, second, error) ||
        fs::file_size(second, error) != text.size()) {
        std::fprintf(stderr, "save_bench: the file with two names was not written in place\n");
        return 1;
    }
    for (const Way& way : ways) {
        if (fs::file_size(way.path, error) != text.size()) {
            std::fprintf(stderr, "save_bench: %s is not as long as the text\n", way.path.c_str());
            return 1;
        }
    }

    std::printf("%zu MiB, %d rounds: median [range] ms, and the median over the bare write's\n",
                options.mib, options.rounds);
    const double bare = median(ways[0].ms);
    for (const Way& way : ways) {
        const auto [low, high] = std::minmax_element(way.ms.begin(), way.ms.end());
        std::printf("%-16s %8.1f [%.1f-%.1f]  %.2f\n", way.name, median(way.ms), *low, *high,
                    median(way.ms) / bare);
    }
    for (const Way& way : ways) {
        fs::remove(way.path, error);
    }
    fs::remove(second, error);
    return 0;
}
