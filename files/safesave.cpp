// SPDX-License-Identifier: GPL-3.0-or-later
// The save, once for every platform: where the text gathers, which way it goes in place (a new
// file renamed over the old one, or the old file written in place, its old text kept on disk
// until the new one is there), the retry when another save changes the file meanwhile, the
// copies interrupted saves kept, and the read. The system's part is filesystem.h's.
#include "filesystem.h"
#include "safefile.h"
#include "safefile_shared.h"
#include "unfinished.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvelin {

namespace {

using detail::failed;
using detail::File;
using detail::Kind;
using detail::kPiece;
using detail::lastError;
using detail::MadeFile;
using detail::Target;

// ---- A text in memory or in a file ----

// The new text, or a copy of the old one, at offset 0 of a file or in memory.
struct Content {
    std::string_view memory;
    const File* file = nullptr;
    std::int64_t size = 0;

    static Content inMemory(const std::string_view bytes) {
        return {bytes, nullptr, static_cast<std::int64_t>(bytes.size())};
    }
    static Content inFile(const File& file, const std::int64_t size) { return {{}, &file, size}; }
};

// Calls each(piece, offset) for the content in order; stops at the first false.
template <typename Each> bool forEachPiece(const Content& content, Each each) {
    if (content.file == nullptr) {
        for (std::size_t at = 0; at < content.memory.size(); at += kPiece) {
            if (!each(content.memory.substr(at, kPiece), static_cast<std::int64_t>(at))) {
                return false;
            }
        }
        return true;
    }
    std::string buffer(static_cast<std::size_t>(
                           std::min<std::int64_t>(static_cast<std::int64_t>(kPiece), content.size)),
                       '\0');
    for (std::int64_t at = 0; at < content.size; at += static_cast<std::int64_t>(kPiece)) {
        const auto length = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kPiece), content.size - at));
        if (!detail::readAt(*content.file, buffer.data(), length, at) ||
            !each(std::string_view(buffer.data(), length), at)) {
            return false;
        }
    }
    return true;
}

bool writeContent(const File& to, const Content& content) {
    if (content.file == nullptr) {
        return detail::writeAt(to, content.memory, 0);
    }
    return forEachPiece(content, [&to](const std::string_view piece, const std::int64_t at) {
        return detail::writeAt(to, piece, at);
    });
}

bool holdsContent(const File& file, const Content& content) {
    std::int64_t size = 0;
    if (!detail::sizeOf(file, size) || size != content.size) {
        return false;
    }
    std::string onDisk(kPiece, '\0');
    return forEachPiece(content, [&](const std::string_view piece, const std::int64_t at) {
        return detail::readAt(file, onDisk.data(), piece.size(), at) &&
               std::memcmp(onDisk.data(), piece.data(), piece.size()) == 0;
    });
}

// ---- The copies of old texts that interrupted saves kept ----

// Beside the file and in the other places a copy may go: only the user's own copies count,
// and none that a saver still works on.
class EarlierCopies {
public:
    // A save also removes what savers that are gone left half written.
    void find(const Target& target, const bool removeLeftovers) {
        collect(detail::copyOf(target.folder), detail::besideStem(target), removeLeftovers);
        for (detail::CopyPlace& place : detail::otherCopyPlaces(target, false)) {
            collect(std::move(place.folder), place.stem, removeLeftovers);
        }
    }

    // The newest copy for the user to be told of (with unnamedOnly, only one never named
    // before), marked as named from now on; the caller must tell the user of it.
    std::string name(const bool unnamedOnly) {
        Entry* newest = detail::copyToName(entries_, unnamedOnly);
        if (newest == nullptr) {
            return {};
        }
        if (newest->kind == Kind::Copy) {
            std::string renamed = detail::MadeName::as(newest->name, Kind::Named);
            if (detail::renameIn(*newest->folder, newest->name, renamed)) {
                newest->name = std::move(renamed);
            }
        }
        return detail::pathIn(*newest->folder, newest->name);
    }

