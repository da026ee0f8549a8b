// SPDX-License-Identifier: GPL-3.0-or-later
// Where a copy of the program keeps its settings: beside it when its folder takes the file (a
// portable copy), else in the per-user folder (an installed copy, in a folder such as /usr/bin).
// Each case copies this test program into a folder of its own and starts the copy, which runs
// the same case's other half; the per-user configuration folder is a temporary one.
#include "filebytes.h"
#include "parvelinu1.h"
#include "rownames.h"
#include "windowharness.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The user and group `nobody`.
constexpr unsigned kNobody = 65534;

// Set only in the copy: what its half of the case is to do.
constexpr char kStepVariable[] = "PARVELIN_INSTALLED_COPY_STEP";

QString step() {
    return qEnvironmentVariable(kStepVariable);
}

// A settings file beside the program that the copy may use: the first start opens where it
// says, as it would with no file.
constexpr char kFileAtTheDefaults[] =
    "[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n";
// One whose values tell a start that read it from one that did not.
constexpr char kFileThatMovesTheWindow[] = "[WindowProperties]\r\nHeight=500\r\nLeft=200\r\n";
// Where that file opens the window.
constexpr QRect kWhereThatFileOpens(200, 10, 480, 500);

// Whether this process is the copy, started by the case's first half.
bool isTheCopy() {
    return !step().isEmpty();
}

QString toText(const QRect& r) {
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

std::optional<QRect> fromText(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    return QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
}

// `chattr +i` for as long as it lives: the folder takes no new file, not even from root.
class ImmutableFolder {
public:
    explicit ImmutableFolder(QString path)
        : path_(std::move(path)),
          made_(QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path_}) == 0) {}
    ~ImmutableFolder() {
        if (made_) {
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path_});
        }
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    bool made() const { return made_; }

private:
    QString path_;
    bool made_;
};

// The copy's half: the window opens at `expected` without a word, is moved to `next` and
// closed, again without a word.
void openMoveAndClose(const QString& stepText) {
    const QStringList halves = stepText.split(QLatin1Char(','));
    ASSERT_EQ(halves.size(), 2) << stepText.toStdString();
    const std::optional<QRect> expected = fromText(halves[0]);
    const std::optional<QRect> next = fromText(halves[1]);
    ASSERT_TRUE(expected && next) << stepText.toStdString();
    const std::unique_ptr<TParvelinf1> window = openWindow();
    EXPECT_EQ(liveGeometry(*window), *expected);
    window->resize(next->width(), next->height());
    window->move(next->x(), next->y());
    {
        const ModalScript noDialog({});
        window->close();
    }
    EXPECT_FALSE(window->isVisible());
}

// The copy's half when neither place can be written: the window opens at the defaults, and its
// close reports the file named in `stepText` and still closes.
void reportAtClose(const QString& stepText) {
    const std::unique_ptr<TParvelinf1> window = openWindow();
    EXPECT_EQ(liveGeometry(*window), QRect(10, 10, 480, 340));
    SeenMessage seen;
    {
        const ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
        window->close();
    }
    EXPECT_EQ(seen.text.toStdString(),
              expectedReport("Unable to create file \"" + stepText.toStdString() + "\"."));
    EXPECT_FALSE(window->isVisible());
}

// As root leaves /usr and /usr/bin: everyone may look inside, only the owner may write.
bool makeWritableByOwnerOnly(const QString& folder) {
    return QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadOther | QFile::ExeOther);
}

