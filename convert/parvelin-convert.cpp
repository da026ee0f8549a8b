// SPDX-License-Identifier: GPL-3.0-or-later
// parvelin-convert: the window's conversion for scripts. Reads a file or standard input in
// pieces and writes what the window would save after loading it into one pane and converting
// it into the other.

#include "cores.h"
#include "options.h"
#include "output.h"
#include "partconvert.h"
#include "piecereader.h"
#include "posixio.h"
#include "process.h"
#include "streamconvert.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using parvelin::Cipher;
using parvelin::PieceReader;

constexpr std::string_view kProgram = "parvelin-convert";
constexpr int kFileProblem = 1;
constexpr int kWrongUsage = 2;
// Below this a file is converted on one thread: starting others would take longer.
constexpr off_t kPartsFrom = 4 * 1024 * 1024;
// Three at most: on five processors a fourth made a file's conversion a sixth faster for an
// eighth more CPU time, the copies out of the page cache then waiting on memory.
constexpr unsigned kWorkers = 3;

constexpr std::string_view kUsage =
    "Usage: parvelin-convert --encrypt|--decrypt [-o OUT] [FILE]\n"
    "Converts FILE, or standard input when FILE is - or absent, as Parvelin does when the file\n"
    "is loaded into one pane, converted into the other, and that pane is saved. Writes standard\n"
    "output, or OUT.\n"
    "\n"
    "  -e, --encrypt       encrypt (plain text in, encrypted text out)\n"
    "  -d, --decrypt       decrypt (encrypted text in, plain text out)\n"
    "  -o, --output=OUT    write OUT, replaced only when the whole conversion succeeded;\n"
    "                      -, /dev/stdout and /dev/fd/N are written as they are\n"
    "      --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 for a problem with a file, 2 for wrong usage.\n";

using Options = parvelin::ConvertOptions;

void say(const std::string& line) {
    const std::string text = std::string(kProgram) + ": " + line + "\n";
    // Nothing better can be done when standard error itself fails.
    static_cast<void>(parvelin::posix::writeAll(STDERR_FILENO, text));
}

bool isStandardStream(const std::optional<std::string>& name) {
    return !name || *name == "-";
}

int writeStandardOutput(const parvelin::StandardStreams& streams, std::string_view text) {
    if (streams.wereClosed[STDOUT_FILENO]) {
        say("standard output: " + std::string(std::strerror(EBADF)));
        return kFileProblem;
    }
    parvelin::StdoutOutput out;
    out.append(text);
    if (!out.commit()) {
        say("standard output: " + out.failure());
        return kFileProblem;
    }
    return 0;
}

// Returns the system's error number of a failed read, or 0.
int convertStream(int in, Cipher cipher, parvelin::Output& out) {
    // What one piece gives goes out in one write: a pipe passes pieces of a megabyte for the
    // cost of the converter's pieces of tens of kilobytes.
    std::string converted;
    parvelin::StreamConverter converter(
        cipher, [&converted](std::string_view bytes) { converted.append(bytes); });
    PieceReader reader(in);
    for (;;) {
        const PieceReader::Piece piece = reader.next();
        if (piece.error != 0) {
            return piece.error;
        }
        if (piece.bytes.empty()) {
            break;
        }
        converter.convert(piece.bytes);
        out.append(converted);
        converted.clear();
        if (out.failed()) {
            return 0;
        }
    }
    converter.finish();
    out.append(converted);
    return 0;
}

int convertFileInParts(int in, off_t at, Cipher cipher, parvelin::Output& out) {
    parvelin::PartPlan plan;
    plan.workers = std::min(parvelin::usableProcessors(), kWorkers);
    const parvelin::PartsResult result = parvelin::convertInParts(in, at, cipher, out, plan);
    // As a program that read it would, leaves a shared descriptor after what it took.
    static_cast<void>(parvelin::posix::seekTo(in, result.end));
    return result.error;
}

// A descriptor closed when the program started reads and writes as closed, not as the null
// device that holds its place.
bool isOpen(const parvelin::StandardStreams& streams, int fd) {
    struct stat status {};
    return (fd > STDERR_FILENO || !streams.wereClosed[static_cast<std::size_t>(fd)]) &&
           parvelin::posix::statusOf(fd, status);
}