    // After a successful save: the copies that were named before it are of no more use.
    void removeNamed() const {
        for (const Entry& entry : entries_) {
            if (entry.kind == Kind::Named) {
                detail::removeIn(*entry.folder, entry.name);
            }
        }
    }

private:
    struct Entry {
        std::shared_ptr<const detail::Folder> folder;
        std::string name;
        Kind kind;
        std::int64_t changed;
    };

    void collect(detail::Folder folder, const std::string& stem, const bool removeLeftovers) {
        std::vector<detail::MadeEntry> found = detail::listMade(folder, stem, removeLeftovers);
        if (found.empty()) {
            return;
        }
        const auto shared = std::make_shared<const detail::Folder>(std::move(folder));
        for (detail::MadeEntry& entry : found) {
            entries_.push_back({shared, std::move(entry.name), entry.kind, entry.changed});
        }
    }

    std::vector<Entry> entries_;
};

// ---- The way a text goes in place ----

enum class Way {
    NewFile, // nothing at the name: a new file is put there
    Rename,  // the new file replaces the old one, which provably loses nothing by it
    InPlace, // the old file receives the new text
};

struct Plan {
    Target target;
    Way way = Way::InPlace;
    std::optional<MadeFile> fresh; // NewFile and Rename: the file that will be put in place
    EarlierCopies earlier;
};

FileResult makePlan(const std::string& path, const std::chrono::milliseconds lockWait, Plan& plan) {
    if (const FileResult opened = detail::openTarget(path, lockWait, plan.target); !opened.ok()) {
        return opened;
    }
    plan.earlier.find(plan.target, plan.target.alone);
    if (!plan.target.file) {
        plan.fresh = detail::makeBeside(plan.target, detail::Use::NewText);
        if (!plan.fresh) {
            return failed(FileStatus::OpenFailed, lastError());
        }
        plan.way = Way::NewFile;
        return {};
    }
    plan.fresh = detail::makeStandIn(plan.target);
    plan.way = plan.fresh ? Way::Rename : Way::InPlace;
    return {};
}

// Tells of a copy that an earlier, interrupted save kept, and once a save succeeded, removes
// the copies that were named before it.
void settle(Plan& plan, FileResult& result) {
    result.earlierText = plan.earlier.name(true);
    if (result.ok()) {
        plan.earlier.removeNamed();
    }
}

// ---- Writing in place: keep a copy, write, and put the copy back where the write failed ----

// A whole copy of the old text, beside the file or, where its folder takes no new file, in the
// platform's other places; written under a working name and renamed when whole, so that a copy
// found after a kill always holds the whole old text. error receives the reason the file's own
// folder gave where no place takes the copy.
std::optional<MadeFile> keepOldText(const Target& target, const std::int64_t size, int& error) {
    const auto keepIn = [&target, size](const detail::Folder& folder, const std::string& stem,
                                        int& why) -> std::optional<MadeFile> {
        std::optional<MadeFile> copy = detail::makeIn(folder, stem, detail::Use::OldText);
        if (copy && writeContent(copy->file(), Content::inFile(target.file, size)) &&
            detail::becomes(*copy, Kind::Copy)) {
            return copy;
        }
        // Before the half-made copy is removed, which may set another reason.
        why = lastError();
        return std::nullopt;
    };
    int why = 0;
    if (std::optional<MadeFile> copy = keepIn(target.folder, detail::besideStem(target), why)) {
        return copy;
    }
    error = why != 0 ? why : detail::noRoomError();
    for (const detail::CopyPlace& place : detail::otherCopyPlaces(target, true)) {
        if (std::optional<MadeFile> copy = keepIn(place.folder, place.stem, why)) {
            return copy;
        }
    }
    return std::nullopt;
}

// Takes the room for a longer text; where that fails, the file is given back its old length.
int reserveRoom(const File& file, const std::int64_t newSize, const std::int64_t oldSize) {
    if (newSize <= oldSize) {
        return 0;
    }
    const int error = detail::reserve(file, newSize);
    if (error != 0) {
        std::int64_t now = 0;
        if (detail::sizeOf(file, now) && now != oldSize) {
            static_cast<void>(detail::setLength(file, oldSize));
        }
    }
    return error;
}