// A copy of this program in a folder of its own, with its own per-user configuration folder.
class InstalledCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (isTheCopy()) {
            return;
        }
        ASSERT_TRUE(temp_.isValid());
        ASSERT_TRUE(QDir().mkpath(bin()));
        ASSERT_TRUE(QDir().mkpath(config()));
        const QString program = QCoreApplication::applicationFilePath();
        copy_ = bin() + QLatin1Char('/') + QFileInfo(program).fileName();
        ASSERT_TRUE(QFile::copy(program, copy_));
    }

    // A case may have taken the folder's write permission away; without it nothing inside can be
    // removed.
    void TearDown() override {
        if (!isTheCopy()) {
            QFile::setPermissions(bin(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    // In the copy, runs its half of the case and says so; the case then has nothing more to do.
    static bool ranTheCopysHalf(void (*half)(const QString& stepText) = openMoveAndClose) {
        if (!isTheCopy()) {
            return false;
        }
        half(step());
        return true;
    }

    QString temp() const { return temp_.path(); }
    QString bin() const { return temp_.filePath(QStringLiteral("bin")); }
    QString config() const { return temp_.filePath(QStringLiteral("config")); }
    QString besideName() const { return bin() + QStringLiteral("/Parvelinini.txt"); }
    QString perUserFolder() const { return config() + QStringLiteral("/Parvelin"); }
    QString perUserName() const { return perUserFolder() + QStringLiteral("/Parvelinini.txt"); }

    // Sorted by code point.
    QStringList besideEntries() const {
        QStringList entries = QDir(bin()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                    QDir::NoDotAndDotDot);
        entries.sort();
        return entries;
    }

    // Runs the copy's half of the current case, which gets `stepText`, and checks that it ran
    // and passed: a copy that ran nothing fails here too. As root, asUser runs it as `nobody`.
    void runCopy(const QString& stepText, bool asUser = false) const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kStepVariable), stepText);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QStringLiteral("--gtest_filter=%1.%2")
                                  .arg(QString::fromLatin1(test->test_suite_name()),
                                       QString::fromLatin1(test->name()))};
        if (asUser && ::geteuid() == 0) {
            // A per-user folder of its own, as an ordinary user has: a settings file rewritten
            // in place keeps its old text's copy there while it is written.
            const QString state = temp_.filePath(QStringLiteral("state"));
            ASSERT_TRUE(QDir().mkpath(state));
            ASSERT_EQ(::chown(QFile::encodeName(state).constData(), kNobody, kNobody), 0);
            ASSERT_TRUE(QFile::setPermissions(state, QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner));
            environment.insert(QStringLiteral("XDG_STATE_HOME"), state);
            process.setProcessEnvironment(environment);
            arguments.prepend(copy_);
            arguments.prepend(QStringLiteral("--clear-groups"));
            arguments.prepend(QStringLiteral("--regid=%1").arg(kNobody));
            arguments.prepend(QStringLiteral("--reuid=%1").arg(kNobody));
            process.start(QStringLiteral("setpriv"), arguments);
        } else {
            process.start(copy_, arguments);
        }
        ASSERT_TRUE(process.waitForFinished(60000)) << "the copy did not end";
        const QByteArray output = process.readAll();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    }

    enum class Place { Beside, PerUser };

    // Two starts, each closing with no report: the first opens at `first` (the defaults unless a
    // file says otherwise), the second where the first closed; after each, the file in `place`
    // holds what the window closed with, and nothing else was written or changed.
    void startTwice(Place place, bool asUser = false,
                    const QRect& first = QRect(10, 10, 480, 340)) const {
        struct Start {
            QRect expected;
            QRect next;
            std::string after;
        };
        const Start starts[] = {
            {first, QRect(33, 44, 612, 377),
             "[WindowProperties]\r\nHeight=377\r\nWidth=612\r\nTop=44\r\nLeft=33\r\n"},
            {QRect(33, 44, 612, 377), QRect(-50, 70, 500, 360),
             "[WindowProperties]\r\nHeight=360\r\nWidth=500\r\nTop=70\r\nLeft=-50\r\n"},
        };
        const QStringList besideBefore = besideEntries();
        const std::optional<std::string> besideBytesBefore = fileBytes(besideName());
        for (const Start& start : starts) {
            SCOPED_TRACE(toText(start.expected).toStdString());
            runCopy(toText(start.expected) + QLatin1Char(',') + toText(start.next), asUser);
            if (place == Place::PerUser) {
                EXPECT_EQ(fileBytes(perUserName()), start.after);
                EXPECT_EQ(besideEntries(), besideBefore) << "nothing new beside the program";
                EXPECT_EQ(fileBytes(besideName()), besideBytesBefore);
            } else {
                EXPECT_EQ(fileBytes(besideName()), start.after);
                QStringList expected = besideBefore;
                if (!expected.contains(QStringLiteral("Parvelinini.txt"))) {
                    expected.append(QStringLiteral("Parvelinini.txt"));
                    expected.sort();
                }
                EXPECT_EQ(besideEntries(), expected) << "nothing else beside the program";
                EXPECT_FALSE(QFileInfo::exists(perUserFolder())) << "no per-user folder made";
            }
        }
    }

private:
    QTemporaryDir temp_;
    QString copy_;
};

TEST_F(InstalledCopy, AFolderThatTakesNoNewFileKeepsTheSettingsPerUser) {
    if (ranTheCopysHalf()) {
        return;
    }
    const ImmutableFolder immutable(bin());
    ASSERT_TRUE(immutable.made());
    ASSERT_FALSE(QFile(bin() + QStringLiteral("/probe")).open(QIODevice::WriteOnly))
        << "the copy's folder still takes new files";
    startTwice(Place::PerUser);
}

