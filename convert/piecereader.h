// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

namespace parvelin {

// Reads a descriptor in fixed pieces on a thread of its own, a few pieces ahead of the one who
// takes them, so that the system's copying and the conversion overlap.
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

    // Waits for the next piece; the bytes of the one before are given back for reuse.
    Piece next();

private:
    struct Shared;
    static void readAhead(const std::shared_ptr<Shared>& shared, int fd);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::size_t taken_ = 0;
    bool holding_ = false;
    bool ended_ = false;
};

} // namespace parvelin
