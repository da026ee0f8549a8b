// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's reading through a pipe: pieces as large as the writer allows, but never
// held back waiting for bytes the writer has not written yet.
#include "piecereader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

using parvelin::PieceReader;

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        closeWriter();
        ::close(fds[0]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void write(std::string_view bytes) const {
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriter() {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }

    int fds[2] = {-1, -1};
};

std::string taken(const PieceReader::Piece& piece) {
    return std::string(piece.bytes);
}

TEST(PieceReader, APipeHandsOnWhatIsWrittenWithoutWaitingForMore) {
    Pipe pipe;
    pipe.write("first");
    // Should the reader wait for a whole piece, the writer gives up after a while and closes,
    // which lets the test end and fail instead of hanging.
    std::mutex mutex;
    std::condition_variable answered;
    bool got = false;
    std::atomic<bool> gaveUp = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!answered.wait_for(lock, std::chrono::seconds(10), [&] { return got; })) {
            gaveUp = true;
            pipe.closeWriter();
        }
    });
    PieceReader reader(pipe.fds[0]);
    const std::string first = taken(reader.next());
    {
        const std::lock_guard lock(mutex);
        got = true;
    }
    answered.notify_all();
    watchdog.join();
    EXPECT_FALSE(gaveUp) << "the first piece waited for the writer to close";
    EXPECT_EQ(first, "first");

    if (!gaveUp) {
        // Written and closed at once: the bytes come first, then the end, with no error.
        pipe.write("second");
        pipe.closeWriter();
        EXPECT_EQ(taken(reader.next()), "second");
    }
    const PieceReader::Piece end = reader.next();
    EXPECT_TRUE(end.bytes.empty());
    EXPECT_EQ(end.error, 0);
}

TEST(PieceReader, APipeOfManyMegabytesArrivesWholeAndInOrder) {
    Pipe pipe;
    std::string sent;
    for (int i = 0; sent.size() < 5 * PieceReader::kPieceSize + 123; ++i) {
        sent += std::to_string(i) + ' ';
    }
    std::thread writer([&] {
        // Pieces of every size, so that the reader's pieces and the writes do not line up.
        for (std::size_t at = 0, step = 1; at < sent.size(); at += step, step = step * 3 % 70001) {
            pipe.write(std::string_view(sent).substr(at, step));
        }
        pipe.closeWriter();
    });
    PieceReader reader(pipe.fds[0]);
    std::string received;
    for (PieceReader::Piece piece = reader.next(); !piece.bytes.empty(); piece = reader.next()) {
        EXPECT_LE(piece.bytes.size(), PieceReader::kPieceSize);
        received += piece.bytes;
    }
    writer.join();
    EXPECT_EQ(received, sent);
}

} // namespace
