// SPDX-License-Identifier: GPL-3.0-or-later
// parvelin-convert through real processes: its output against the window's, pipes, and what
// it does when files fail.
#include "cipher.h"
#include "oracles.h"
#include "panetext.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <pty.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using parvelin::Cipher;
using namespace std::string_literals;

struct Launch {
    std::vector<std::string> args = {};
    std::optional<std::string> input =
        std::nullopt; // fed through a pipe; otherwise stdinFd or /dev/null
    int stdinFd = -1;
    int stdoutFd = -1; // otherwise a pipe that is read
    rlim_t fileSizeLimit = RLIM_INFINITY;
    bool ignoreSigpipe = false;
    bool asNobody = false;
    std::size_t readAtMost = std::string::npos; // then the pipe from stdout is closed
};

struct Result {
    int status = -1; // the exit status, or -1 when a signal ended the program
    int signal = 0;
    std::string out;
    std::string err;
};

std::string readAll(int fd, std::size_t atMost = std::string::npos) {
    std::string text;
    char buffer[65536];
    while (text.size() < atMost) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

Result run(const Launch& launch) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (launch.input) {
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    }
    if (launch.stdoutFd < 0) {
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    std::vector<std::string> argv;
    // Only root needs to become someone else to be refused; anyone else already is.
    if (launch.asNobody && ::geteuid() == 0) {
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    argv.push_back(PARVELIN_CONVERT);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) {
        cargv.push_back(arg.data());
    }
    cargv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        const int stdinFd = launch.input          ? in[0]
                            : launch.stdinFd >= 0 ? launch.stdinFd
                                                  : ::open("/dev/null", O_RDONLY);
        ::dup2(stdinFd, STDIN_FILENO);
        ::dup2(launch.stdoutFd >= 0 ? launch.stdoutFd : out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // As a shell or a script would leave them: the program must see to SIGXFSZ itself.
        std::signal(SIGXFSZ, SIG_DFL);
        std::signal(SIGPIPE, launch.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::execvp(cargv[0], cargv.data());
        std::_Exit(127);
    }
    ::close(err[1]);
    std::thread feeder;
    if (launch.input) {
        ::close(in[0]);
        feeder = std::thread([fd = in[1], &input = *launch.input] {
            std::signal(SIGPIPE, SIG_IGN);
            std::string_view rest = input;
            while (!rest.empty()) {
                const ssize_t put = ::write(fd, rest.data(), rest.size());
                if (put <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(put));
            }
            ::close(fd);
        });
    }
    Result result;
    std::thread errors([&] { result.err = readAll(err[0]); });
    if (launch.stdoutFd < 0) {
        ::close(out[1]);
        result.out = readAll(out[0], launch.readAtMost);
        ::close(out[0]);
    }
    errors.join();
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (feeder.joinable()) {
        feeder.join();
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

const char* option(Cipher cipher) {
    return cipher == Cipher::Encrypt ? "--encrypt" : "--decrypt";
}

// Several pieces' worth of lines in every form, so that pieces end anywhere in them.
std::string bigText() {
    std::mt19937 random(13);
    const std::string_view parts[] = {
        "plain line ", "\xC3\xA9", "\r\n", "\n", "\r",
        "~\x7F ",      "\xE2\x82", "\xFF", "\t", std::string_view("\0", 1)};
    std::string text;
    while (text.size() < 3'500'000) {
        text += parts[random() % std::size(parts)];
        text += std::string(random() % 90, static_cast<char>('!' + random() % 90));
    }
    return text;
}

class Convert : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/parvelin-convert-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        if (mounted) {
            ::umount2(small.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The folder holds nothing but the named files: no temporary file was left behind.
    void expectOnly(const fs::path& folder, const std::vector<std::string>& names) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, names);
    }

    fs::path dir;
    fs::path small;
    bool mounted = false;
};

TEST_F(Convert, GivesWhatTheWindowSavesFromAFileStdinOrToOut) {
    const std::string files[] = {
        "",
        "mePlain",
        "abc\r\n",
        "a\nb\rc\r\n\r\nd",
        "\xEF\xBB\xBF"
        "first\nsecond",
        "\xC3\xA9t\xC3\xA9 \xC3\xBF \xE2\x82\x41 \xFF\xFE",
        "\f\t~ \x7F\0 end"s,
        std::string(100'000, 'x') + "\n" + std::string(70'000, '~'),
    };
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        for (const std::string& file : files) {
            SCOPED_TRACE(option(cipher) + " "s + ::testing::PrintToString(file.substr(0, 40)));
            const std::string expected = windowResult(file, cipher);
            writeFile(dir / "in", file);

            const Result named = run({.args = {option(cipher), dir / "in"}});
            EXPECT_EQ(named.status, 0) << named.err;
            EXPECT_EQ(named.out, expected);
            EXPECT_EQ(named.err, "");

            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{option(cipher)}, {option(cipher), "-"}}) {
                const Result piped = run({.args = args, .input = file});
                EXPECT_EQ(piped.status, 0) << piped.err;
                EXPECT_EQ(piped.out, expected);
            }

            const Result saved = run({.args = {option(cipher), "-o", dir / "out", dir / "in"}});
            EXPECT_EQ(saved.status, 0) << saved.err;
            EXPECT_EQ(saved.out, "");
            EXPECT_EQ(readFile(dir / "out"), expected);
        }
    }
    expectOnly(dir, {"in", "out"});
}

