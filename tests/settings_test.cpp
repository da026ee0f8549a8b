// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"
#include "parvelinu1.h"
#include "rownames.h"
#include "settingsfile.h"
#include "windowharness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRect>
#include <QScreen>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// Counts how often a file in a directory was put in place whole (linked or renamed there, as a
// safe rewrite ends) and how often it was written in place, from the kernel's own record.
class FileEvents {
public:
    explicit FileEvents(const QString& directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 ||
            inotify_add_watch(fd_, QFile::encodeName(directory).constData(),
                              IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            ADD_FAILURE() << "inotify: " << std::strerror(errno);
        }
    }
    ~FileEvents() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;

    struct Counts {
        int putInPlace = 0;
        int writtenInPlace = 0;
    };

    // What happened to fileName since the last call.
    Counts take(std::string_view fileName) {
        Counts counts;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (const char* p = buffer; p < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0 && fileName == event->name) {
                    counts.putInPlace += (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                    counts.writtenInPlace += (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return counts;
    }

private:
    int fd_;
};
#endif

// Every window reads and writes the settings file beside the running program; each test starts
// without one and leaves none behind.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        removeSettings();
        // Where a window may open is worked out for the one screen the offscreen platform offers.
        ASSERT_EQ(QGuiApplication::screens().size(), 1);
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 800));
    }
    void TearDown() override { removeSettings(); }

    static QString directory() { return QCoreApplication::applicationDirPath(); }
    static QString name() { return directory() + QStringLiteral("/Parvelinini.txt"); }

    static void removeSettings() {
        const QFileInfo info(name());
        if (info.isDir() && !info.isSymLink()) {
            QDir(name()).removeRecursively();
        } else {
            QFile::remove(name());
        }
        ASSERT_FALSE(QFileInfo(name()).isSymLink() || QFileInfo::exists(name()));
    }

    static void store(std::string_view bytes) { ASSERT_TRUE(writeFile(name(), bytes)); }

    // The file's bytes, or nothing when no regular file stands at the name.
    static std::optional<std::string> stored() { return fileBytes(name()); }

    // Whatever a failed rewrite could have left beside the settings file.
    static QStringList strays() {
        return QDir(directory())
            .entryList({QStringLiteral("Parvelinini.txt?*")},
                       QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    // Closes the window answering the report that must come with OK.
    static SeenMessage closeAnsweringReport(TParvelinf1& window) {
        SeenMessage seen;
        const ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
        window.close();
        return seen;
    }

    static void expectReportAndClosed(const SeenMessage& seen, const std::string& message,
                                      const TParvelinf1& window) {
        EXPECT_EQ(seen.title, "Parvelin");
        EXPECT_EQ(seen.text.toStdString(), expectedReport(message + '.'));
        EXPECT_EQ(seen.buttons, QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_FALSE(window.isVisible()) << "the window closes after the report";
    }

    static std::string quoted(const QString& text) { return '"' + text.toStdString() + '"'; }
};

struct StoredFile {
    std::string what;
    std::optional<std::string> stored;
    QRect geometry;                        // left, top, client width, client height
    std::optional<std::string> afterClose; // exact bytes, unless they are noise
};

// Some rows are megabytes long.
void PrintTo(const StoredFile& row, std::ostream* os) {
    *os << row.what;
}

std::string geometryFile(const QRect& r) {
    return "[WindowProperties]\r\nHeight=" + std::to_string(r.height()) +
           "\r\nWidth=" + std::to_string(r.width()) + "\r\nTop=" + std::to_string(r.y()) +
           "\r\nLeft=" + std::to_string(r.x()) + "\r\n";
}

// Whatever the file says, the window opens where it can be seen and grabbed, and what the
// close stores is where it really was, so the next start opens the same way.
StoredFile storedGeometry(std::string what, const QRect& stored, const QRect& opened) {
    return {std::move(what), geometryFile(stored), opened, geometryFile(opened)};
}

// Including files nobody planned for: the window still opens without a word, and a close keeps
// every line it does not own.
std::vector<StoredFile> storedFiles() {
    std::string garbage(64 * 1024, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    const std::string longComment = "; " + std::string(10 * 1024 * 1024, 'c');
    return {
        {"first run", std::nullopt, QRect(10, 10, 480, 340),
         "[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"all four, left of the primary screen",
         "[WindowProperties]\r\nHeight=400\r\nWidth=640\r\nTop=30\r\nLeft=-200\r\n",
         QRect(-200, 30, 640, 400),
         "[WindowProperties]\r\nHeight=400\r\nWidth=640\r\nTop=30\r\nLeft=-200\r\n"},
        {"a width that is no number",
         "[WindowProperties]\r\nHeight=400\r\nWidth=abc\r\nTop=30\r\nLeft=50\r\n",
         QRect(50, 30, 480, 400),
         "[WindowProperties]\r\nHeight=400\r\nWidth=480\r\nTop=30\r\nLeft=50\r\n"},
        {"only a height", "[WindowProperties]\r\nHeight=500\r\n", QRect(10, 10, 480, 500),
         "[WindowProperties]\r\nHeight=500\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"a user's file with another section and comments",
         "; Parvelin's window\n[Fonts]\nsize = 12\n\n[windowproperties]\n; as last closed\n"
         "height=360\nLeft=40\n",
         QRect(40, 10, 480, 360),
         "; Parvelin's window\r\n[Fonts]\r\nsize = 12\r\n\r\n[windowproperties]\r\n; as last "
         "closed\r\nheight=360\r\nLeft=40\r\nWidth=480\r\nTop=10\r\n"},
        {"binary garbage", garbage, QRect(10, 10, 480, 340), std::nullopt},
        {"a 10 MB line", "[WindowProperties]\r\nHeight=500\r\n" + longComment + "\r\n",
         QRect(10, 10, 480, 500),
         "[WindowProperties]\r\nHeight=500\r\n" + longComment +
             "\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"no section", "Height=500\r\nWidth=600\r\n", QRect(10, 10, 480, 340),
         "Height=500\r\nWidth=600\r\n[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\n"
         "Left=10\r\n"},
        {"duplicate sections and keys",
         "[WindowProperties]\r\nHeight=410\r\nheight=420\r\n[Other]\r\nx=1\r\n"
         "[WINDOWPROPERTIES]\r\nWidth=630\r\n",
         QRect(10, 10, 480, 410),
         "[WindowProperties]\r\nHeight=410\r\nheight=420\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"
         "\r\n[Other]\r\nx=1\r\n\r\n[WINDOWPROPERTIES]\r\nWidth=630\r\n"},
        {"huge and negative numbers",
         "[WindowProperties]\r\nHeight=99999999999\r\nWidth=-2147483649\r\nTop=-40\r\n"
         "Left=-30000\r\n",
         QRect(0, 0, 480, 340),
         "[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=0\r\nLeft=0\r\n"},
        storedGeometry("zero size", QRect(10, 10, 0, 0), QRect(10, 10, 100, 50)),
        storedGeometry("negative size", QRect(10, 10, -480, -340), QRect(10, 10, 100, 50)),
        storedGeometry("below the minimum", QRect(40, 40, 99, 49), QRect(40, 40, 100, 50)),
        storedGeometry("far off to the right", QRect(9000, 10, 480, 340), QRect(320, 10, 480, 340)),
        storedGeometry("far off to the left", QRect(-9000, 10, 480, 340), QRect(0, 10, 480, 340)),
        storedGeometry("far off above", QRect(10, -9000, 480, 340), QRect(10, 0, 480, 340)),
        storedGeometry("far off below", QRect(10, 9000, 480, 340), QRect(10, 460, 480, 340)),
        storedGeometry("zero size far off", QRect(-9000, 9000, 0, 0), QRect(0, 750, 100, 50)),
        storedGeometry("larger than the screen", QRect(10, 10, 5000, 3000), QRect(0, 0, 800, 800)),
        storedGeometry("partly off the bottom stays", QRect(10, 600, 480, 340),
                       QRect(10, 600, 480, 340)),
    };
}

class SettingsFileRead : public SettingsFile, public ::testing::WithParamInterface<StoredFile> {};

TEST_P(SettingsFileRead, GeometryComesFromTheFileAndGoesBackAtClose) {
    const StoredFile& row = GetParam();
    if (row.stored) {
        store(*row.stored);
    }
    auto window = openWindow();
    EXPECT_EQ(liveGeometry(*window), row.geometry);
    EXPECT_TRUE(window->isVisible());
    window->close();
    const std::optional<std::string> after = stored();
    ASSERT_TRUE(after.has_value());
    // Compared whole rather than printed: some rows are megabytes long.
    EXPECT_TRUE(!row.afterClose || *after == *row.afterClose) << "the file after close differs";

    // What was written reads back as the same window, and closing again changes nothing.
    auto again = openWindow();
    EXPECT_EQ(liveGeometry(*again), row.geometry);
    again->close();
    EXPECT_TRUE(stored() == after) << "a second close changed the file";
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsFileRead, ::testing::ValuesIn(storedFiles()), NameByWhat{});

// The user can still make the window small, or move it partly away, and it reopens that way.
TEST_F(SettingsFile, TheCloseStoresTheWindowAsItIs) {
    auto window = openWindow();
    window->resize(120, 60);
    window->move(700, 760);
    QCoreApplication::processEvents();
    const QRect before = liveGeometry(*window);
    ASSERT_EQ(before, QRect(700, 760, 120, 60));
    window->close();
    EXPECT_EQ(stored(), geometryFile(before));

    auto again = openWindow();
    EXPECT_EQ(liveGeometry(*again), before);
    again->close();
}

struct Closing {
    std::string what;
    bool hadFile; // a first write and a rewrite of an older file take different paths to the disk
    std::function<void(TParvelinf1&)> close;
};

void PrintTo(const Closing& row, std::ostream* os) {
    *os << row.what;
}

std::vector<Closing> closings() {
    struct Way {
        const char* what;
        std::function<void(TParvelinf1&)> close;
    };
    const Way ways[] = {
        {"buQuit",
         [](TParvelinf1& window) {
             QTest::mouseClick(window.buQuit, Qt::LeftButton);
         }},
        {"close()",
         [](TParvelinf1& window) {
             window.close();
         }},
        // What the window system asks for when the user clicks the close box or picks Close
        // in the system menu.
        {"the close box",
         [](TParvelinf1& window) {
             window.windowHandle()->close();
         }},
    };
    std::vector<Closing> rows;
    for (const bool hadFile : {false, true}) {
        for (const Way& way : ways) {
            rows.push_back({std::string(way.what) + (hadFile ? ", over an older file" : ""),
                            hadFile, way.close});
        }
    }
    return rows;
}

class SettingsFileClose : public SettingsFile, public ::testing::WithParamInterface<Closing> {};

TEST_P(SettingsFileClose, EveryWayOfClosingWritesTheNewGeometryOnceAndWhole) {
    const Closing& row = GetParam();
    if (row.hadFile) {
        store("[WindowProperties]\r\nHeight=300\r\nWidth=500\r\nTop=1\r\nLeft=2\r\n");
    }
    auto window = openWindow();
    window->resize(600, 420);
    window->move(70, 45);
    QCoreApplication::processEvents();
    ASSERT_EQ(liveGeometry(*window), QRect(70, 45, 600, 420));

#ifndef _WIN32
    FileEvents events(directory());
    row.close(*window);
    EXPECT_FALSE(window->isVisible());
    const FileEvents::Counts counts = events.take("Parvelinini.txt");
    EXPECT_EQ(counts.putInPlace, 1) << "one complete rewrite per close";
    EXPECT_EQ(counts.writtenInPlace, 0);
#else
    // The count of rewrites comes from inotify, which Windows does not have.
    row.close(*window);
    EXPECT_FALSE(window->isVisible());
#endif
    EXPECT_EQ(stored(), "[WindowProperties]\r\nHeight=420\r\nWidth=600\r\nTop=45\r\nLeft=70\r\n");
    EXPECT_TRUE(strays().isEmpty()) << strays().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, SettingsFileClose, ::testing::ValuesIn(closings()), NameByWhat{});

TEST_F(SettingsFile, ADirectoryWhereTheFileShouldBeIsReportedAndTheWindowCloses) {
    auto window = openWindow();
    ASSERT_TRUE(QDir().mkdir(name()));
    expectReportAndClosed(closeAnsweringReport(*window), "Unable to create file " + quoted(name()),
                          *window);
    EXPECT_TRUE(QFileInfo(name()).isDir());
    EXPECT_TRUE(strays().isEmpty()) << strays().join(' ').toStdString();
}

#ifndef _WIN32
// The failure comes from a file-size limit, which Windows does not have.
TEST_F(SettingsFile, AFailedRewriteKeepsTheUsersFileAndTheWindowCloses) {
    const std::string before =
        "; mine\r\n[WindowProperties]\r\nHeight=300\r\n\r\n[Other]\r\nx=1\r\n";
    store(before);
    auto window = openWindow();
    window->resize(700, 500);
    SeenMessage seen;
    {
        // Only the close runs under the limit: test output written to a file would be cut too.
        const FileSizeLimit full(8);
        seen = closeAnsweringReport(*window);
    }
    expectReportAndClosed(seen, "Unable to create file " + quoted(name()), *window);
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(strays().isEmpty()) << strays().join(' ').toStdString();
}
#endif

using SettingsFileDeathTest = SettingsFile;

TEST_F(SettingsFileDeathTest, CancelInTheReportAtCloseEndsTheProgramAtOnce) {
    auto window = openWindow();
    ASSERT_TRUE(QDir().mkdir(name()));
    EXPECT_EXIT(
        {
            SeenMessage seen;
            ModalScript script({pressInMessageBox(seen, QMessageBox::Cancel)});
            window->close();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "");
}

struct Unopenable {
    const char* what;
    std::function<int(const char*)> make;
};

void PrintTo(const Unopenable& row, std::ostream* os) {
    *os << row.what;
}

const Unopenable kUnopenable[] = {
    {"a directory",
     [](const char* path) {
         return QDir().mkdir(QFile::decodeName(path)) ? 0 : -1;
     }},
#ifndef _WIN32
    // FIFOs are POSIX's.
    {"a FIFO",
     [](const char* path) {
         return ::mkfifo(path, 0644);
     }},
#endif
};

class SettingsFileUnopenable : public SettingsFile,
                               public ::testing::WithParamInterface<Unopenable> {};

TEST_P(SettingsFileUnopenable, AFileThatCannotBeOpenedAtStartIsReportedAndTheStoredFormStays) {
    const Unopenable& row = GetParam();
    ASSERT_EQ(row.make(QFile::encodeName(name()).constData()), 0) << std::strerror(errno);
    SeenMessage seen;
    std::unique_ptr<TParvelinf1> window;
    {
        ModalScript script({pressInMessageBox(seen, QMessageBox::Ok)});
#ifndef _WIN32
        // Opening a FIFO waits for a writer that never comes; this ends such a wait.
        ::alarm(30);
        window = std::make_unique<TParvelinf1>();
        ::alarm(0);
#else
        window = std::make_unique<TParvelinf1>();
#endif
    }
    EXPECT_EQ(seen.text.toStdString(),
              expectedReport("Unable to open file " + quoted(name()) + '.'));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(liveGeometry(*window), QRect(618, 221, 480, 343));
    EXPECT_TRUE(window->windowTitle().startsWith("Parvelin, version "))
        << "the steps before the geometry ran";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsFileUnopenable, ::testing::ValuesIn(kUnopenable),
                         NameByWhat{});

#ifndef _WIN32
// /proc/self/mem is Linux's.
TEST_F(SettingsFile, AFileOfNoLengthThatTakesNoTextIsSilentAtStartAndReportedAtClose) {
    // It reports a length of 0, so reading it gives nothing, and a write into it fails.
    ASSERT_EQ(::symlink("/proc/self/mem", QFile::encodeName(name()).constData()), 0);
    auto window = openWindow();
    EXPECT_EQ(liveGeometry(*window), QRect(10, 10, 480, 340));
    expectReportAndClosed(closeAnsweringReport(*window), "Unable to create file " + quoted(name()),
                          *window);
    EXPECT_EQ(QFileInfo(name()).symLinkTarget(), "/proc/self/mem");
}
#endif

TEST_F(SettingsFile, TheSessionEndingLeavesTheFileAsItWas) {
    const std::string before = "[WindowProperties]\r\nHeight=400\r\n";
    store(before);
    auto window = openWindow();
    window->resize(700, 500);
    // What Qt's session management sends when the session ends with the window open, here
    // inside a running event loop as in the program, so that the loop can end as it would.
    QTimer::singleShot(0, window.get(), [] {
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    });
    const QObject timeLimit;
    QTimer::singleShot(10000, &timeLimit, [] { QCoreApplication::exit(2); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the program ends";
    EXPECT_TRUE(window->isVisible()) << "the window is not closed";
    EXPECT_EQ(stored(), before);
}

TEST(SettingsFileDirectory, AMissingDirectoryIsMadeOrReported) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString made = temp.filePath(QStringLiteral("new/deeper/Parvelinini.txt"));
    parvelin::writeSettingsFile(made, "[WindowProperties]\r\n");
    QFile file(made);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "[WindowProperties]\r\n");

    // A regular file where a directory should be: that directory can never be made.
    QFile blocker(temp.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString blocked = temp.filePath(QStringLiteral("file/sub"));
    try {
        parvelin::writeSettingsFile(blocked + QStringLiteral("/Parvelinini.txt"), "x");
        ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Could not create directory \"" + blocked.toStdString() + '"');
    }
    EXPECT_FALSE(QFileInfo::exists(blocked));
}

} // namespace
