// SPDX-License-Identifier: GPL-3.0-or-later
// A text that will not fit is refused before the work starts, under each limit the system sets:
// an address-space limit, which fails allocations, and a control group's memory limit, past
// which the kernel kills the process with both panes' texts.
#include "addressspacelimit.h"
#include "memorylimit.h"
#include "rownames.h"
#include "sanitizers.h"
#include "windowharness.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <ios>
#include <memory>
#include <optional>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <Qsci/qsciscintilla.h>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr char kNotEnoughMemory[] = "Not enough memory for this text.";

using MemoryLimits = WindowTest;

TEST_F(MemoryLimits, ConvertingMoreThanTheAddressSpaceLeavesIsRefusedAndChangesNoPane) {
    if (kUnderAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer maps terabytes, so no address-space limit can hold it";
    }
    // In short lines: the pane lays out a whole line to draw any of it.
    std::string plain;
    const std::string line = std::string(62, 'p') + "\r\n";
    while (plain.size() < 128 * kMiB) {
        plain += line;
    }
    setPaneText(*window->mePlain, plain);
    setPaneText(*window->meEncry, "encrypted text");
    SeenMessage seen;
    {
        const AddressSpaceLimit limit(256 * kMiB);
        ASSERT_TRUE(limit.ok());
        // The room the window works out is the limit's, less what was mapped since.
        const std::optional<std::uint64_t> room = parvelin::memoryRoom().addressSpace;
        ASSERT_TRUE(room.has_value());
        EXPECT_LE(*room, 256 * kMiB);
        EXPECT_GE(*room, 192 * kMiB);
        const ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
        click(window->buEncrypt);
    }
    EXPECT_EQ(seen.text, kNotEnoughMemory);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok) << "a refusal, not the report of a failure";
    // Compared without printing: a failure would show megabytes.
    EXPECT_TRUE(paneText(*window->mePlain) == plain) << "the plain pane changed";
    EXPECT_TRUE(paneText(*window->meEncry) == "encrypted text") << "the encrypted pane changed";
    // With the memory back, the same window converts.
    setPaneText(*window->mePlain, "abc");
    click(window->buEncrypt);
    EXPECT_EQ(paneText(*window->meEncry), "bcd\r\n");
}

// ---- A control group's memory limit, in a child process that the group holds ----

// Set only in the child: the procs file of the group it is to join, and the file it loads.
constexpr char kGroupVariable[] = "PARVELIN_MEMORY_TEST_GROUP";
constexpr char kFileVariable[] = "PARVELIN_MEMORY_TEST_FILE";
constexpr std::uint64_t kGroupLimit = kGiB;
constexpr std::uint64_t kFileSize = 3 * kGiB;

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::optional<std::string> firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

// A memory control group of its own, made by hand in cgroup v2 (where the root's controllers
// offer memory) or else in the cgroup v1 memory hierarchy, and removed when it goes.
class MemoryGroup {
public:
    // Nothing, with the reason in whyNot, where this machine or user cannot make one.
    static std::unique_ptr<MemoryGroup> make(std::uint64_t limit, std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "only root can make a control group";
            return nullptr;
        }
        const std::string name = "parvelin-memory-test-" + std::to_string(::getpid());
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string base = root;
            const std::optional<std::string> controllers =
                firstLineOf(base + "/cgroup.controllers");
            if (!controllers || controllers->find("memory") == std::string::npos) {
                continue;
            }
            // The root group may hand its controllers down while it holds processes.
            writeText(base + "/cgroup.subtree_control", "+memory");
            auto group = std::make_unique<MemoryGroup>(base + '/' + name);
            if (group->made_ && writeText(group->folder_ + "/memory.max", std::to_string(limit))) {
                // Without swap to spill into (where swap is counted at all), going past the limit
                // calls the kernel's killer.
                writeText(group->folder_ + "/memory.swap.max", "0");
                return group;
            }
        }
        // cgroup v1: a group beside the others in the memory hierarchy.
        const std::string v1 = "/sys/fs/cgroup/memory";
        if (QFileInfo::exists(QString::fromStdString(v1 + "/memory.limit_in_bytes"))) {
            auto group = std::make_unique<MemoryGroup>(v1 + '/' + name);
            if (group->made_ &&
                writeText(group->folder_ + "/memory.limit_in_bytes", std::to_string(limit))) {
                // Without swap to spill into, going past the limit calls the kernel's killer.
                writeText(group->folder_ + "/memory.swappiness", "0");
                return group;
            }
        }
        whyNot = "this machine has no memory control group, v2 or v1, that root may make";
        return nullptr;
    }

    explicit MemoryGroup(std::string folder)
        : folder_(std::move(folder)), made_(::mkdir(folder_.c_str(), 0755) == 0) {}
    ~MemoryGroup() {
        if (made_ && ::rmdir(folder_.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << folder_ << ": " << std::strerror(errno);
        }
    }
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    std::string procsFile() const { return folder_ + "/cgroup.procs"; }

private:
    std::string folder_;
    bool made_;
};

// Runs the current test again in a child that joins the group, which PARVELIN_MEMORY_TEST_GROUP
// tells it, with the file it is to use; the child must not be killed and must pass.
void runThisTestInTheGroup(const MemoryGroup& group, const QString& file) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kGroupVariable),
                       QString::fromStdString(group.procsFile()));
    environment.insert(QString::fromLatin1(kFileVariable), file);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromLatin1(test->test_suite_name()),
                          QString::fromLatin1(test->name()))});
    ASSERT_TRUE(child.waitForFinished(120000)) << "the child did not end";
    const std::string output = child.readAll().toStdString();
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child was killed\n" << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // The child's own line for this test: a filter that matched nothing would also exit 0.
    const std::string passed =
        std::string("[       OK ] ") + test->test_suite_name() + "." + test->name();
    EXPECT_NE(output.find(passed), std::string::npos) << output;
}