// False where the text is not all on disk.
bool writeText(const File& file, const Content& text, const std::int64_t oldSize) {
    return writeContent(file, text) &&
           (text.size >= oldSize || detail::setLength(file, text.size)) && detail::syncFile(file);
}

// Puts the old content back after the write failed with error, and checks it is there.
FileResult restoreOld(const File& file, MadeFile& old, const std::int64_t oldSize,
                      const int error) {
    const Content content = Content::inFile(old.file(), oldSize);
    if (writeContent(file, content) && detail::setLength(file, oldSize) && detail::syncFile(file) &&
        holdsContent(file, content)) {
        return failed(FileStatus::WriteFailed, error);
    }
    FileResult result = failed(FileStatus::RestoreFailed, error);
    result.keptCopy = old.release();
    return result;
}

// Writes the text into the existing file in place, keeping a whole copy of the old content on
// disk until the new text is there.
FileResult writeInPlace(Target& target, const Content& text) {
    if (const FileError taken = detail::takeForWriting(target)) {
        return failed(FileStatus::WriteFailed, taken);
    }
    const File& file = target.file;
    // From here on a stop waits until the file holds the whole new text or the old one again
    // (and the copy is gone): cut off in the middle, the write would leave it half new.
    const detail::HeldSignals held;
    std::int64_t oldSize = 0;
    if (!detail::sizeOf(file, oldSize)) {
        return failed(FileStatus::WriteFailed, lastError());
    }
    // Never the only old copy in memory: a kill would lose it with the process.
    int keepError = 0;
    std::optional<MadeFile> old = keepOldText(target, oldSize, keepError);
    if (!old) {
        return failed(FileStatus::WriteFailed, keepError);
    }
    // Taking the room or writing takes set-id bits and file capabilities away, even where it
    // fails: the old file is as it was only with them given back.
    const detail::Attributes attributes = detail::attributesOf(file);
    if (const int error = reserveRoom(file, text.size, oldSize); error != 0) {
        detail::restoreAttributes(file, attributes);
        return failed(FileStatus::WriteFailed, error);
    }
    if (!writeText(file, text, oldSize)) {
        FileResult restored = restoreOld(file, *old, oldSize, lastError());
        if (restored.status == FileStatus::WriteFailed) {
            detail::restoreAttributes(file, attributes);
        }
        return restored;
    }
    detail::restoreAttributes(file, attributes);
    return {};
}

// ---- The saver ----

// The pieces gather in the fresh file, or for a write in place in a spool file, and are
// written out in pieces of kPiece; in memory only where no file can be made. A text held whole
// in the caller's memory is written from there.
class Saver {
public:
    // How long to try again for a lock another program holds on the target.
    std::chrono::milliseconds lockWait = kSaveLockWait;
    // Set before prepare where the whole text will come in one piece that the caller holds in
    // its memory until the put: nothing need gather it.
    bool textHeld = false;

    // Looks at the target and decides where the pieces gather.
    FileResult prepare(const std::string& path) {
        path_ = path;
        // Stops are not held here: the plan may wait for another save's lock. One before the
        // fresh file is marked leaves a leftover that the next save removes.
        const FileResult planned = makePlan(path, lockWait, plan_);
        markGathering();
        if (planned.ok() && plan_.way == Way::InPlace && !textHeld) {
            // Made and marked in one step, as far as a stop can tell; a big text must not
            // gather in memory.
            const detail::HeldSignals held;
            spool_ = detail::makeSpool(plan_.target);
            markGathering();
        }
        return planned;
    }

    // The whole text, held by the caller until the put.
    FileResult hold(const std::string_view text) {
        if (gathering() != nullptr) {
            return gather(text);
        }
        held_ = text;
        return {};
    }

