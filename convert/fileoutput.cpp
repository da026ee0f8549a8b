// SPDX-License-Identifier: GPL-3.0-or-later
#include "output.h"
#include "safefile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace parvelin {

namespace {

// Longer than a window's: nobody is left waiting on a frozen screen, and a script would rather
// its converter waited out another program's short hold on OUT.
constexpr std::chrono::milliseconds kConverterLockWait{10000};

std::string reason(const FileResult& result) {
    if (result.status == FileStatus::RestoreFailed) {
        return (result.error ? result.error.message() : "Write failed") +
               "; the old content could not be put back, a copy of it is in " + result.keptCopy;
    }
    if (result.error.is(LayerError::LockHeld)) {
        return result.error.message() + " for " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(kConverterLockWait).count()) +
               " seconds";
    }
    if (result.error) {
        return result.error.message();
    }
    switch (result.status) {
    case FileStatus::NotRegular:
        return "Not a regular file";
    case FileStatus::Missing:
        return std::strerror(ENOENT);
    default:
        return "Could not be written";
    }
}

// Through the careful file layer: the text gathers beside OUT and replaces it only when the
// whole conversion succeeded; OUT keeps its identity.
class SavedFileOutput final : public Output {
public:
    explicit SavedFileOutput(const std::string& path) : saver_(path, kConverterLockWait) {
        // Finds at once what cannot be written, before any input is read.
        check(saver_.append({}));
    }

    void append(std::string_view bytes) override {
        if (!failed()) {
            check(saver_.append(bytes));
        }
    }

    bool commit() override {
        if (!failed()) {
            const FileResult committed = saver_.commit();
            keptEarlierText(committed.earlierText);
            check(committed);
        }
        return !failed();
    }

    // The saver that is never committed leaves OUT as it was.
    bool discard() override { return true; }

private:
    void check(const FileResult& result) {
        if (!result.ok()) {
            fail(reason(result));
        }
    }

    FileSaver saver_;
};

} // namespace

std::unique_ptr<Output> makeFileOutput(const std::string& path) {
    return std::make_unique<SavedFileOutput>(path);
}

} // namespace parvelin
