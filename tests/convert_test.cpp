// SPDX-License-Identifier: GPL-3.0-or-later
// parvelin-convert through real processes: its output against the window's, pipes, and what
// it does when files fail.
#include "cipher.h"
#include "filefaults.h"
#include "oracles.h"
#include "panetext.h"
#include "rownames.h"
#include "sanitizers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/fs.h>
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
    int stdoutFd = -1;            // otherwise a pipe that is read
    int fd3 = -1;                 // given to the program as its descriptor 3
    std::vector<int> closed = {}; // of 0, 1 and 2, closed when the program starts
    rlim_t fileSizeLimit = RLIM_INFINITY;
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    bool ignoreSigpipe = false;
    bool ignoreSighup = false; // as nohup starts it
    bool asNobody = false;
    std::optional<std::string> tmpdir = std::nullopt; // TMPDIR, otherwise as the test's
    bool withoutHome = false; // neither HOME nor XDG_STATE_HOME: no per-user folder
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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// A converter that runs while the test feeds it: its standard input is a pipe the test writes,
// or what the launch names; standard error is gathered as it comes.
class Started {
public:
    explicit Started(const Launch& launch) {
        // A program that ended early makes feed() fail, rather than end the test.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2];
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        if (launch.stdinFd < 0) {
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
        // Made before the fork: the child of a process with threads may not allocate.
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string_view setting = *variable;
            if ((setting.starts_with("TMPDIR=") && launch.tmpdir) ||
                ((setting.starts_with("HOME=") || setting.starts_with("XDG_STATE_HOME=")) &&
                 launch.withoutHome)) {
                continue;
            }
            environment.emplace_back(setting);
        }
        if (launch.tmpdir) {
            environment.push_back("TMPDIR=" + *launch.tmpdir);
        }
        std::vector<char*> cenv;
        for (std::string& variable : environment) {
            cenv.push_back(variable.data());
        }
        cenv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(launch.stdinFd >= 0 ? launch.stdinFd : in[0], STDIN_FILENO);
            ::dup2(launch.stdoutFd >= 0 ? launch.stdoutFd : out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // dup2 onto itself would leave the descriptor to close at exec.
            if (launch.fd3 == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (launch.fd3 >= 0) {
                ::dup2(launch.fd3, 3);
            }
            for (const int fd : launch.closed) {
                ::close(fd);
            }
            // As a shell or a script would leave them: the program must see to SIGXFSZ itself.
            std::signal(SIGXFSZ, SIG_DFL);
            std::signal(SIGPIPE, launch.ignoreSigpipe ? SIG_IGN : SIG_DFL);
            // Whatever the test's own shell ignores, so that the program sees the launch's.
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGHUP, launch.ignoreSighup ? SIG_IGN : SIG_DFL);
            const rlimit size{launch.fileSizeLimit, launch.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &size);
            const rlimit space{launch.addressSpaceLimit, launch.addressSpaceLimit};
            ::setrlimit(RLIMIT_AS, &space);
            ::execvpe(cargv[0], cargv.data(), cenv.data());
            std::_Exit(127);
        }
        ::close(err[1]);
        errors_ = std::thread([this, fd = err[0]] {
            err_ = readAll(fd);
            ::close(fd);
        });
        if (launch.stdinFd < 0) {
            ::close(in[0]);
            in_ = in[1];
        }
        if (launch.stdoutFd < 0) {
            ::close(out[1]);
            out_ = out[0];
        }
    }
    ~Started() {
        closeInput();
        if (out_ >= 0) {
            ::close(out_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_.joinable()) {
            errors_.join();
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }
    // False once the program no longer reads.
    bool feed(std::string_view bytes) { return writeAll(in_, bytes); }
    void closeInput() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    // Waits for the end, reading standard output until then.
    Result finish(std::size_t readAtMost = std::string::npos) {
        Result result;
        if (out_ >= 0) {
            result.out = readAll(out_, readAtMost);
            ::close(out_);
            out_ = -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        errors_.join();
        result.err = err_;
        if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
        return result;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread errors_;
    std::string err_;
};

Result run(const Launch& launch) {
    Launch given = launch;
    int null = -1;
    if (!launch.input && launch.stdinFd < 0) {
        null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        given.stdinFd = null;
    }
    Started started(given);
    std::thread feeder;
    if (launch.input) {
        feeder = std::thread([&started, &input = *launch.input] {
            started.feed(input);
            started.closeInput();
        });
    }
    Result result = started.finish(launch.readAtMost);
    if (feeder.joinable()) {
        feeder.join();
    }
    if (null >= 0) {
        ::close(null);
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
        for (const fs::path& folder : immutable) {
            EXPECT_TRUE(filefaults::setInodeFlag(folder, FS_IMMUTABLE_FL, false)) << folder;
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

    // A folder that takes no new file, even from root; the files in it stay writable.
    bool makeImmutable(const fs::path& folder) {
        if (!filefaults::setInodeFlag(folder, FS_IMMUTABLE_FL, true)) {
            return false;
        }
        immutable.push_back(folder);
        return true;
    }

    fs::path dir;
    fs::path small;
    bool mounted = false;
    std::vector<fs::path> immutable;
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

// A pipe to the reader is widened to take a piece's output in one hand-over, for a user as for
// root (a user may ask for up to the system's pipe-max-size, a megabyte by default).
TEST_F(Convert, WidensThePipeToItsReader) {
    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as this user");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const Result result =
            run({.args = {"-e"}, .input = "abc\n", .stdoutFd = fds[1], .asNobody = asNobody});
        ::close(fds[1]);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(::fcntl(fds[0], F_GETPIPE_SZ), 1024 * 1024);
        EXPECT_EQ(readAll(fds[0]), "bcd\r\n");
        ::close(fds[0]);
    }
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
    // As in GNU tools, the first of them ends the reading: what follows is not looked at.
    const Result helpFirst = run({.args = {"-e", "--he", "--frobnicate", "-o"}});
    EXPECT_EQ(helpFirst.status, 0) << helpFirst.err;
    EXPECT_EQ(helpFirst.out, help.out);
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

// Another program's lock on OUT is waited out for a stated time, never for ever; then the
// converter ends, naming OUT and why, and OUT keeps its text.
TEST_F(Convert, ALockAnotherProgramHoldsOnOutIsWaitedForBoundedTime) {
    struct Case {
        const char* what;
        int command;
        short type;
        bool twoNames; // a shared lock keeps only a write in place off
    };
    const std::string old = "the old text\r\n";
    const std::string out = dir / "out";
    writeFile(dir / "in", "some plain text\n");
    for (const Case& c : {Case{"a POSIX read lock, OUT with two names", F_SETLK, F_RDLCK, true},
                          Case{"an OFD write lock", F_OFD_SETLK, F_WRLCK, false}}) {
        SCOPED_TRACE(c.what);
        writeFile(out, old);
        if (c.twoNames) {
            ASSERT_EQ(::link(out.c_str(), (dir / "second").c_str()), 0);
        }
        // Not handed on to the converter, which is another program here.
        const int held = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock lock {};
        lock.l_type = c.type;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(held, c.command, &lock), 0);
        const auto start = std::chrono::steady_clock::now();
        const Result result = run({.args = {"-e", "-o", out, dir / "in"}});
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(held);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "parvelin-convert: " + out +
                                  ": Another program held a lock on it for 10 seconds\n");
        EXPECT_LT(took, std::chrono::seconds(15));
        EXPECT_EQ(readFile(out), old);
        expectOnly(dir, c.twoNames ? std::vector<std::string>{"in", "out", "second"}
                                   : std::vector<std::string>{"in", "out"});
        fs::remove(dir / "second");
    }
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

// A file read in parts, whose output fails part of the way: what went out is the start of the
// text, in order, and the failure is reported once.
TEST_F(Convert, StandardOutputThatFailsWhileAFileIsReadInParts) {
    std::string text;
    while (text.size() < 9'000'000) {
        text += bigText();
    }
    writeFile(dir / "in", text);
    const std::string expected = windowResult(text, Cipher::Encrypt);
    const struct {
        const char* what;
        const char* out;
        rlim_t limit;
        const char* reason;
    } cases[] = {
        {"a full device", "/dev/full", RLIM_INFINITY, "No space left on device"},
        {"a file at its size limit", "limited", 3'000'001, "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = c.out[0] == '/' ? std::string(c.out) : (dir / c.out).string();
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const Result result =
            run({.args = {"-e", dir / "in"}, .stdoutFd = fd, .fileSizeLimit = c.limit});
        ::close(fd);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "parvelin-convert: standard output: " + std::string(c.reason) + "\n");
        if (c.limit != RLIM_INFINITY) {
            EXPECT_TRUE(readFile(out) == expected.substr(0, c.limit));
        }
    }
}

// ---- Links planted in a shared folder ----

struct PlantedLinkCase {
    std::string what;
    uid_t linkOwner;
    uid_t folderOwner; // of the sticky folder that anyone may write
    bool dangling;     // the link points where root would make a file
    bool followed;
};

class ConvertThroughAPlantedLink : public Convert,
                                   public ::testing::WithParamInterface<PlantedLinkCase> {};

// Root runs `-o LINK` where LINK stands in a sticky folder that anyone may write: another
// user's link there is not followed, so root's own file is not written and no file is made
// where a dangling one points; root's own link and the folder owner's are followed.
TEST_P(ConvertThroughAPlantedLink, IsFollowedOnlyAsTheKernelsRuleAllows) {
    const PlantedLinkCase& row = GetParam();
    if (!filefaults::isRoot()) {
        GTEST_SKIP() << "root gives the link and the folder their owners";
    }
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path shared = dir / "shared";
    fs::create_directory(elsewhere);
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), row.folderOwner, row.folderOwner), 0);
    const std::string secret = "root's own text\n";
    const fs::path target = elsewhere / (row.dangling ? "new" : "victim");
    struct stat before {};
    if (!row.dangling) {
        writeFile(target, secret);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
    }
    const fs::path link = shared / "out";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), row.linkOwner, row.linkOwner), 0);
    writeFile(dir / "in", "some plain text\n");