TEST_F(Convert, OutKeepsItsIdentityAndMayBeTheInput) {
    const std::string text = "plain\ntext\n";
    writeFile(dir / "file", text);
    ASSERT_EQ(::chmod((dir / "file").c_str(), 0640), 0);
    ASSERT_EQ(::link((dir / "file").c_str(), (dir / "link").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &before), 0);
    const Result result = run({.args = {"-e", "-o", dir / "file", dir / "file"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "file"), windowResult(text, Cipher::Encrypt));
    EXPECT_EQ(readFile(dir / "link"), readFile(dir / "file")) << "the hard link sees the new text";
    struct stat after {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(Convert, PipesOfManyPieces) {
    const std::string text = bigText();
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        const Result result = run({.args = {option(cipher)}, .input = text});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out == windowResult(text, cipher)) << option(cipher);
    }
    // "-o -" is standard output; after "--" a name that starts with "-" is a file.
    writeFile(dir / "-x", "abc\n");
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    const Result dashes = run({.args = {"-e", "-o", "-", "--", "-x"}});
    EXPECT_EQ(dashes.status, 0) << dashes.err;
    EXPECT_EQ(dashes.out, "bcd\r\n");
    ASSERT_EQ(::chdir("/"), 0);
    // A round trip of plain printable text, as scripts would do it.
    const std::string printable = "Some text ~ with tildes\nand lines\n";
    const Result there = run({.args = {"-e"}, .input = printable});
    const Result back = run({.args = {"-d"}, .input = there.out});
    EXPECT_EQ(back.out, "Some text ~ with tildes\r\nand lines\r\n");
}

// A file big enough to be read in parts on several threads: by name, to OUT, and as standard
// input that a script has already read some of, which is left at the end as a reader leaves it.
TEST_F(Convert, BigFilesInParts) {
    std::string text;
    while (text.size() < 9'000'000) {
        text += bigText();
    }
    writeFile(dir / "in", text);
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        SCOPED_TRACE(option(cipher));
        const std::string expected = windowResult(text, cipher);
        const Result named = run({.args = {option(cipher), dir / "in"}});
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_TRUE(named.out == expected);

        const Result saved = run({.args = {option(cipher), "-o", dir / "out", dir / "in"}});
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(readFile(dir / "out") == expected);

        const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        const off_t skipped = 1'000'003;
        ASSERT_EQ(::lseek(in, skipped, SEEK_SET), skipped);
        const Result rest = run({.args = {option(cipher)}, .stdinFd = in});
        EXPECT_EQ(rest.status, 0) << rest.err;
        EXPECT_TRUE(rest.out == windowResult(std::string_view(text).substr(skipped), cipher));
        EXPECT_EQ(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(text.size()));
        ::close(in);
    }
}

// A terminal on both sides, as for someone who types into the converter.
TEST_F(Convert, ATerminalInAndOut) {
    int terminal = -1;
    int program = -1;
    ASSERT_EQ(::openpty(&terminal, &program, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::fcntl(terminal, F_SETFD, FD_CLOEXEC), 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(program, &mode), 0);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // only the converter's output comes back
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST); // and its CR LF as it wrote them
    ASSERT_EQ(::tcsetattr(program, TCSANOW, &mode), 0);
    // A typed line, then Ctrl+D at the start of the next, which ends the input.
    const std::string_view typed = "mePlain\n\x04";
    ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const Result result = run({.args = {"-e"}, .stdinFd = program, .stdoutFd = program});
    ::close(program);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readAll(terminal, 9), "nfQmbjo\r\n");
    ::close(terminal);
}

