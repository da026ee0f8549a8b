// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The careful file layer: every read and write of a user's file or of the settings file goes
// through here. The file layer (files/) is the one place that calls the operating system for
// files: this shared part, one unit a platform, and posixio.h, which the converter uses too.
// Paths are byte strings in the system's encoding (UTF-8 on Windows).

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

struct FileResult {
    FileStatus status = FileStatus::Ok;
    int error = 0;        // the system's error number behind the status, 0 when none
    std::string keptCopy; // with RestoreFailed: a copy of the old content, on disk
    bool ok() const { return status == FileStatus::Ok; }
};

// Reads a regular file in pieces, handing each to sink: opened without blocking, checked on the
// opened descriptor, and read no further than the length it had when it was opened.
FileResult readFile(const std::string& path,
                    const std::function<void(std::string_view piece)>& sink);

// Saves bytes under the name. An existing file keeps its identity: the same inode receives the
// text, so that hard links, owner, group, mode, ACLs and extended attributes stay; a symbolic
// link is followed. A failure leaves the old content as it was.
FileResult saveFile(const std::string& path, std::string_view bytes);

// The same promises for output whose length is not known until it ends: the pieces are
// gathered beside the target (in memory where its folder takes no new file) and put in place by
// commit(). Destroying a saver that was not committed leaves the target as it was.
class FileSaver {
public:
    explicit FileSaver(std::string path);
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    FileResult append(std::string_view piece);
    FileResult commit();

private:
    struct State;
    std::string path_;
    std::unique_ptr<State> state_;
};

} // namespace parvelin
