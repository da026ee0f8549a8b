// SPDX-License-Identifier: GPL-3.0-or-later
// What reading a cached file in parts costs: the kernel's copy into memory placed in a page as
// the file's bytes are, or one byte off; the whole conversion on one to four threads; one
// thread's conversion of what reads copy against that of a mapping of the file; and the
// conversion alone of text in the cache, in lines of several lengths.
#include "benchtext.h"
#include "cipher.h"
#include "output.h"
#include "partconvert.h"
#include "streamconvert.h"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using parvelin::bench::asciiLines;
using parvelin::bench::kMiB;

constexpr std::size_t kFileSize = 256 * kMiB;
constexpr std::size_t kPart = 256 * 1024;
constexpr std::size_t kPage = 4096;

// 256 MiB of 64-byte LF lines in a file in memory, which is always cached.
int cachedFile() {
    static const int fd = [] {
        const int made = ::memfd_create("convert_bench", MFD_CLOEXEC);
        const std::string text = asciiLines(kFileSize, "\n");
        std::size_t written = 0;
        while (made >= 0 && written < text.size()) {
            const ssize_t put = ::write(made, text.data() + written, text.size() - written);
            if (put <= 0) {
                return -1;
            }
            written += static_cast<std::size_t>(put);
        }
        return made;
    }();
    return fd;
}

class Discarded final : public parvelin::Output {
public:
    void append(std::string_view bytes) override { size += bytes.size(); }
    bool commit() override { return true; }
    bool discard() override { return size == 0; }
    std::uint64_t size = 0;
};

// The file read in parts of 256 KiB into one buffer, at range(0) bytes past a page's start.
void readPartsBench(benchmark::State& state) {
    const int fd = cachedFile();
    const auto shift = static_cast<std::size_t>(state.range(0));
    std::vector<char> memory(kPart + 2 * kPage);
    const auto start = reinterpret_cast<std::uintptr_t>(memory.data());
    char* const to = memory.data() + (kPage - start % kPage) + shift;
    for (auto _ : state) {
        for (off_t at = 0; at < static_cast<off_t>(kFileSize); at += kPart) {
            if (::pread(fd, to, kPart, at) != static_cast<ssize_t>(kPart)) {
                state.SkipWithError("a read failed");
                return;
            }
            benchmark::DoNotOptimize(to);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(readPartsBench)
    ->Name("BM_ReadParts")
    ->ArgName("bytesPastPage")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The conversion of the file by plan, its output counted and dropped.
void convertInPartsBy(benchmark::State& state, const parvelin::PartPlan plan) {
    const int fd = cachedFile();
    for (auto _ : state) {
        Discarded out;
        const parvelin::PartsResult result =
            parvelin::convertInParts(fd, 0, parvelin::Cipher::Encrypt, out, plan);
        if (result.error != 0 || out.size != kFileSize / 64 * 65) {
            state.SkipWithError("the conversion failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// On range(0) threads.
void convertInPartsBench(benchmark::State& state) {
    convertInPartsBy(state, {kPart, static_cast<unsigned>(state.range(0))});
}

BENCHMARK(convertInPartsBench)
    ->Name("BM_ConvertInParts")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same on two threads in parts of range(0) KiB: smaller parts keep a part and its output
// in a core's cache, larger ones take fewer reads, writes and turns.
void convertInPartsOfBench(benchmark::State& state) {
    convertInPartsBy(state, {static_cast<std::size_t>(state.range(0)) * 1024, 2});
}

BENCHMARK(convertInPartsOfBench)
    ->Name("BM_ConvertInPartsOf")
    ->ArgName("KiB")
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One thread converting the whole file, its bytes either copied by reads of 256 KiB parts into
// one buffer (as the converter takes them), or taken where the system keeps them, through a
// mapping of 4 MiB at a time (made whole at once, MAP_POPULATE); the output counted and dropped.
// Mapping spares the copy, but then the conversion itself takes every byte from memory.
void convertFromFileBench(benchmark::State& state) {
    const bool mapped = state.range(0) != 0;
    constexpr std::size_t kWindow = 4 * kMiB;
    const int fd = cachedFile();
    std::vector<char> memory(kPart + kPage);
    const auto start = reinterpret_cast<std::uintptr_t>(memory.data());
    char* const buffer = memory.data() + (kPage - start % kPage) % kPage;
    std::uint64_t size = 0;
    parvelin::StreamConverter converter(parvelin::Cipher::Encrypt,
                                        [&size](std::string_view bytes) { size += bytes.size(); });
    for (auto _ : state) {
        size = 0;
        for (off_t at = 0; at < static_cast<off_t>(kFileSize);) {
            if (mapped) {
                void* const window =
                    ::mmap(nullptr, kWindow, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, at);
                if (window == MAP_FAILED) {
                    state.SkipWithError("a mapping failed");
                    return;
                }
                converter.convert(std::string_view(static_cast<const char*>(window), kWindow));
                ::munmap(window, kWindow);
                at += static_cast<off_t>(kWindow);
            } else {
                if (::pread(fd, buffer, kPart, at) != static_cast<ssize_t>(kPart)) {
                    state.SkipWithError("a read failed");
                    return;
                }
                converter.convert(std::string_view(buffer, kPart));
                at += static_cast<off_t>(kPart);
            }
        }
        converter.finish();
        if (size != kFileSize / 64 * 65) {
            state.SkipWithError("the conversion failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(convertFromFileBench)
    ->Name("BM_ConvertFromFile")
    ->ArgName("mapped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The conversion alone, on one thread: 256 KiB pieces of text in the cache, in lines of
// range(0) bytes (an LF among printable ASCII), as a part's text comes to the converter.
void streamConvertBench(benchmark::State& state) {
    const auto line = static_cast<std::size_t>(state.range(0));
    std::string text(kPart, ' ');
    for (std::size_t at = 0; at < text.size(); ++at) {
        text[at] = at % line == line - 1 ? '\n' : static_cast<char>(' ' + at * 7 % 95);
    }
    std::uint64_t size = 0;
    parvelin::StreamConverter converter(parvelin::Cipher::Encrypt,
                                        [&size](std::string_view bytes) { size += bytes.size(); });
    for (auto _ : state) {
        converter.convert(text);
        benchmark::DoNotOptimize(size);
    }
    converter.finish();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(streamConvertBench)
    ->Name("BM_StreamConvert")
    ->ArgName("lineBytes")
    ->Arg(20)
    ->Arg(64)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