TEST_F(Convert, WrongUsageExitsWithTwo) {
    const std::vector<std::string> cases[] = {
        {},
        {"--encrypt", "--decrypt"},
        {"--encrypt", "--frobnicate"},
        {"-x"},
        {"--encrypt", "a", "b"},
        {"--encrypt", "-o"},
        {"--encrypt", "-o", "a", "-o", "b"},
        {"file-only"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Result result = run({.args = args, .input = "never read"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("parvelin-convert: ")) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

TEST_F(Convert, HelpAndVersion) {
    const Result help = run({.args = {"--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: parvelin-convert --encrypt|--decrypt [-o OUT] [FILE]"))
        << help.out;
    EXPECT_EQ(help.err, "");
    const Result version = run({.args = {"--version"}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "parvelin-convert " PARVELIN_VERSION "\n");
}

// Every failure: one line naming the file and the reason, exit status 1, and an existing OUT
// exactly as it was.
TEST_F(Convert, FileProblemsLeaveAnExistingOutAsItWas) {
    const std::string old = "the old text\r\n";
    writeFile(dir / "out", old);
    writeFile(dir / "in", "some plain text\n");
    writeFile(dir / "secret", "for root only\n");
    // Unreadable even to its owner, unless that is root.
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    fs::create_directory(dir / "folder");

    struct Case {
        std::string what;
        Launch launch;
        std::string message;
    };
    const std::string out = dir / "out";
    const Case cases[] = {
        {"missing input",
         {.args = {"-e", "-o", out, dir / "missing"}},
         "parvelin-convert: " + (dir / "missing").string() + ": No such file or directory\n"},
        {"a folder as input",
         {.args = {"-e", "-o", out, dir / "folder"}},
         "parvelin-convert: " + (dir / "folder").string() + ": Is a directory\n"},
        {"unreadable input",
         {.args = {"-e", "-o", out, dir / "secret"}, .asNobody = true},
         "parvelin-convert: " + (dir / "secret").string() + ": Permission denied\n"},
        {"a folder as output",
         {.args = {"-e", "-o", dir / "folder", dir / "in"}},
         "parvelin-convert: " + (dir / "folder").string() + ": Not a regular file\n"},
        {"output in a missing folder",
         {.args = {"-e", "-o", dir / "missing" / "out", dir / "in"}},
         "parvelin-convert: " + (dir / "missing" / "out").string() +
             ": No such file or directory\n"},
        {"a size limit",
         {.args = {"-e", "-o", out, dir / "in"}, .fileSizeLimit = 4},
         "parvelin-convert: " + out + ": File too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = run(c.launch);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(readFile(out), old);
    }
    // Unreadable standard input: nothing of it reaches OUT, or standard output.
    const int writeOnly = ::open((dir / "in").c_str(), O_WRONLY);
    const Result toOut = run({.args = {"-e", "-o", out}, .stdinFd = writeOnly});
    EXPECT_EQ(toOut.status, 1);
    EXPECT_EQ(toOut.err,
              "parvelin-convert: standard input: Bad file descriptor; nothing was written\n");
    EXPECT_EQ(readFile(out), old);
    const Result toStdout = run({.args = {"-e"}, .stdinFd = writeOnly});
    EXPECT_EQ(toStdout.status, 1);
    EXPECT_EQ(toStdout.out, "");
    EXPECT_EQ(toStdout.err,
              "parvelin-convert: standard input: Bad file descriptor; nothing was written\n");
    ::close(writeOnly);
    expectOnly(dir, {"folder", "in", "out", "secret"});
}

TEST_F(Convert, AFullDiskLeavesAnExistingOutAsItWas) {
    small = dir / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
    }
    mounted = true;
    const std::string old = "the old text\r\n";
    writeFile(small / "out", old);
    writeFile(dir / "in", std::string(300'000, 'x'));
    const Result result = run({.args = {"-e", "-o", small / "out", dir / "in"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "parvelin-convert: " + (small / "out").string() + ": No space left on device\n");
    EXPECT_EQ(readFile(small / "out"), old);
    expectOnly(small, {"out"});
}

TEST_F(Convert, OutputThatIsNoRegularFileIsRefused) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    writeFile(dir / "in", "text\n");
    // A reader that opened the FIFO would block here for ever: the program must not open it.
    const Result result = run({.args = {"-e", "-o", fifo, dir / "in"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "parvelin-convert: " + fifo.string() + ": Not a regular file\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(Convert, StandardOutputThatFails) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const Result result = run({.args = {"-e"}, .input = "text\n", .stdoutFd = full});
    ::close(full);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "parvelin-convert: standard output: No space left on device\n");

    // A reader that goes away: SIGPIPE ends the program quietly, as it does cat; where SIGPIPE
    // is ignored, the broken pipe is reported.
    const std::string text = bigText();
    const Result quiet = run({.args = {"-e"}, .input = text, .readAtMost = 10});
    EXPECT_EQ(quiet.signal, SIGPIPE);
    EXPECT_EQ(quiet.err, "");
    const Result told =
        run({.args = {"-e"}, .input = text, .ignoreSigpipe = true, .readAtMost = 10});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.err, "parvelin-convert: standard output: Broken pipe\n");
}

} // namespace