    FileResult gather(const std::string_view piece) {
        try {
            if (gathering() == nullptr) {
                memory_.append(piece);
                return {};
            }
            if (buffer_.size() + piece.size() > kPiece) {
                if (const FileResult flushed = flush(); !flushed.ok()) {
                    return flushed;
                }
            }
            if (piece.size() >= kPiece) {
                return writeOut(piece);
            }
            buffer_.append(piece);
        } catch (const std::bad_alloc&) {
            return failed(FileStatus::WriteFailed, detail::noMemoryError());
        }
        return {};
    }

    // Writes out what gather held back.
    FileResult flush() {
        if (buffer_.empty()) {
            return {};
        }
        if (const FileResult out = writeOut(buffer_); !out.ok()) {
            return out;
        }
        buffer_.clear();
        return {};
    }

    // Another save may change what stands at the name between the plan and the put: the text
    // then goes to what stands there now, a bounded number of times.
    FileResult put() {
        FileResult result;
        for (int attempt = 0; attempt < detail::kRaceTries; ++attempt) {
            result = putGathered();
            if (!detail::raced(result)) {
                break;
            }
            if (const FileResult again = lookAgain(); !again.ok()) {
                result = again;
                break;
            }
        }
        if (detail::raced(result)) {
            result = failed(FileStatus::WriteFailed, LayerError::KeptChanging);
        }
        settle(plan_, result);
        markGathering();
        return result;
    }

private:
    FileResult putGathered() {
        if (plan_.fresh) {
            bool refused = false;
            FileResult put;
            {
                // The name a stop would remove goes first: once put in place, it is the file's.
                const detail::HeldSignals held;
                unfinished_.clear();
                put = detail::putAtName(plan_.target, *plan_.fresh, refused);
            }
            if (!refused) {
                markGathering();
                return put;
            }
            // The old file is still there and can take the text in place; the fresh file is
            // the spool for that.
            spool_ = std::move(plan_.fresh);
            plan_.fresh.reset();
            plan_.way = Way::InPlace;
            if (!spool_->file()) {
                return put;
            }
            markGathering();
        }
        return writeInPlace(plan_.target, gathered());
    }

    Content gathered() const {
        if (const MadeFile* file = gathering()) {
            return Content::inFile(file->file(), written_);
        }
        return Content::inMemory(textHeld ? held_ : std::string_view(memory_));
    }

    // After a race: the file now at the name takes the text in place; where there is none, a
    // new file does.
    FileResult lookAgain() {
        Target now;
        if (const FileResult opened = detail::openTarget(path_, lockWait, now); !opened.ok()) {
            return opened;
        }
        if (now.file) {
            if (plan_.fresh) {
                spool_ = std::move(plan_.fresh);
                plan_.fresh.reset();
            }
            plan_.target = std::move(now);
            plan_.way = Way::InPlace;
            return {};
        }
        plan_.target = std::move(now);
        plan_.way = Way::NewFile;
        if (plan_.fresh) {
            return {};
        }
        std::optional<MadeFile> fresh = detail::makeBeside(plan_.target, detail::Use::NewText);
        if (!fresh) {
            return failed(FileStatus::WriteFailed, lastError());
        }
        if (!writeContent(fresh->file(), gathered())) {
            return failed(FileStatus::WriteFailed, lastError());
        }
        plan_.fresh = std::move(fresh);
        spool_.reset();
        markGathering();
        return {};
    }

    // A gathering file is removed by a stop; once put in place it is not.
    void markGathering() {
        if (const MadeFile* file = gathering();
            file == nullptr || !detail::markUnfinished(unfinished_, *file)) {
            unfinished_.clear();
        }
    }

    const MadeFile* gathering() const {
        return plan_.fresh ? &*plan_.fresh : spool_ ? &*spool_ : nullptr;
    }

    FileResult writeOut(const std::string_view bytes) {
        if (!detail::writeAt(gathering()->file(), bytes, written_)) {
            return failed(FileStatus::WriteFailed, lastError());
        }
        written_ += static_cast<std::int64_t>(bytes.size());
        return {};
    }

