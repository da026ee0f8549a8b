// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's threads, each reading parts of a file: the same bytes, in the same order, as
// the whole file converted at once, wherever lines and sequences fall against the parts.
#include "oracles.h"
#include "panetext.h"
#include "partconvert.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include "posixio.h"

#include <atomic>
#include <filesystem>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using parvelin::Cipher;
using parvelin::PartPlan;

// Runs convertInParts over texts held in a MemoryFile and compares what reaches a MemoryOutput
// with windowResult, which converts the same text in one go. Part sizes, worker counts and start
// offsets vary, while the expected bytes depend only on the text, the start and the cipher. Two
// further tests break one end of the path: an output that fails after a set number of bytes, and a
// read that hits unmapped memory. The first must show up in the output's failed state, the second
// in the result's error.
class MemoryOutput final : public parvelin::Output {
public:
    // Fails once more than failAfter bytes were given.
    explicit MemoryOutput(std::size_t failAfter = std::string::npos) : failAfter_(failAfter) {}

    // A call after the failure leaves the text alone and only raises the flag, so a test can tell
    // that some worker kept writing when it should have stopped.
    void append(std::string_view bytes) override {
        if (failed()) {
            appendedAfterFailure = true;
            return;
        }
        text += bytes;
        // The append that crosses the limit is kept whole before the failure is set, so text can
        // end up longer than failAfter_. With a limit of 0 the first byte given fails; with npos
        // the limit is never reached.
        if (text.size() > failAfter_) {
            fail("full");
        }
    }
    bool commit() override { return !failed(); }
    bool discard() override { return text.empty(); }

    std::string text;
    bool appendedAfterFailure = false;

private:
    std::size_t failAfter_;
};

#ifdef _WIN32
// Windows has no file in memory: a file in the temporary folder, gone with the object.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view bytes) : path_(freshName()) {
        fd_ = parvelin::posix::openFile(pathBytes(), O_RDWR | O_CREAT | O_TRUNC);
        EXPECT_TRUE(fd_) << std::strerror(errno);
        EXPECT_EQ(parvelin::posix::writeAll(fd_.get(), bytes), bytes.size());
    }
    // The descriptor goes first because Windows normally refuses to delete a file that is still
    // open. The error_code overload keeps a failed removal from throwing out of the destructor.
    ~MemoryFile() {
        fd_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_.get(); }