    const Result result = run({.args = {"-e", "-o", link, dir / "in"}});

    struct stat after {};
    const bool there = ::stat(target.c_str(), &after) == 0;
    if (row.followed) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(there);
        EXPECT_EQ(readFile(target), windowResult("some plain text\n", Cipher::Encrypt));
        if (!row.dangling) {
            EXPECT_EQ(after.st_mode, before.st_mode) << "the file keeps its mode";
        }
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "parvelin-convert: " + link.string() + ": Permission denied\n");
        if (row.dangling) {
            EXPECT_FALSE(there) << "a refused dangling link made its target";
        } else {
            ASSERT_TRUE(there);
            EXPECT_EQ(readFile(target), secret);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    expectOnly(shared, {"out"});
    if (there) {
        expectOnly(elsewhere, {target.filename().string()});
    } else {
        expectOnly(elsewhere, {});
    }
}

INSTANTIATE_TEST_SUITE_P(
    SharedFolder, ConvertThroughAPlantedLink,
    ::testing::Values(PlantedLinkCase{"nobody's link to root's file", 65534, 0, false, false},
                      PlantedLinkCase{"nobody's dangling link", 65534, 0, true, false},
                      PlantedLinkCase{"root's own link", 0, 0, false, true},
                      PlantedLinkCase{"root's own dangling link", 0, 0, true, true},
                      PlantedLinkCase{"the folder owner's link", 65534, 65534, false, true}),
    NameByWhat{});

