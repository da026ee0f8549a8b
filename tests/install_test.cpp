// SPDX-License-Identifier: GPL-3.0-or-later
// An installed copy: the program runs from a folder that takes no new file, as /usr/bin is for
// its users. Each case copies this test program into such a folder and starts the copy, which
// runs the same case's other half; the per-user configuration folder is a temporary one.
#include "errorreport.h"
#include "parvelinu1.h"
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
#include <string>
#include <utility>

namespace {

// Set only in the copy: what its half of the case is to do.
constexpr char kStepVariable[] = "PARVELIN_INSTALLED_COPY_STEP";

QString step() {
    return qEnvironmentVariable(kStepVariable);
}

QRect liveGeometry(const QWidget& window) {
    return {window.x(), window.y(), window.width(), window.height()};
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

std::optional<std::string> bytesOf(const QString& name) {
    QFile file(name);
    if (!QFileInfo(name).isFile() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll().toStdString();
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

// A copy of this program in a folder of its own, with its own per-user configuration folder.
class InstalledCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!step().isEmpty()) {
            return; // the copy itself
        }
        ASSERT_TRUE(temp_.isValid());
        ASSERT_TRUE(QDir().mkpath(bin()));
        ASSERT_TRUE(QDir().mkpath(config()));
        const QString program = QCoreApplication::applicationFilePath();
        copy_ = bin() + QLatin1Char('/') + QFileInfo(program).fileName();
        ASSERT_TRUE(QFile::copy(program, copy_));
    }

    QString bin() const { return temp_.filePath(QStringLiteral("bin")); }
    QString config() const { return temp_.filePath(QStringLiteral("config")); }
    QString besideName() const { return bin() + QStringLiteral("/Parvelinini.txt"); }
    QString perUserName() const { return config() + QStringLiteral("/Parvelin/Parvelinini.txt"); }

    QStringList besideEntries() const {
        return QDir(bin()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot);
    }

    // Runs the copy's half of the current case, which gets `stepText`, and checks that it ran
    // and passed: a copy that ran nothing fails here too.
    void runCopy(const QString& stepText) const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kStepVariable), stepText);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(copy_, {QStringLiteral("--gtest_filter=%1.%2")
                                  .arg(QString::fromLatin1(test->test_suite_name()),
                                       QString::fromLatin1(test->name()))});
        ASSERT_TRUE(process.waitForFinished(60000)) << "the copy did not end";
        const QByteArray output = process.readAll();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    }

private:
    QTemporaryDir temp_;
    QString copy_;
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

TEST_F(InstalledCopy, OpensWhereItLastClosedWithNoReport) {
    if (!step().isEmpty()) {
        openMoveAndClose(step());
        return;
    }
    const ImmutableFolder immutable(bin());
    ASSERT_TRUE(immutable.made());
    ASSERT_FALSE(QFile(bin() + QStringLiteral("/probe")).open(QIODevice::WriteOnly))
        << "the copy's folder still takes new files";

    struct Start {
        QRect expected;
        QRect next;
        std::string perUserAfter;
    };
    const Start starts[] = {
        {QRect(10, 10, 480, 340), QRect(33, 44, 612, 377),
         "[WindowProperties]\r\nHeight=377\r\nWidth=612\r\nTop=44\r\nLeft=33\r\n"},
        {QRect(33, 44, 612, 377), QRect(-50, 70, 500, 360),
         "[WindowProperties]\r\nHeight=360\r\nWidth=500\r\nTop=70\r\nLeft=-50\r\n"},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(toText(start.expected).toStdString());
        runCopy(toText(start.expected) + QLatin1Char(',') + toText(start.next));
        EXPECT_EQ(bytesOf(perUserName()), start.perUserAfter);
        EXPECT_EQ(besideEntries(),
                  QStringList{QFileInfo(QCoreApplication::applicationFilePath()).fileName()})
            << "nothing was left beside the program";
    }
}

TEST_F(InstalledCopy, NeitherPlaceWritableIsReportedAtCloseAndTheWindowCloses) {
    if (!step().isEmpty()) {
        const std::unique_ptr<TParvelinf1> window = openWindow();
        EXPECT_EQ(liveGeometry(*window), QRect(10, 10, 480, 340));
        SeenMessage seen;
        {
            const ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
            window->close();
        }
        EXPECT_EQ(seen.text.toStdString(), parvelin::errorReportText("Unable to create file \"" +
                                                                     step().toStdString() + '"'));
        EXPECT_FALSE(window->isVisible());
        return;
    }
    const ImmutableFolder immutableBin(bin());
    const ImmutableFolder immutableConfig(config());
    ASSERT_TRUE(immutableBin.made() && immutableConfig.made());
    // The report names the first place the program looks.
    runCopy(besideName());
    EXPECT_TRUE(QDir(config()).isEmpty()) << "no per-user folder could be made";
    EXPECT_FALSE(QFileInfo::exists(besideName()));
}

} // namespace