private:
    // The counter keeps names apart within one process even if the random number repeats; the
    // random number keeps apart test processes that run at the same time.
    static std::filesystem::path freshName() {
        static std::atomic<unsigned> made{0};
        return std::filesystem::temp_directory_path() /
               ("parvelin-parts-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(made++));
    }
    std::string pathBytes() const {
        const std::u8string name = path_.u8string();
        return {name.begin(), name.end()};
    }

    std::filesystem::path path_;
    parvelin::posix::Fd fd_;
};
#else
// A file in memory: a regular file that pread reads like any other.
class MemoryFile {
public:
    // Writing leaves the descriptor's own position at the end of the bytes, so the tests pass the
    // start to convertInParts as an explicit offset.
    explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("parts", MFD_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~MemoryFile() { ::close(fd_); }
    // A copy would hold the same descriptor number, and the second destructor would close it
    // again, perhaps after it had been given to another file.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
#endif

// Bytes that change meaning when a part boundary cuts between them: breaks, sequences, the
// bytes the shift wraps, and malformed ones.
std::string randomText(std::mt19937& random, std::size_t size) {
    // The NUL piece needs its length spelled out, since a view made from the bare literal would
    // stop at the NUL and be empty.
    static const std::string_view pieces[] = {"a",
                                              "~",
                                              " ",
                                              "\r",
                                              "\n",
                                              "\r\n",
                                              "\n\r",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xE2\x82",
                                              "\xF0\x9F\x98\x80",
                                              "\x80",
                                              "\xFF",
                                              "\x7F",
                                              std::string_view("\0", 1),
                                              "\xEF\xBB\xBF"};
    std::string text;
    while (text.size() < size) {
        text += pieces[random() % std::size(pieces)];
    }
    // The last piece may overshoot the size, and cutting it back can leave half a sequence or a CR
    // without its LF at the end of the text, which is a case worth having.
    text.resize(size);
    return text;
}

struct Case {
    const char* name;
    std::string text;
};

TEST(Parts, GiveWhatTheWholeFileGivesWhereverThePartsEnd) {
    // The fixed seed gives the same random texts on every run, so a failing case can be repeated.
    std::mt19937 random(2026);
    std::vector<Case> cases = {
        {"empty", ""},
        {"one line with no break", "plain"},
        {"a break at every part's end", "abc\ndef\nghi\n"},
        {"no line feed at all", "one\rtwo\rthree\r"},
        {"a line far longer than a part", std::string(200, 'x') + "\n" + std::string(90, 'y')},
        {"CR LF across parts", "ab\r\ncd\r\nef\r\n"},
        {"sequences across parts", "\xC3\xA9\xE2\x82\xAC\n\xF0\x9F\x98\x80\xE2\x82\n\xC3"},
    };
    for (int i = 0; i < 40; ++i) {
        cases.push_back({"random", randomText(random, random() % 300)});
    }
    for (const Case& c : cases) {
        const MemoryFile file(c.text);
        for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
            const std::string expected = windowResult(c.text, cipher);
            // Sizes 1 to 3 cut inside a four-byte sequence wherever it lies. 1000 is larger than
            // any text here, the longest being under 300 bytes, so the whole file fits in one
            // part.
            for (const std::size_t partSize : {1, 2, 3, 4, 7, 16, 1000}) {
                for (const unsigned workers : {1U, 2U, 4U}) {
                    SCOPED_TRACE(::testing::Message()
                                 << c.name << " " << ::testing::PrintToString(c.text)
                                 << ", parts of " << partSize << ", " << workers << " workers");
                    MemoryOutput out;
                    const parvelin::PartsResult result = parvelin::convertInParts(
                        file.fd(), 0, cipher, out, PartPlan{partSize, workers});
                    EXPECT_EQ(result.error, 0);
                    // The end is a position in the input, not a count of bytes written, so it
                    // equals the text's size even where the conversion changes the length.
                    EXPECT_EQ(result.end, static_cast<off_t>(c.text.size()));
                    // An assertion rather than an expectation: the first mismatch ends the test,
                    // instead of repeating itself across the many combinations of size, workers
                    // and cipher.
                    ASSERT_EQ(out.text, expected);
                }
            }
        }
    }
}

TEST(Parts, StartWhereTheDescriptorStands) {
    const std::string text = "skipped\nhead\r\nbody\nthe end";
    const MemoryFile file(text);
    // The starts cover the file's beginning, the middle of a word, the first byte after a break
    // (offset 8, the h of head), the last byte, and the very end, where nothing is left to
    // convert.
    for (const std::size_t start :
         {std::size_t{0}, std::size_t{3}, std::size_t{8}, text.size() - 1, text.size()}) {
        SCOPED_TRACE(start);
        MemoryOutput out;
        const parvelin::PartsResult result = parvelin::convertInParts(
            file.fd(), static_cast<off_t>(start), Cipher::Encrypt, out, PartPlan{4, 3});
        EXPECT_EQ(result.error, 0);
        // The end is counted from the start of the file, not from the given offset: starting at 8
        // in this 26-byte text still gives 26, not 18.
        EXPECT_EQ(result.end, static_cast<off_t>(text.size()));
        EXPECT_EQ(out.text, windowResult(text.substr(start), Cipher::Encrypt));
    }
}

// Long lines make a worker hold more than it may before its turn: it must wait and then write
// at once, and the order must still hold.
TEST(Parts, LinesLongerThanWhatAWorkerHolds) {
    std::mt19937 random(7);
    std::string text;
    for (const std::size_t length : {3'000'000UL, 10UL, 2'500'000UL, 1UL, 1'200'000UL}) {
        text += randomText(random, length);
        text += '\n';
    }
    const MemoryFile file(text);
    MemoryOutput out;
    const parvelin::PartsResult result =
        parvelin::convertInParts(file.fd(), 0, Cipher::Decrypt, out, PartPlan{64 * 1024, 4});
    EXPECT_EQ(result.error, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing several megabytes of text, as
    // EXPECT_EQ would.
    EXPECT_TRUE(out.text == windowResult(text, Cipher::Decrypt));
}

TEST(Parts, AnOutputThatFailsStopsEveryWorker) {
    std::mt19937 random(11);
    const std::string text = randomText(random, 2'000'000);
    const MemoryFile file(text);
    for (const std::size_t failAfter : {0UL, 100'000UL, 1'500'000UL}) {
        SCOPED_TRACE(failAfter);
        MemoryOutput out(failAfter);
        const parvelin::PartsResult result =
            parvelin::convertInParts(file.fd(), 0, Cipher::Encrypt, out, PartPlan{4096, 4});
        // The result's error stays 0 because reading went well; the output's failure is seen
        // through out.failed() alone.
        EXPECT_EQ(result.error, 0);
        EXPECT_TRUE(out.failed());
        EXPECT_FALSE(out.appendedAfterFailure);
        const std::string expected = windowResult(text, Cipher::Encrypt);
        // Only a prefix can be expected, as the output stopped early. A part written out of turn
        // or skipped before the failure would break the match.
        EXPECT_TRUE(expected.starts_with(out.text)) << "what went out came in order";
    }
}

#ifndef _WIN32
// Memory read through /proc/self/mem: readable pages, then a page that is not mapped, where
// a read fails with EIO. /proc is Linux's.
TEST(Parts, AReadThatFailsInALaterPartIsReported) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* const memory =
        ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    char* const bytes = static_cast<char*>(memory);
    std::fill(bytes, bytes + 3 * page, 'a');
    // A line feed every 100 bytes puts line ends in every readable part, so the parts before the
    // failing one have whole lines to convert.
    for (std::size_t i = 50; i < 3 * page; i += 100) {
        bytes[i] = '\n';
    }
    // Unmapping the fourth page leaves a hole right after the readable bytes. With 4096-byte pages
    // and parts of half a page, six parts can be read and the seventh meets the hole.
    ASSERT_EQ(::munmap(bytes + 3 * page, page), 0);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0) << std::strerror(errno);
    for (const unsigned workers : {1U, 4U}) {
        MemoryOutput out;
        const parvelin::PartsResult result = parvelin::convertInParts(
            mem, reinterpret_cast<off_t>(bytes), Cipher::Encrypt, out, PartPlan{page / 2, workers});
        EXPECT_EQ(result.error, EIO) << workers << " workers";
    }
    ::close(mem);
    ::munmap(bytes, 3 * page);
}
#endif

} // namespace