// The child's half: it joins the group, then asks for a text three times the group's limit.
void loadInTheGroup(const std::string& procsFile, const QString& file) {
    ASSERT_TRUE(writeText(procsFile, std::to_string(::getpid()))) << "could not join the group";
    const std::optional<std::uint64_t> room = parvelin::memoryRoom().controlGroup;
    ASSERT_TRUE(room.has_value()) << "the group's limit is not seen";
    EXPECT_LE(*room, kGroupLimit);

    const std::unique_ptr<TParvelinf1> window = openWindow();
    setPaneText(*window->mePlain, "plain text");
    setPaneText(*window->meEncry, "encrypted text");
    SeenMessage seen;
    {
        const ModalScript script({answerFileDialog(file), pressInMessageBox(seen, QMessageBox::Ok)},
                                 60000);
        QTest::mouseClick(window->buLoadEncry, Qt::LeftButton);
    }
    EXPECT_EQ(seen.text, kNotEnoughMemory);
    EXPECT_EQ(paneText(*window->mePlain), "plain text");
    EXPECT_EQ(paneText(*window->meEncry), "encrypted text");
}

struct GroupLoadCase {
    const char* what;
    const char* file; // nullptr: a sparse file three times the group's limit
};

class MemoryGroupLimit : public ::testing::TestWithParam<GroupLoadCase> {};

TEST_P(MemoryGroupLimit, LoadingMoreThanTheGroupHoldsIsRefusedInsteadOfKilled) {
    if (qEnvironmentVariableIsSet(kGroupVariable)) {
        loadInTheGroup(qEnvironmentVariable(kGroupVariable).toStdString(),
                       qEnvironmentVariable(kFileVariable));
        return;
    }
    std::string whyNot;
    const std::unique_ptr<MemoryGroup> group = MemoryGroup::make(kGroupLimit, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    // Sparse: it takes no disk, and its text would take three times what the group allows.
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString file = dir.filePath(QStringLiteral("big.txt"));
    if (GetParam().file != nullptr) {
        file = QString::fromLatin1(GetParam().file);
        if (!QFileInfo::exists(file)) {
            GTEST_SKIP() << GetParam().file << " is not on this system";
        }
    } else {
        QFile big(file);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(kFileSize));
    }

    runThisTestInTheGroup(*group, file);
}

// The second says it holds 0 bytes and reads as an entry for each page of the address space
// (256 GiB on x86-64): the check before the read passes it, the read itself stops it.
INSTANTIATE_TEST_SUITE_P(
    Rows, MemoryGroupLimit,
    ::testing::Values(GroupLoadCase{"a sparse file of three times the limit", nullptr},
                      GroupLoadCase{"a file that says it is empty", "/proc/self/pagemap"}),
    NameByWhat());

// ---- Page cache the kernel can drop ----

constexpr std::uint64_t kCacheGroupLimit = 512 * kMiB;
constexpr std::uint64_t kCachedFile = 400 * kMiB;

// The child's half: in the group, a file of most of the limit is written and read twice, so
// that its pages stand on the kernel's active list; a small file then loads all the same.
void loadBesideActiveCache(const std::string& procsFile, const QString& cached) {
    ASSERT_TRUE(writeText(procsFile, std::to_string(::getpid()))) << "could not join the group";
    const std::string name = QFile::encodeName(cached).toStdString();
    {
        std::ofstream out(name, std::ios::binary);
        const std::string block(kMiB, 'c');
        for (std::uint64_t written = 0; written < kCachedFile; written += kMiB) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        ASSERT_TRUE(out.flush());
    }
    ::sync();
    std::string block(kMiB, '\0');
    for (int pass = 0; pass < 2; ++pass) {
        std::ifstream in(name, std::ios::binary);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    const std::optional<std::uint64_t> room = parvelin::memoryRoom().controlGroup;
    ASSERT_TRUE(room.has_value()) << "the group's limit is not seen";
    EXPECT_GE(*room, kCacheGroupLimit / 2) << "page cache counted as used";

    const QString small = QFileInfo(cached).dir().filePath(QStringLiteral("small.txt"));
    {
        QFile file(small);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("twelve bytes") == 12);
    }
    const std::unique_ptr<TParvelinf1> window = openWindow();
    setPaneText(*window->mePlain, "plain text");
    {
        const ModalScript script({answerFileDialog(small)}, 60000);
        QTest::mouseClick(window->buLoadEncry, Qt::LeftButton);
    }
    EXPECT_EQ(paneText(*window->meEncry), "twelve bytes");
    EXPECT_EQ(paneText(*window->mePlain), "plain text");
}

TEST(MemoryGroupCache, ActivePageCacheCountsAsRoom) {
    if (qEnvironmentVariableIsSet(kGroupVariable)) {
        loadBesideActiveCache(qEnvironmentVariable(kGroupVariable).toStdString(),
                              qEnvironmentVariable(kFileVariable));
        return;
    }
    std::string whyNot;
    const std::unique_ptr<MemoryGroup> group = MemoryGroup::make(kCacheGroupLimit, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    runThisTestInTheGroup(*group, dir.filePath(QStringLiteral("cached.bin")));
}

} // namespace