// A file beside the program that its user may not write, as a package or a run as root leaves in
// /usr/bin, gives the first start its place; closes go to the per-user file, which later starts
// read. An immutable file refuses even root.
TEST_F(InstalledCopy, AFileBesideThatItsUserMayNotWriteIsReadUntilAPerUserFileExists) {
    if (ranTheCopysHalf()) {
        return;
    }
    ASSERT_TRUE(writeFile(besideName(), kFileThatMovesTheWindow));
    const ImmutableFolder immutableFile(besideName());
    const ImmutableFolder immutable(bin());
    ASSERT_TRUE(immutableFile.made() && immutable.made());
    startTwice(Place::PerUser, false, kWhereThatFileOpens);
}

// A portable copy on a folder that takes no new file still keeps its own file, rewritten in
// place.
TEST_F(InstalledCopy, AWritableFileBesideInAFolderThatTakesNoNewFileIsRewrittenInPlace) {
    if (ranTheCopysHalf()) {
        return;
    }
    ASSERT_TRUE(writeFile(besideName(), kFileAtTheDefaults));
    const ImmutableFolder immutable(bin());
    ASSERT_TRUE(immutable.made());
    startTwice(Place::Beside);
}

// The same for an ordinary user: a file of their own beside a copy in root's folder.
TEST_F(InstalledCopy, TheUsersOwnFileBesideInRootsFolderIsRewrittenInPlace) {
    if (ranTheCopysHalf()) {
        return;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the folder of another user is made as root";
    }
    ASSERT_TRUE(writeFile(besideName(), kFileAtTheDefaults));
    ASSERT_EQ(::chown(QFile::encodeName(besideName()).constData(), kNobody, kNobody), 0);
    ASSERT_TRUE(makeWritableByOwnerOnly(temp()));
    startTwice(Place::Beside, true);
    EXPECT_EQ(QFileInfo(besideName()).ownerId(), kNobody) << "still the user's file";
}

// As /usr/bin is for everyone but root.
TEST_F(InstalledCopy, AFolderItsUserMayNotWriteKeepsTheSettingsPerUser) {
    if (ranTheCopysHalf()) {
        return;
    }
    ASSERT_TRUE(makeWritableByOwnerOnly(temp()));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(config()).constData(), kNobody, kNobody), 0);
    } else {
        ASSERT_TRUE(QFile::setPermissions(bin(), QFile::ReadOwner | QFile::ExeOwner));
    }
    startTwice(Place::PerUser, true);
    if (::geteuid() == 0) {
        EXPECT_EQ(QFileInfo(perUserName()).ownerId(), kNobody) << "the copy ran as nobody";
    }
}

