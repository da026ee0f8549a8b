// SPDX-License-Identifier: GPL-3.0-or-later
// STAND-IN for the careful file layer's FileSaver (files/safefile.h), used until that layer is
// built: the text is gathered in a temporary file beside the target and renamed over it, so an
// existing file stays whole when the run fails. Unlike FileSaver it makes a new inode (hard
// links break, owner and ACLs are not kept; the mode is).
#include "output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace parvelin {

namespace {

class TemporaryFileOutput final : public Output {
public:
    explicit TemporaryFileOutput(const std::string& path) : path_(path) {
        struct stat status {};
        if (::stat(path_.c_str(), &status) == 0) {
            if (!S_ISREG(status.st_mode)) {
                fail("Not a regular file");
                return;
            }
            mode_ = status.st_mode & 07777;
            if (char* const real = ::realpath(path_.c_str(), nullptr)) {
                path_ = real;
                std::free(real);
            }
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode_ = 0666 & ~mask;
        }
        const std::size_t slash = path_.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        temporary_ = folder + "." + name + ".XXXXXX";
        fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            temporary_.clear();
            fail(std::strerror(errno));
        }
    }

    ~TemporaryFileOutput() override { discard(); }

    void append(std::string_view bytes) override {
        while (!bytes.empty() && !failed()) {
            const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
            if (put < 0) {
                if (errno != EINTR) {
                    fail(std::strerror(errno));
                }
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    bool commit() override {
        if (!failed() && (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0)) {
            fail(std::strerror(errno));
        }
        if (!failed()) {
            const int closed = ::close(fd_);
            fd_ = -1;
            if (closed != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
                fail(std::strerror(errno));
            } else {
                temporary_.clear();
            }
        }
        discard();
        return !failed();
    }

    bool discard() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
            temporary_.clear();
        }
        return true;
    }

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    mode_t mode_ = 0;
};

} // namespace

std::unique_ptr<Output> makeFileOutput(const std::string& path) {
    return std::make_unique<TemporaryFileOutput>(path);
}

} // namespace parvelin
