// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsfile.h"

#include "fileerror.h"
#include "inifile.h"
#include "safefile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace parvelin {

namespace {

constexpr std::string_view kWindowSection = "WindowProperties";
constexpr std::string_view kHeightKey = "Height";
constexpr std::string_view kWidthKey = "Width";
constexpr std::string_view kTopKey = "Top";
constexpr std::string_view kLeftKey = "Left";
// A first run opens here.
constexpr int kDefaultHeight = 340;
constexpr int kDefaultWidth = 480;
constexpr int kDefaultTop = 10;
constexpr int kDefaultLeft = 10;

// A file that is there and that we may write is rewritten in place, whatever its folder takes;
// one its user may not write (left by a run as root, say) would make every close fail. Something
// that is no file at all stays the place, so that the close reports it.
bool usable(const QString& directory, const QString& name) {
    const QFileInfo file(name);
    if (file.isFile()) {
        return file.isWritable();
    }
    return file.exists() || file.isSymLink() || folderTakesNewFile(systemPath(directory));
}

QString besideTheProgram(const QString& fileName) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName;
}

// Where closes go, unless they go to a per-user file that is not there yet: then a file beside
// the program that can be read, as a package may ship, gives the first start its place.
QString settingsFileToRead(const QString& fileName) {
    const QString name = settingsFileName(fileName);
    const QString beside = besideTheProgram(fileName);
    const QFileInfo perUser(name);
    if (name == beside || perUser.exists() || perUser.isSymLink()) {
        return name;
    }
    const QFileInfo besideFile(beside);
    return besideFile.isFile() && besideFile.isReadable() ? beside : name;
}

} // namespace

QString settingsFileName(const QString& fileName) {
    // A copy in a folder of its own keeps its settings with it.
    const QString besideName = besideTheProgram(fileName);
    if (usable(QCoreApplication::applicationDirPath(), besideName)) {
        return besideName;
    }
    // An installed copy, whose folder its user cannot write.
    const QString perUser = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString perUserName = perUser + QLatin1Char('/') + fileName;
    if (!perUser.isEmpty() && makeFolders(systemPath(perUser)).ok() &&
        usable(perUser, perUserName)) {
        return perUserName;
    }
    // Neither serves: the report at close names the first place.
    return besideName;
}

namespace {

// What the file layer finds at the name, with links followed by its own rule: nothing (Missing),
// something that is no file (NotRegular), or a file's bytes.
std::pair<FileStatus, SettingsBytes> readWhatIsThere(const QString& name) {
    std::string bytes;
    const FileResult read =
        readFile(systemPath(name), [&bytes](std::string_view piece) { bytes.append(piece); });
    switch (read.status) {
    case FileStatus::Ok:
    case FileStatus::ReadFailed:
        return {read.status, {std::move(bytes), read.ok()}};
    case FileStatus::Missing:
    case FileStatus::NotRegular:
        return {read.status, {}};
    default:
        throw fileError("Unable to open file", name);
    }
}

} // namespace

SettingsBytes readSettingsFile(const QString& name) {
    auto [status, read] = readWhatIsThere(name);
    if (status == FileStatus::NotRegular) {
        throw fileError("Unable to open file", name);
    }
    return std::move(read);
}

void writeSettingsFile(const QString& name, std::string_view bytes) {
    const QString directory = QFileInfo(name).absolutePath();
    if (!makeFolders(systemPath(directory)).ok()) {
        throw fileError("Could not create directory", directory);
    }
    // The file keeps its owner, mode and links, a FIFO or a directory at the name is refused,
    // and a failure keeps the user's other sections and comments.
    const FileResult saved = saveFile(systemPath(name), bytes);
    if (saved.ok()) {
        return;
    }
    if (!saved.keptCopy.empty()) {
        throw std::runtime_error("Unable to create file \"" + name.toStdString() +
                                 "\"; its old content is kept in \"" + saved.keptCopy + '"');
    }
    throw fileError("Unable to create file", name);
}

Rect loadWindowGeometry(const QString& fileName) {
    // A part that could be read still counts: the keys it holds are used, the rest default.
    const IniFile dfIniFile = IniFile::parse(readSettingsFile(settingsFileToRead(fileName)).bytes);
    return {dfIniFile.readInteger(kWindowSection, kLeftKey, kDefaultLeft),
            dfIniFile.readInteger(kWindowSection, kTopKey, kDefaultTop),
            dfIniFile.readInteger(kWindowSection, kWidthKey, kDefaultWidth),
            dfIniFile.readInteger(kWindowSection, kHeightKey, kDefaultHeight)};
}

void storeWindowGeometry(const QString& fileName, const Rect& geometry) {
    const QString name = settingsFileName(fileName);
    IniFile dfIniFile;
    // Something other than a file at the name is not read; the write reports that it cannot
    // put the file there. The file layer, not a stat through the kernel, says what is there, so
    // that a link it refuses is reported alike whatever the kernel's own link rule.
    const auto [status, current] = readWhatIsThere(name);
    // Writing back a part would lose the rest of the user's file.
    if (status == FileStatus::ReadFailed) {
        throw fileError("Unable to read file", name);
    }
    if (status == FileStatus::Ok) {
        dfIniFile = IniFile::parse(current.bytes);
    }
    dfIniFile.writeInteger(kWindowSection, kHeightKey, geometry.height);
    dfIniFile.writeInteger(kWindowSection, kWidthKey, geometry.width);
    dfIniFile.writeInteger(kWindowSection, kTopKey, geometry.top);
    dfIniFile.writeInteger(kWindowSection, kLeftKey, geometry.left);
    // One rewrite holds all four values.
    writeSettingsFile(name, dfIniFile.serialize());
}

} // namespace parvelin
