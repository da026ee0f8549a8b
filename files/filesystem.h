// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the save engine (safesave.cpp) asks of the system, one unit a platform:
// filesystem_linux.cpp (over findplace_linux.cpp and savemade_linux.cpp) and
// filesystem_win32.cpp. A call that fails and says no more leaves the system's own reason for
// lastError().

#include "safefile.h"
#include "safefile_shared.h"
#include "unfinished.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvelin::detail {

// A descriptor on Linux, a handle on Windows, closed with its owner; -1 is none on both. Not
// posixio.h's Fd, which is the C runtime's descriptor on Windows too.
class File {
public:
    File() = default;
    explicit File(std::intptr_t native) : native_(native) {}
    ~File() { reset(); }
    File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            reset();
            native_ = std::exchange(other.native_, -1);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::intptr_t get() const { return native_; }
    explicit operator bool() const { return native_ != -1; }
    std::intptr_t release() { return std::exchange(native_, -1); }
    // False where closing reported an error (a write the system had not yet made, say).
    bool reset();

private:
    std::intptr_t native_ = -1;
};

// A folder: held open on Linux, so that nothing on the way can be swapped between a check and
// a use; named by its path on Windows.
struct Folder {
    File handle;
    std::string shown; // as the caller named it, for messages and paths; empty for "."
};

Folder copyOf(const Folder& folder);
// The path of a name in the folder, as the user is shown it.
std::string pathIn(const Folder& folder, std::string_view name);

// The system's code for the last call that failed; the one for a full disk; for no memory.
int lastError();
int noRoomError();
int noMemoryError();

// ---- An open file ----

// Exactly size bytes at offset, or false.
bool readAt(const File& file, char* data, std::size_t size, std::int64_t offset);
// One read of up to size bytes from where the last ended: 0 at the end, -1 on an error.
std::int64_t readSome(const File& file, char* data, std::size_t size);
bool writeAt(const File& file, std::string_view bytes, std::int64_t offset);
bool sizeOf(const File& file, std::int64_t& size);
bool setLength(const File& file, std::int64_t size);
// Takes the room for size bytes up front: 0, or the system's error.
int reserve(const File& file, std::int64_t size);
bool syncFile(const File& file);

// ---- The file a save or a read goes to ----

// What a look at the file saw.
struct FileFacts {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t links = 1;
    bool readable = true;
};

struct Target {
    Folder folder;
    std::string name; // one part, without a separator
    std::string path; // as the caller named it
    File file;        // the existing file, locked shared for a save; empty for a new file
    FileFacts facts;
    std::chrono::milliseconds lockWait = kSaveLockWait;
    // No other save held the file when it was opened, so that what savers that are gone left
    // may be removed. Always so on Linux, where each file a saver makes is locked on its own.
    bool alone = true;
};

// Finds the file a save goes to, by the platform's rule for links, and opens and locks one
// that is there; Ok with no file where nothing stands at the name.
FileResult openTarget(const std::string& path, std::chrono::milliseconds lockWait, Target& target);

// Opens the regular file at path for reading; size receives its length then.
FileResult openToRead(const std::string& path, Target& target, std::int64_t& size);

// ---- Files a save makes ----

// A file the save made, removed again unless released.
class MadeFile {
public:
    MadeFile(Folder folder, std::string name, File file, File hold = File())
        : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)),
          hold_(std::move(hold)) {}
    ~MadeFile() { remove(); }
    MadeFile(MadeFile&& other) noexcept
        : folder_(std::move(other.folder_)), name_(std::exchange(other.name_, {})),
          file_(std::move(other.file_)), hold_(std::move(other.hold_)) {}
    MadeFile& operator=(MadeFile&& other) noexcept {
        if (this != &other) {
            remove();
            folder_ = std::move(other.folder_);
            name_ = std::exchange(other.name_, {});
            file_ = std::move(other.file_);
            hold_ = std::move(other.hold_);
        }
        return *this;
    }
    MadeFile(const MadeFile&) = delete;
    MadeFile& operator=(const MadeFile&) = delete;

    File& file() { return file_; }
    const File& file() const { return file_; }
    const Folder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    void rename(std::string name) { name_ = std::move(name); }
    std::string path() const { return pathIn(folder_, name_); }
    // No longer ours to remove: it was put in place, or it must stay.
    std::string release() {
        std::string kept = path();
        name_.clear();
        return kept;
    }

private:
    void remove();

    Folder folder_;
    std::string name_; // empty for a file without a name
    File file_;
    File hold_; // keeps the next save off it while this one works
};

enum class Use {
    NewText,   // a file that will be put at a name where none stands: made as any new file
    OwnerOnly, // a text the owner alone may read until it is put in place or removed
    OldText,   // the copy of an old text: the owner's alone, and not to be removed meanwhile
};

// A new file beside the target, or nothing (lastError() tells why).
std::optional<MadeFile> makeBeside(const Target& target, Use use);
// A new file in a folder under the stem.
std::optional<MadeFile> makeIn(const Folder& folder, std::string_view stem, Use use);
// A file beside the target that can stand in for it, with everything the old one has (owner,
// group and mode, one name, the attributes); nothing where no new file could have it all.
std::optional<MadeFile> makeStandIn(const Target& target);
// Where the text for a write in place gathers: beside the target, or where its folder takes no
// new file, a file of the platform's that no one else sees; nothing where neither can be made.
std::optional<MadeFile> makeSpool(const Target& target);
// Flushes a fully written file, closes it and gives it the other kind of name; it stays open
// for reading.
bool becomes(MadeFile& made, Kind kind);

// Puts the fully written file under the target's name: over the old file where there is one,
// or where none stands. refused tells that an old file could not be replaced and is still
// there, as the target, to be written in place; made is then open for reading. Raced where
// another file appeared at the name meanwhile; made is open again then.
FileResult putAtName(Target& target, MadeFile& made, bool& refused);

// Marks the file that gathers a text for removal when the program is stopped; false where the
// mark could not be taken (the file has no name, or its handle is closed).
bool markUnfinished(UnfinishedFile& mark, const MadeFile& made);

// ---- Writing in place ----

// Takes the existing file for a write in place: target.file becomes the one the text goes to,
// locked for this save alone. Raced where another file stands at the name now.
FileError takeForWriting(Target& target);

// What a write in place may take from the file and the owner may give back.
struct Attributes {
    std::uint32_t mode = 0;
    std::vector<std::pair<std::string, std::string>> extended;
};
Attributes attributesOf(const File& file);
void restoreAttributes(const File& file, const Attributes& before);

// ---- What interrupted saves left ----

// The stem of what a save makes beside the target.
std::string besideStem(const Target& target);

// The folders other than the target's own that take the copy of an old text, each with the
// stem for the target there, in the order they are tried; made on first use where create says
// so.
struct CopyPlace {
    Folder folder;
    std::string stem;
};
std::vector<CopyPlace> otherCopyPlaces(const Target& target, bool create);

struct MadeEntry {
    std::string name;
    Kind kind;
    std::int64_t changed; // the last write, in the platform's ticks: only the order counts
};

// The copies of old texts made for stem in folder that hold the user's own text and that no
// saver holds; where removeLeftovers, the files of savers that are gone are removed.
std::vector<MadeEntry> listMade(const Folder& folder, const std::string& stem,
                                bool removeLeftovers);
bool renameIn(const Folder& folder, const std::string& from, const std::string& to);
void removeIn(const Folder& folder, const std::string& name);

} // namespace parvelin::detail
