// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The careful file layer: every read and write of a user's file or of the settings file goes
// through here. The file layer (files/) is the one place that calls the operating system for
// files: this shared part, one unit a platform, and posixio.h, which the converter uses too.
// Paths are byte strings in the system's encoding (UTF-8 on Windows).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parvelin {

enum class FileStatus {
    Ok,
    Missing,       // nothing at the name
    NotRegular,    // a directory, FIFO, socket or device: never opened for writing, never waited on
    OpenFailed,    // there is a file, and it could not be opened
    ReadFailed,    // reading stopped part way
    WriteFailed,   // the new text could not be put in place; the old file is as it was
    RestoreFailed, // the old text could not be put back either; keptCopy says where it is
};

// Why a file could not be read or saved: the system's own error (errno on Linux, GetLastError's
// code on Windows) or one of the layer's, so that no system code ever stands for one of ours.
enum class ErrorDomain : unsigned char { None, System, Layer };

enum class LayerError : int {
    LockHeld = 1,    // another program held a lock on the file for the whole wait
    Raced,           // another save changed the file between the look and the write: try again
    KeptChanging,    // ... at every try
    UsedAfterCommit, // a saver asked for more after its text was put in place
};

struct FileError {
    ErrorDomain domain = ErrorDomain::None;
    int code = 0;

    static FileError system(int code) { return {ErrorDomain::System, code}; }
    static FileError layer(LayerError code) { return {ErrorDomain::Layer, static_cast<int>(code)}; }
    explicit operator bool() const { return domain != ErrorDomain::None; }
    bool is(LayerError which) const { return *this == layer(which); }
    bool operator==(const FileError&) const = default;
    // The reason in words, without a closing full stop: the system's own for its errors.
    std::string message() const;
};

struct FileResult {
    FileStatus status = FileStatus::Ok;
    FileError error;      // what is behind the status; none where the status says it all
    std::string keptCopy; // with RestoreFailed: a copy of the old content, on disk
    // Where the text a file held before an interrupted save of it is kept, found by a read or
    // a save of that file; empty when there is none.
    std::string earlierText;
    bool ok() const { return status == FileStatus::Ok; }
};

// Symbolic links are followed, here and by the savers, only as the kernel's protected_symlinks
// rule would follow them: in a sticky folder that anyone may write, only the user's own and the
// folder owner's (OpenFailed otherwise). On Windows the same holds for symbolic links and
// junctions in a folder whose access list lets others add to it; the system's own are followed.

// Reads a regular file in pieces, handing each to sink: opened without blocking, checked on the
// opened descriptor, and read no further than the length it had when it was opened; a file that
// says it is empty (those of /proc and /sys) is read to its end. Not only a read: where an
// interrupted save kept the file's earlier text, earlierText names the copy, which is marked as
// told of from then on, so that the next successful save removes it.
FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink);

// How long a save tries again while another program holds a lock on the file before it fails
// (OpenFailed or WriteFailed, LayerError::LockHeld): short, since a window waits meanwhile.
inline constexpr std::chrono::milliseconds kSaveLockWait{2000};

// Saves bytes under the name. An existing file keeps its identity: the same inode receives the
// text, so that hard links, owner, group, mode, ACLs and extended attributes stay. A failure
// leaves the old content as it was. A save holds a lock on the file for the whole write, so
// that two saves at once leave one whole text; one killed part way leaves the old or the new
// text whole, or, where it wrote in place, the whole old text in a copy that earlierText names
// at the next read or save of the file and that a later save removes (Linux). A FileSaver given
// the bytes whole (commitFrom).
FileResult saveFile(const std::string& path, std::string_view bytes);

// The same promises for output whose length is not known until it ends: the pieces are
// gathered beside the target (where its folder takes no new file, in a nameless file in $TMPDIR,
// or /tmp) and put in place by commit(). Destroying a saver that was not committed leaves the
// target as it was.
class FileSaver {
public:
    // lockWait: how long to try again for a lock that another program holds on the target.
    explicit FileSaver(std::string path, std::chrono::milliseconds lockWait = kSaveLockWait);
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    FileResult append(std::string_view piece);
    FileResult commit();
    // Appends text and commits. The caller keeps text unchanged until this returns, so that a
    // saver given its whole text this way writes it from there without gathering it.
    FileResult commitFrom(std::string_view text);

private:
    struct State;
    std::string path_;
    std::unique_ptr<State> state_;
};

// Whether a new file can be made in the folder: tried by making one, since permission bits do
// not say it (root passes them; an immutable folder or a read-only mount refuses even root).
// Nothing of the try stays.
bool folderTakesNewFile(const std::string& folder);

// Makes the folder and the missing ones on its way, as a program's folders are made (the mode
// from the umask on Linux); Ok where it is there already.
FileResult makeFolders(const std::string& path);

// Removes the files that savers not yet committed gather their text in; the targets stay as
// they were. For a program about to end: safe in a signal handler on POSIX; on Windows, from a
// console control handler, it waits for a text being put in place, and no saver may put one
// after it.
void removeUnfinishedSaves() noexcept;

} // namespace parvelin
