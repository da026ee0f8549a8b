// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace parvelin {

// Where the converted text goes. After the first failure nothing more is written, and the
// reason stays for the one message the program gives.
class Output {
public:
    virtual ~Output() = default;

    virtual void append(std::string_view bytes) = 0;
    // The pieces one after the other, as appending each would, up to the first failure.
    virtual void appendAll(std::span<const std::string_view> pieces) {
        for (const std::string_view piece : pieces) {
            if (failed()) {
                return;
            }
            append(piece);
        }
    }
    // Completes the output; false when any of it failed.
    virtual bool commit() = 0;
    // Gives the output up after the input failed; true when none of it reached its place.
    virtual bool discard() = 0;

    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    // Where an earlier, interrupted save of the output kept the text it had, found by the
    // commit; empty when there is none. The program must name it to the user.
    const std::string& earlierText() const { return earlierText_; }

protected:
    void fail(std::string reason) {
        if (failure_.empty()) {
            failure_ = std::move(reason);
        }
    }

    void keptEarlierText(std::string path) { earlierText_ = std::move(path); }

private:
    std::string failure_;
    std::string earlierText_;
};

// Standard output, or another descriptor the program was given, written as it is: at its
// position, or at its end where it appends; never truncated or replaced.
class StdoutOutput final : public Output {
public:
    explicit StdoutOutput(int fd = 1) : fd_(fd) {}
    void append(std::string_view bytes) override;
    // In one gathering write where the system has one.
    void appendAll(std::span<const std::string_view> pieces) override;
    bool commit() override { return !failed(); }
    bool discard() override { return !written_; }

private:
    int fd_;
    bool written_ = false;
};

// A named file, replaced only by a commit: until then an existing file stays as it was. A name
// that holds no regular file is refused at once (a FIFO would block, a device be written to).
std::unique_ptr<Output> makeFileOutput(const std::string& path);

} // namespace parvelin
