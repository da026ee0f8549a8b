// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace parvelin {

// Reads a descriptor in pieces of at most kPieceSize, on the caller's thread: a thread of its
// own reading ahead cost more in hand-overs than it gained, on two processors and on fifteen.
class PieceReader {
public:
    static constexpr std::size_t kPieceSize = 1024 * 1024;

    struct Piece {
        std::string_view bytes; // empty at the end and after a failure
        int error = 0;          // the system's error number of a failed read
    };

    explicit PieceReader(int fd);
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Reads the next piece; the bytes of the one before are given back for reuse.
    Piece next();

    // Where fd is a pipe and the system allows, makes its buffer hold a whole piece: a pipe
    // hands over at most what its buffer holds, 64 KiB unless asked for more, and each hand-over
    // costs a wake-up of the other end and a turn of the pipe's lock.
    static void widenPipe(int fd);

private:
    struct Buffer;

    int fd_;
    bool pipe_;
    std::unique_ptr<Buffer> buffer_;
    // A read that failed or ended after some bytes: said with the next piece.
    bool ending_ = false;
    int endError_ = 0;
    bool ended_ = false;
};

} // namespace parvelin