int run(const Options& options, const parvelin::StandardStreams& streams) {
    if (options.help) {
        return writeStandardOutput(streams, kUsage);
    }
    if (options.version) {
        return writeStandardOutput(streams, std::string(kProgram) + " " PARVELIN_VERSION "\n");
    }

    const bool fromStdin = isStandardStream(options.input);
    const std::string inputName = fromStdin ? "standard input" : *options.input;
    int in = STDIN_FILENO;
    if (fromStdin && !isOpen(streams, in)) {
        say(inputName + ": " + std::strerror(EBADF));
        return kFileProblem;
    }
    if (!fromStdin) {
        parvelin::posix::Fd opened = parvelin::posix::openFile(*options.input, O_RDONLY);
        if (!opened) {
            say(inputName + ": " + std::strerror(errno));
            return kFileProblem;
        }
        // Open until the program ends: a reading thread may still be in a read on it.
        in = opened.release();
    }
    // Refused before any output exists (reading one would fail too, with a less clear reason).
    struct stat status {};
    if (parvelin::posix::statusOf(in, status) && S_ISDIR(status.st_mode)) {
        say(inputName + ": " + std::strerror(EISDIR));
        return kFileProblem;
    }

    // A name for a descriptor of the program's own is written as it is: a file behind it keeps
    // what it holds, and takes the output where it appends.
    const std::optional<int> descriptor =
        options.output ? parvelin::descriptorNamed(*options.output) : STDOUT_FILENO;
    const std::string outputName =
        descriptor == STDOUT_FILENO ? "standard output" : *options.output;
    std::unique_ptr<parvelin::Output> out;
    if (descriptor) {
        if (!isOpen(streams, *descriptor)) {
            say(outputName + ": " + std::strerror(EBADF));
            return kFileProblem;
        }
        // Reading on into what was just written would never end, and fill the disk.
        if (parvelin::wouldReadItsOwnOutput(in, *descriptor)) {
            say(inputName + ": input file is output file");
            return kFileProblem;
        }
        // A piece's output goes out in one write: through a pipe of the usual 64 KiB, a write
        // of a megabyte waits on the reader sixteen times.
        PieceReader::widenPipe(*descriptor);
        out = std::make_unique<parvelin::StdoutOutput>(*descriptor);
    } else {
        out = parvelin::makeFileOutput(*options.output);
    }
    if (out->failed()) {
        say(outputName + ": " + out->failure());
        return kFileProblem;
    }

    // A big file is read and converted in parts on several threads, anything else as it comes.
    const off_t at = S_ISREG(status.st_mode) ? parvelin::posix::positionOf(in) : -1;
    const int error = at >= 0 && status.st_size - at >= kPartsFrom
                          ? convertFileInParts(in, at, *options.cipher, *out)
                          : convertStream(in, *options.cipher, *out);
    if (error != 0) {
        // With -o the output file is left as it was; on standard output part of the
        // conversion may already be out, and the reader must know it is incomplete.
        say(inputName + ": " + std::strerror(error) +
            (out->discard() ? "; nothing was written" : "; the output is incomplete"));
        return kFileProblem;
    }
    const bool committed = out->commit();
    // Told whatever the commit did: the copy is marked as named, and a later save removes it.
    if (!out->earlierText().empty()) {
        say(outputName + ": a save of this file did not finish; its earlier text is kept in \"" +
            out->earlierText() + '"');
    }
    if (!committed) {
        say(outputName + ": " + out->failure());
        return kFileProblem;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened, and before any thread starts (threads take the handlers).
    const std::optional<parvelin::StandardStreams> streams = parvelin::openStandardStreams();
    if (!streams) {
        say("/dev/null cannot be opened in place of a closed standard descriptor");
        return kFileProblem;
    }
    parvelin::removeUnfinishedOutputOnSignals();
    // Under a file-size limit a write must fail with EFBIG, which is reported, rather than end
    // the program half way. SIGPIPE keeps its default: a reader that goes away ends us quietly.
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    try {
        const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        Options options;
        try {
            options = parvelin::parseConvertOptions(args);
        } catch (const parvelin::UsageError& error) {
            say(error.reason + " (see " + std::string(kProgram) + " --help)");
            return kWrongUsage;
        }
        return run(options, *streams);
    } catch (const std::exception& error) {
        say(error.what());
        return kFileProblem;
    }
}
