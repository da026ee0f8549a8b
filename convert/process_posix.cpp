// SPDX-License-Identifier: GPL-3.0-or-later
#include "posixio.h"
#include "process.h"
#include "safefile.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace parvelin {

namespace {

// Both loops in removeUnfinishedOutputOnSignals run over this list, so a signal added here is
// handled and also held back while another's handler runs.
constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

// Runs as a signal handler, possibly in the middle of any other call, so everything it calls has
// to be async-signal-safe.
void endOnSignal(const int signal) {
    removeUnfinishedSaves();
    // Ends as the signal would have, so that the caller sees 128 + signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // A signal stays blocked while its own handler runs: without unblocking it, the raise would
    // stay pending until the handler returned.
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(signal);
}

// Takes the whole text or nothing: "12" gives 12, while "", "3x", "-1" and a number too large for
// int give no value.
std::optional<int> number(std::string_view digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Goes upwards from 0, so that when a descriptor is found closed, those below it are already open
// and the next open gets its number.
std::optional<StandardStreams> openStandardStreams() {
    StandardStreams streams;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat status {};
        if (posix::statusOf(fd, status) || errno != EBADF) {
            continue;
        }
        posix::Fd null = posix::openFile("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // The lowest free number is the one just found closed.
        if (null.get() != fd) {
            return std::nullopt;
        }
        // Released so that the descriptor outlives this scope and goes on holding the number.
        static_cast<void>(null.release());
        streams.wereClosed[static_cast<std::size_t>(fd)] = true;
    }
    return streams;
}

void removeUnfinishedOutputOnSignals() {
    struct sigaction action {};
    action.sa_handler = endOnSignal;
    // The other two wait while one removes the files.
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : kEndingSignals) {
        struct sigaction before {};
        // nohup and a shell's background jobs ignore some of them; so does the program then.
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal, &action, nullptr);
    }
}

std::optional<int> descriptorNamed(const std::string_view name) {
    if (name == "-" || name == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (name == "/dev/stderr") {
        return STDERR_FILENO;
    }
    // A matching folder settles the answer: "/dev/fd/5" gives 5, "/dev/fd/x" gives nothing, and
    // the caller then takes it for a file's name.
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (name.starts_with(folder)) {
            return number(name.substr(folder.size()));
        }
    }
    return std::nullopt;
}

bool wouldReadItsOwnOutput(const int in, const int out) {
    struct stat input {};
    struct stat output {};
    // Device and inode together identify a file whatever name it was opened by. Testing one side
    // for a regular file is enough, since both must be the same file.
    if (!posix::statusOf(in, input) || !posix::statusOf(out, output) || !S_ISREG(output.st_mode) ||
        input.st_dev != output.st_dev || input.st_ino != output.st_ino) {
        return false;
    }
    // With 100 bytes and reading at 40, an output at 40 or beyond gives true, one at 10 gives
    // false unless it appends.
    const off_t reading = posix::positionOf(in);
    if (reading < 0 || reading >= input.st_size) {
        return false; // nothing is left to read
    }
    return posix::appends(out) || posix::positionOf(out) >= reading;
}

} // namespace parvelin