// The same by its mode, for an ordinary user: root's file beside a copy in root's folder.
TEST_F(InstalledCopy, AFileBesideThatItsModeKeepsFromItsUserIsReadUntilAPerUserFileExists) {
    if (ranTheCopysHalf()) {
        return;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the file and folder of another user are made as root";
    }
    ASSERT_TRUE(writeFile(besideName(), kFileThatMovesTheWindow));
    ASSERT_TRUE(QFile::setPermissions(besideName(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    ASSERT_TRUE(makeWritableByOwnerOnly(temp()));
    ASSERT_EQ(::chown(QFile::encodeName(config()).constData(), kNobody, kNobody), 0);
    startTwice(Place::PerUser, true, kWhereThatFileOpens);
    EXPECT_EQ(QFileInfo(perUserName()).ownerId(), kNobody) << "the copy ran as nobody";
}

// A copy unpacked anywhere the user can write: the settings stay with it.
TEST_F(InstalledCopy, AFolderThatTakesTheFileKeepsTheSettingsBesideTheProgram) {
    if (ranTheCopysHalf()) {
        return;
    }
    startTwice(Place::Beside);
}

TEST_F(InstalledCopy, NeitherPlaceWritableIsReportedAtCloseAndTheWindowCloses) {
    if (ranTheCopysHalf(reportAtClose)) {
        return;
    }
    const ImmutableFolder immutableBin(bin());
    const ImmutableFolder immutableConfig(config());
    ASSERT_TRUE(immutableBin.made() && immutableConfig.made());
    // The report names the first place the program looks.
    runCopy(besideName());
    EXPECT_FALSE(QFileInfo::exists(perUserFolder())) << "no per-user folder could be made";
    EXPECT_FALSE(QFileInfo::exists(besideName()));
}

// ---- A settings file that is a link planted in a shared folder ----

struct PlantedSettingsCase {
    std::string what;
    unsigned linkOwner;
    unsigned folderOwner; // of the copy's folder, sticky and writable by anyone
    bool dangling;        // the link points where root would make the file
    bool followed;
};

class InstalledCopyThroughALink : public InstalledCopy,
                                  public ::testing::WithParamInterface<PlantedSettingsCase> {};

// The copy's half where the link is refused: it is not read at start, which reports it, and
// the close, which reads the file first to keep its other lines, reports it alike and still
// closes. Whether a refused link dangles is known only by following it, so it is not asked.
void refusedAtStartAndClose(const QString& name) {
    SeenMessage atStart;
    std::unique_ptr<TParvelinf1> window;
    {
        const ModalScript script({pressInMessageBox(atStart, QMessageBox::Ok)});
        window = std::make_unique<TParvelinf1>();
    }
    EXPECT_EQ(atStart.text.toStdString(),
              expectedReport("Unable to open file \"" + name.toStdString() + "\"."));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_NE(liveGeometry(*window), kWhereThatFileOpens) << "the file behind the link was read";
    SeenMessage atClose;
    {
        const ModalScript script({pressInMessageBox(atClose, QMessageBox::Ok)});
        window->close();
    }
    EXPECT_EQ(atClose.text.toStdString(),
              expectedReport("Unable to open file \"" + name.toStdString() + "\"."));
    EXPECT_FALSE(window->isVisible());
}

// Root runs a copy whose folder is sticky and writable by anyone, and whose settings file there
// is a link to root's own 0600 file: another user's link leaves that file, or the place a
// dangling one points to, as it was; root's own link and the folder owner's are followed.
TEST_P(InstalledCopyThroughALink, IsFollowedOnlyAsTheKernelsRuleAllows) {
    const PlantedSettingsCase& row = GetParam();
    if (isTheCopy()) {
        row.followed ? openMoveAndClose(step()) : refusedAtStartAndClose(step());
        return;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "root gives the link and the folder their owners";
    }
    const QString elsewhere = temp() + QStringLiteral("/elsewhere");
    const QString target = elsewhere + QStringLiteral("/root-only.txt");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QByteArray targetName = QFile::encodeName(target);
    struct stat before {};
    if (!row.dangling) {
        ASSERT_TRUE(writeFile(target, row.followed ? kFileAtTheDefaults : kFileThatMovesTheWindow));
        ASSERT_EQ(::chmod(targetName.constData(), 0600), 0);
        ASSERT_EQ(::stat(targetName.constData(), &before), 0);
    }
    const QByteArray folder = QFile::encodeName(bin());
    ASSERT_EQ(::chmod(folder.constData(), 01777), 0);
    ASSERT_EQ(::chown(folder.constData(), row.folderOwner, row.folderOwner), 0);
    const QByteArray link = QFile::encodeName(besideName());
    ASSERT_EQ(::symlink(targetName.constData(), link.constData()), 0);
    ASSERT_EQ(::lchown(link.constData(), row.linkOwner, row.linkOwner), 0);
    const std::optional<std::string> bytesBefore = fileBytes(target);

    if (row.followed) {
        startTwice(Place::Beside);
    } else {
        const QStringList besideBefore = besideEntries();
        runCopy(besideName());
        EXPECT_EQ(besideEntries(), besideBefore) << "nothing new beside the program";
        EXPECT_FALSE(QFileInfo::exists(perUserFolder())) << "no per-user folder made";
    }

    EXPECT_TRUE(QFileInfo(besideName()).isSymLink()) << "the link stays a link";
    struct stat after {};
    const bool there = ::stat(targetName.constData(), &after) == 0;
    if (row.dangling && !row.followed) {
        EXPECT_FALSE(there) << "a refused dangling link made its target";
        EXPECT_TRUE(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                            QDir::NoDotAndDotDot));
    } else {
        ASSERT_TRUE(there);
        if (!row.followed) {
            EXPECT_EQ(fileBytes(target), bytesBefore);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        if (!row.dangling) {
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    SharedFolder, InstalledCopyThroughALink,
    ::testing::Values(PlantedSettingsCase{"nobody's link to root's file", kNobody, 0, false, false},
                      PlantedSettingsCase{"nobody's dangling link", kNobody, 0, true, false},
                      PlantedSettingsCase{"root's own link", 0, 0, false, true},
                      PlantedSettingsCase{"the folder owner's link", kNobody, kNobody, false,
                                          true}),
    NameByWhat{});

} // namespace