// ---- Descriptors of the program's own ----

struct DescriptorName {
    std::string what;
    std::string name;
    int fd = 1; // the program's descriptor behind the name
};

class ConvertToADescriptor : public Convert,
                             public ::testing::WithParamInterface<DescriptorName> {};

// As `{ echo header; parvelin-convert -e -o /dev/stdout s.txt; } >> log`: the file behind the
// descriptor is written as it is, keeping its inode, what it held and the header, and appended
// to, never replaced.
TEST_P(ConvertToADescriptor, AppendsToTheFileBehindIt) {
    const DescriptorName& row = GetParam();
    writeFile(dir / "s.txt", "plain\n");
    writeFile(dir / "log", "the old log\n");
    struct stat before {};
    ASSERT_EQ(::stat((dir / "log").c_str(), &before), 0);
    const int log = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    ASSERT_TRUE(writeAll(log, "header\n"));
    Launch launch{.args = {"-e", "-o", row.name, dir / "s.txt"}};
    (row.fd == STDOUT_FILENO ? launch.stdoutFd : launch.fd3) = log;
    const Result result = run(launch);
    ::close(log);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(dir / "log"),
              "the old log\nheader\n" + windowResult("plain\n", Cipher::Encrypt));
    struct stat after {};
    ASSERT_EQ(::stat((dir / "log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    expectOnly(dir, {"log", "s.txt"});
}

INSTANTIATE_TEST_SUITE_P(Names, ConvertToADescriptor,
                         ::testing::Values(DescriptorName{"dash", "-"},
                                           DescriptorName{"dev stdout", "/dev/stdout"},
                                           DescriptorName{"dev fd 1", "/dev/fd/1"},
                                           DescriptorName{"proc self fd 1", "/proc/self/fd/1"},
                                           DescriptorName{"dev fd 3", "/dev/fd/3", 3}),
                         NameByWhat{});

// ---- Standard output that is the input ----

struct SelfCase {
    std::string what;
    std::size_t size;
    bool fromStdin = false;    // otherwise the file is named
    std::string output = {};   // -o NAME, else standard output
    bool append = true;        // as >>; otherwise as 1<>, at the file's start
    bool readToItsEnd = false; // standard input stands at the file's end already
    bool refused = true;
};

class ConvertIntoItsInput : public Convert, public ::testing::WithParamInterface<SelfCase> {};

// As `parvelin-convert -e big.txt >> big.txt`: reading on into what was written would never end.
TEST_P(ConvertIntoItsInput, IsRefusedWhereItWouldBeReadAgain) {
    const SelfCase& row = GetParam();
    std::string text;
    while (text.size() < row.size) {
        text += bigText();
    }
    text.resize(row.size);
    const fs::path file = dir / "big.txt";
    writeFile(file, text);
    const int out = ::open(file.c_str(), (row.append ? O_WRONLY | O_APPEND : O_RDWR) | O_CLOEXEC);
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    if (row.readToItsEnd) {
        ASSERT_EQ(::lseek(in, 0, SEEK_END), static_cast<off_t>(text.size()));
    }
    Launch launch{.args = {"-e"}, .stdoutFd = out, .fileSizeLimit = 4 * row.size + 1'000'000};
    if (!row.output.empty()) {
        launch.args.insert(launch.args.end(), {"-o", row.output});
    }
    if (row.fromStdin) {
        launch.stdinFd = in;
    } else {
        launch.args.push_back(file);
    }
    const Result result = run(launch);
    ::close(out);
    ::close(in);
    if (row.refused) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "parvelin-convert: " + (row.fromStdin ? "standard input"s : file.string()) +
                      ": input file is output file\n");
    } else {
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_TRUE(readFile(file) == text) << "the file holds " << fs::file_size(file) << " bytes";
    expectOnly(dir, {"big.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertIntoItsInput,
    ::testing::Values(
        SelfCase{.what = "a big file appended to itself", .size = 5'000'000},
        SelfCase{.what = "a small file appended to itself", .size = 1000},
        SelfCase{.what = "standard input appended to itself", .size = 5'000'000, .fromStdin = true},
        SelfCase{
            .what = "-o /dev/stdout appended to the input", .size = 1000, .output = "/dev/stdout"},
        SelfCase{.what = "written from the start of the input", .size = 1000, .append = false},
        SelfCase{.what = "standard input at its end appended to itself",
                 .size = 1000,
                 .fromStdin = true,
                 .readToItsEnd = true,
                 .refused = false}),
    NameByWhat{});

// ---- Closed standard descriptors ----

struct ClosedCase {
    std::string what;
    std::vector<int> closed;
    std::vector<std::string> args;      // OUT and IN stand for the output and the input file
    std::string message;                // on standard error, where it is open
    bool writeOnlyOutForNobody = false; // run as nobody, who may write OUT and not read it
};

class ConvertWithClosedDescriptors : public Convert,
                                     public ::testing::WithParamInterface<ClosedCase> {};

// As `parvelin-convert -e -o OUT <&-`: nothing the program opens takes a closed descriptor's
// number, so OUT is neither read as the input nor written by a message, and a closed
// descriptor that is to be read or written fails as closed.
TEST_P(ConvertWithClosedDescriptors, NothingLandsOnThem) {
    const ClosedCase& row = GetParam();
    const std::string old = "the old text\r\n";
    writeFile(dir / "out", old);
    writeFile(dir / "in", "some plain text\n");
    Launch launch{.closed = row.closed};
    for (const std::string& arg : row.args) {
        launch.args.push_back(arg == "OUT"  ? (dir / "out").string()
                              : arg == "IN" ? (dir / "in").string()
                                            : arg);
    }
    int writeOnly = -1;
    if (row.writeOnlyOutForNobody) {
        // Root gives the folder and OUT to nobody; anyone else runs as the owner they are.
        if (filefaults::isRoot()) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown((dir / "out").c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod((dir / "out").c_str(), 0200), 0);
        launch.asNobody = true;
        // Standard input that cannot be read, so that a message is written.
        writeOnly = ::open((dir / "in").c_str(), O_WRONLY | O_CLOEXEC);
        launch.stdinFd = writeOnly;
    }
    const Result result = run(launch);
    if (writeOnly >= 0) {
        ::close(writeOnly);
        ASSERT_EQ(::chmod((dir / "out").c_str(), 0600), 0);
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.message);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(dir / "out"), old);
    expectOnly(dir, {"in", "out"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertWithClosedDescriptors,
    ::testing::Values(ClosedCase{"standard input closed",
                                 {STDIN_FILENO},
                                 {"-e", "-o", "OUT"},
                                 "parvelin-convert: standard input: Bad file descriptor\n"},
                      ClosedCase{"standard input and error closed",
                                 {STDIN_FILENO, STDERR_FILENO},
                                 {"-e", "-o", "OUT"},
                                 ""},
                      ClosedCase{"standard output closed",
                                 {STDOUT_FILENO},
                                 {"-e", "IN"},
                                 "parvelin-convert: standard output: Bad file descriptor\n"},
                      ClosedCase{"standard output closed and named",
                                 {STDOUT_FILENO},
                                 {"-e", "-o", "/dev/stdout", "IN"},
                                 "parvelin-convert: standard output: Bad file descriptor\n"},
                      ClosedCase{"standard error closed and a message to give",
                                 {STDERR_FILENO},
                                 {"-e", "-o", "OUT"},
                                 "",
                                 true}),
    NameByWhat{});

// ---- Signals ----

struct SignalCase {
    std::string what;
    int signal;
    std::size_t fedFirst;  // bytes of input before the signal
    bool twoNames = false; // OUT has a second name, so the text gathers in a spool file
    bool ignoredAtStart = false;
};

class ConvertSignalled : public Convert, public ::testing::WithParamInterface<SignalCase> {
protected:
    // Waits, within a limit, until a file of the program's beside OUT (any but the names the
    // test made) holds more than `atLeast` bytes, or merely exists when atLeast is 0.
    bool besideFileHolds(const std::vector<std::string>& made, std::uintmax_t atLeast) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                std::error_code error;
                const std::uintmax_t size = fs::file_size(entry.path(), error);
                const std::string name = entry.path().filename().string();
                if (std::find(made.begin(), made.end(), name) == made.end() && !error &&
                    (atLeast == 0 || size > atLeast)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// SIGINT, SIGTERM or SIGHUP to `parvelin-convert -o OUT` part way: what it made beside OUT is
// removed, OUT is as it was, and the program ends as the signal ends a program (128 + signal
// to a shell). A signal ignored at start, as nohup ignores SIGHUP, changes nothing.
TEST_P(ConvertSignalled, RemovesWhatItMadeAndEndsByTheSignal) {
    const SignalCase& row = GetParam();
    const std::string old = "the old text\r\n";
    const fs::path out = dir / "out";
    writeFile(out, old);
    std::vector<std::string> names = {"out"};
    if (row.twoNames) {
        ASSERT_EQ(::link(out.c_str(), (dir / "second").c_str()), 0);
        names.push_back("second");
    }
    const std::string text = bigText() + bigText();
    Started program({.args = {"-e", "-o", out}, .ignoreSighup = row.ignoredAtStart});
    ASSERT_TRUE(program.feed(std::string_view(text).substr(0, row.fedFirst)));
    ASSERT_TRUE(besideFileHolds(names, row.fedFirst / 2)) << "the program gathers beside OUT";
    ASSERT_EQ(::kill(program.pid(), row.signal), 0);
    if (row.ignoredAtStart) {
        EXPECT_TRUE(program.feed(std::string_view(text).substr(row.fedFirst)));
    }
    program.closeInput();
    const Result result = program.finish();
    if (row.ignoredAtStart) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(readFile(out) == windowResult(text, Cipher::Encrypt));
    } else {
        EXPECT_EQ(result.signal, row.signal) << "exit status " << result.status << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(out), old);
    }
    expectOnly(dir, names);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ConvertSignalled,
    ::testing::Values(SignalCase{"SIGINT before any input", SIGINT, 0},
                      SignalCase{"SIGTERM after a megabyte", SIGTERM, 1'000'000},
                      SignalCase{"SIGHUP after five megabytes", SIGHUP, 5'000'000},
                      SignalCase{"SIGINT into a spool", SIGINT, 0, true},
                      SignalCase{"SIGTERM into a spool after a megabyte", SIGTERM, 1'000'000, true},
                      SignalCase{"SIGHUP into a spool after five megabytes", SIGHUP, 5'000'000,
                                 true},
                      SignalCase{"SIGHUP ignored at start", SIGHUP, 1'000'000, false, true}),
    NameByWhat{});

// A signal that comes while the text goes into OUT in place waits until it is there: OUT is
// the whole old or the whole new text, and no copy of the old one stays beside it.
TEST_F(Convert, ASignalDuringTheWriteInPlaceWaitsForItsEnd) {
    const fs::path out = dir / "out";
    std::string old;
    std::string text;
    while (text.size() < 8'000'000) {
        text += bigText();
    }
    old = text.substr(0, 4'000'000);
    const std::string expected = windowResult(text, Cipher::Encrypt);
    writeFile(out, old);
    ASSERT_EQ(::link(out.c_str(), (dir / "second").c_str()), 0);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(out, old);
        Started program({.args = {"-e", "-o", out}});
        ASSERT_TRUE(program.feed(text));
        program.closeInput();
        // At many points from the end of the input into the write.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * round));
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        const Result result = program.finish();
        EXPECT_TRUE(result.signal == SIGTERM || result.status == 0) << result.status << result.err;
        const std::string now = readFile(out);
        EXPECT_TRUE(now == old || now == expected) << "OUT holds " << now.size() << " bytes";
        expectOnly(dir, {"out", "second"});
    }
}

// Killed while it writes OUT in place, the converter leaves OUT's old text in a copy. The next
// run names the copy on standard error before its own result; only the run after that, once
// the copy was named, removes it, as a script running the same command again would see.
TEST_F(Convert, AfterAKillInPlaceTheNextRunNamesTheCopyAndTheOneAfterRemovesIt) {
    const fs::path out = dir / "out";
    std::string text;
    while (text.size() < 48'000'000) {
        text += bigText();
    }
    const std::string old = windowResult(text.substr(0, 40'000'000), Cipher::Encrypt);
    writeFile(dir / "in", text);
    writeFile(out, old);
    ASSERT_EQ(::link(out.c_str(), (dir / "second").c_str()), 0);
    const auto at = static_cast<off_t>(old.size() / 2);
    bool killed = false;
    for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
        writeFile(out, old);
        const int watched = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(watched, 0);
        Started program({.args = {"-d", "-o", out, dir / "in"}, .stdinFd = watched});
        for (char byte = old[static_cast<std::size_t>(at)];
             byte == old[static_cast<std::size_t>(at)];) {
            if (::pread(watched, &byte, 1, at) != 1 ||
                ::waitpid(program.pid(), nullptr, WNOHANG) != 0) {
                break;
            }
        }
        killed = ::kill(program.pid(), SIGKILL) == 0 && program.finish().signal == SIGKILL;
        ::close(watched);
    }
    ASSERT_TRUE(killed) << "the converter ended before its kill";
    ASSERT_NE(readFile(out), old) << "killed before it wrote in place";

    const Result named = run({.args = {"-d", "-o", out, dir / "in"}});
    EXPECT_EQ(named.status, 0) << named.err;
    const std::string before =
        "parvelin-convert: " + out.string() +
        ": a save of this file did not finish; its earlier text is kept in \"";
    ASSERT_TRUE(named.err.starts_with(before) && named.err.ends_with("\"\n")) << named.err;
    const std::string copy = named.err.substr(before.size(), named.err.size() - before.size() - 2);
    EXPECT_TRUE(readFile(copy) == old) << "the copy does not hold OUT's old text";

    const Result after = run({.args = {"-d", "-o", out, dir / "in"}});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.err, "");
    EXPECT_FALSE(fs::exists(copy)) << "a copy that was named stays";
    expectOnly(dir, {"in", "out", "second"});
}

// A name longer than the kernel takes in one piece (4096 bytes) is as good for the input as for
// OUT, both of them in folders nested that deep.
TEST_F(Convert, NamesLongerThanTheKernelTakesAtOnce) {
    const std::string part(200, 'd');
    std::string deep = dir.string();
    int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 30; ++level) {
        ASSERT_EQ(::mkdirat(folder, part.c_str(), 0755), 0);
        const int next = ::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = next;
        ASSERT_GE(folder, 0);
        deep += '/' + part;
    }
    const std::string text = "some plain text\n";
    const int in = ::openat(folder, "in", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_TRUE(writeAll(in, text));
    ::close(in);
    ASSERT_GT(deep.size(), 6000U);
    const Result result = run({.args = {"-e", "-o", deep + "/out", deep + "/in"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const int out = ::openat(folder, "out", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    EXPECT_EQ(readAll(out), windowResult(text, Cipher::Encrypt));
    ::close(out);
    ::close(folder);
}

// ---- Memory ----

// Where OUT's folder takes no new file, the output gathers in a nameless file in $TMPDIR:
// under an address-space limit smaller than the output it goes through, as it does where the
// folder takes the file beside OUT, and nothing of it stays in $TMPDIR.
TEST_F(Convert, OutputGathersOnDiskWhereTheFolderTakesNoNewFile) {
    if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    }
    // The converter itself needs about 40 MiB of address space (threads' stacks included).
    constexpr rlim_t kLimit = rlim_t{64} << 20;
    const fs::path fixed = dir / "fixed";
    const fs::path tmp = dir / "tmp";
    fs::create_directory(fixed);
    fs::create_directory(tmp);
    const std::string old = "the old text\r\n";
    writeFile(fixed / "out", old);
    writeFile(dir / "beside", old);
    if (!makeImmutable(fixed)) {
        GTEST_SKIP() << "no folder that takes no new file: " << std::strerror(errno);
    }
    std::string text;
    while (text.size() < kLimit + (8 << 20)) {
        text += bigText();
    }
    writeFile(dir / "in", text);
    text.clear();
    const Launch takesFiles{.args = {"-e", "-o", dir / "beside", dir / "in"},
                            .addressSpaceLimit = kLimit,
                            .tmpdir = tmp};
    const Result control = run(takesFiles);
    ASSERT_EQ(control.status, 0) << "the limit leaves the converter room: " << control.err;
    ASSERT_GT(fs::file_size(dir / "beside"), kLimit);

    Launch takesNone = takesFiles;
    takesNone.args = {"-e", "-o", fixed / "out", dir / "in"};
    const Result result = run(takesNone);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(readFile(fixed / "out") == readFile(dir / "beside"));
    expectOnly(fixed, {"out"});
    expectOnly(tmp, {});
}

// Where no folder takes a copy of OUT's old text (OUT's own takes no new file, there is no
// per-user folder, and TMPDIR is shared by all), OUT is not written in place with its only old
// copy in memory: the converter ends naming OUT, and OUT keeps its text.
TEST_F(Convert, OutWithNoPlaceForACopyOfItsOldTextIsNotWritten) {
    const fs::path fixed = dir / "fixed";
    const fs::path shared = dir / "shared";
    fs::create_directory(fixed);
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string old = "the old text\r\n";
    writeFile(fixed / "out", old);
    writeFile(dir / "in", "some plain text\n");
    if (!makeImmutable(fixed)) {
        GTEST_SKIP() << "no folder that takes no new file: " << std::strerror(errno);
    }
    const Result result = run({.args = {"-e", "-o", fixed / "out", dir / "in"},
                               .tmpdir = shared.string(),
                               .withoutHome = true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "parvelin-convert: " + (fixed / "out").string() + ": Operation not permitted\n");
    EXPECT_EQ(readFile(fixed / "out"), old);
    expectOnly(fixed, {"out"});
    expectOnly(shared, {});
}

} // namespace
