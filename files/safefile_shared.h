// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the file layer's units share: the names of the files a save makes beside the target,
// the bounded waits and tries, and the error of a failure.

#include "safefile.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parvelin::detail {

// Small enough to stay in the cache while it is converted or compared.
inline constexpr std::size_t kPiece = std::size_t{256} * 1024;
// Tries at a random name beside the target before the folder counts as taking none.
inline constexpr int kNameTries = 64;
// What the names of the files a save makes begin with.
inline constexpr std::string_view kBesidePrefix = ".~pv";

// Eight random hex digits.
std::string randomSuffix();

// Everything a save makes carries a stem drawn from the file it saves, so that the next save
// or load of that file finds what an interrupted one left: kBesidePrefix, 16 hex digits, a dot,
// the kind and 8 random hex digits. The 30 bytes of such a name fit beside a name of any length.
enum class Kind : char {
    Work = 'n', // a new text, a gathering or a copy being written; left over once its saver is gone
    Copy = 'o', // the whole old text of an in-place save, not yet named to the user
    Named = 'r', // the same, named once: the next successful save of the file removes it
};

struct MadeName {
    static constexpr std::size_t kStemLength = kBesidePrefix.size() + 16;
    static constexpr std::size_t kLength = kStemLength + 2 + 8;

    // The stem for what tells the file saved from its neighbours: beside it its name, in a
    // shared folder also where it is.
    static std::string stemOf(std::string_view identity);
    // A new name of the kind, of a random number.
    static std::string make(std::string_view stem, Kind kind);
    // The kind of a name made from stem; nothing for any other name.
    static std::optional<Kind> kindOf(std::string_view name, std::string_view stem);
    // The same stem and number under another kind.
    static std::string as(std::string name, Kind kind);
};

FileResult failed(FileStatus status, FileError error);
// A system error code, or none for 0.
FileResult failed(FileStatus status, int systemError);
FileResult failed(FileStatus status, LayerError error);

// What a save gets when another one changed the file under it before it wrote a byte: it
// starts again, a bounded number of times (kRaceTries).
bool raced(const FileResult& result);
inline constexpr int kRaceTries = 16;

// Calls attempt until it gives an answer or wait has passed: a lock another program holds is
// never waited for without a bound, since a save must not hang the window meanwhile. attempt
// gives nothing while the lock is held, and then no error once it is taken, or the error that
// stops trying.
template <typename Attempt>
FileError tryFor(const std::chrono::milliseconds wait, Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (const std::optional<FileError> answer = attempt()) {
            return *answer;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return FileError::layer(LayerError::LockHeld);
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
}

// The system's own words for one of its error codes, without a closing full stop.
std::string systemMessage(int code);

// The folder a path names a file in: "." for a bare name.
std::string folderOf(const std::string& path);

// The copy of an old text that an earlier, interrupted save kept and that the user is told of:
// the newest (with unnamedOnly, the newest never named before), or none. Only the copy told of
// is then marked as named (Kind::Named), and a save that succeeds removes only named copies, so
// that one never named is never removed. Entry has a kind and a changed time that orders them.
template <typename Entry> Entry* copyToName(std::vector<Entry>& entries, const bool unnamedOnly) {
    Entry* newest = nullptr;
    for (Entry& entry : entries) {
        if ((!unnamedOnly || entry.kind == Kind::Copy) &&
            (newest == nullptr || entry.changed > newest->changed)) {
            newest = &entry;
        }
    }
    return newest;
}

} // namespace parvelin::detail