    // First, so that it is cleared after the files it names are removed.
    detail::UnfinishedFile unfinished_;
    std::string path_;
    Plan plan_;
    std::optional<MadeFile> spool_;
    std::string memory_;
    std::string_view held_;
    std::string buffer_;
    std::int64_t written_ = 0;
};

} // namespace

// ---- The one way in ----

struct FileSaver::State {
    bool prepared = false;
    bool committed = false;
    FileResult failure;
    Saver work;

    void prepare(const std::string& path) {
        if (!prepared) {
            prepared = true;
            failure = work.prepare(path);
        }
    }
    // A failure is kept: every later call reports it.
    const FileResult& keep(FileResult result) {
        if (!result.ok()) {
            failure = std::move(result);
        }
        return failure;
    }
};

FileSaver::FileSaver(std::string path, const std::chrono::milliseconds lockWait)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
    state_->work.lockWait = lockWait;
}

FileSaver::~FileSaver() = default;

FileResult FileSaver::append(const std::string_view piece) {
    State& state = *state_;
    state.prepare(path_);
    if (!state.failure.ok()) {
        return state.failure;
    }
    if (state.committed) {
        return detail::failed(FileStatus::WriteFailed, LayerError::UsedAfterCommit);
    }
    return state.keep(state.work.gather(piece));
}

FileResult FileSaver::commitFrom(const std::string_view text) {
    State& state = *state_;
    // Nothing gathered yet: the text is the whole of it and stays where the caller has it.
    const bool whole = !state.prepared;
    state.work.textHeld = whole;
    state.prepare(path_);
    if (!state.failure.ok()) {
        return state.failure;
    }
    if (state.committed) {
        return detail::failed(FileStatus::WriteFailed, LayerError::UsedAfterCommit);
    }
    if (!state.keep(whole ? state.work.hold(text) : state.work.gather(text)).ok()) {
        return state.failure;
    }
    return commit();
}

FileResult saveFile(const std::string& path, const std::string_view bytes) {
    FileSaver saver(path);
    return saver.commitFrom(bytes);
}

FileResult FileSaver::commit() {
    State& state = *state_;
    state.prepare(path_);
    if (!state.failure.ok() || !state.keep(state.work.flush()).ok()) {
        return state.failure;
    }
    if (state.committed) {
        return detail::failed(FileStatus::WriteFailed, LayerError::UsedAfterCommit);
    }
    state.committed = true;
    FileResult result = state.work.put();
    state.keep(result);
    return result;
}

// ---- The read ----

FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink) {
    Target target;
    std::int64_t size = 0;
    if (const FileResult opened = detail::openToRead(path, target, size); !opened.ok()) {
        return opened;
    }
    // No further than the length at opening, so that a file that keeps growing still ends;
    // but the files of /proc and /sys say 0 and hold a text all the same: those are read to
    // their end.
    const bool toTheEnd = size == 0;
    std::string piece(
        toTheEnd ? kPiece
                 : static_cast<std::size_t>(std::min<std::int64_t>(size, std::int64_t{kPiece})),
        '\0');
    for (std::int64_t at = 0; toTheEnd || at < size;) {
        const auto want =
            toTheEnd
                ? kPiece
                : static_cast<std::size_t>(std::min<std::int64_t>(std::int64_t{kPiece}, size - at));
        const std::int64_t got = detail::readSome(target.file, piece.data(), want);
        if (got < 0) {
            // One that gives nothing at all, as /proc/self/mem at offset 0, has been read to
            // the length it states.
            if (toTheEnd && at == 0) {
                break;
            }
            return failed(FileStatus::ReadFailed, lastError());
        }
        if (got == 0) {
            break;
        }
        sink(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        at += got;
    }
    FileResult result;
    EarlierCopies earlier;
    earlier.find(target, false);
    result.earlierText = earlier.name(false);
    return result;
}

} // namespace parvelin
